// The kavel_api.arch submodules: one Register attribute per register of each group, and the
// x87 and MSR helpers.
#include "python/pch.hpp"

#include <map>

#include "arch/msr.hpp"
#include "arch/x87.hpp"
#include "python/arch.hpp"
#include "python/registrations.hpp"

namespace kavel::python {

namespace {

namespace bp = boost::python;
using arch::Register;

// The module registered under the parent's name + "." + `name` in sys.modules (created empty
// when absent), also set as attribute `name` of `parent`.
bp::object add_submodule(bp::object parent, const char* name)
{
    const std::string full_name = bp::extract<std::string>(parent.attr("__name__"))() + "." + name;
    PyObject* module = PyImport_AddModule(full_name.c_str());  // borrowed reference
    if (module == nullptr) {
        bp::throw_error_already_set();
    }
    bp::object result{bp::handle<>(bp::borrowed(module))};
    parent.attr(name) = result;
    return result;
}

// Sets one attribute per register of ids first..last into the current scope.
void add_registers(std::uint64_t first, std::uint64_t last)
{
    bp::scope current;
    for (std::uint64_t id = first; id <= last; ++id) {
        current.attr(python_identifier(Register(id)).c_str()) = Register(id);
    }
}

}  // namespace

std::string python_identifier(Register reg)
{
    static const std::map<char, std::string> replacements = {{'+', "_plus"}, {'-', "_minus"}};
    std::string name = arch::register_name(reg);
    for (const auto& [from, to] : replacements) {
        for (auto pos = name.find(from); pos != std::string::npos; pos = name.find(from)) {
            name.replace(pos, 1, to);
        }
    }
    // "if" is the only Python keyword among the register names.
    return name == "if" ? "if_" : name;
}

void register_arch_modules()
{
    namespace x87 = arch::desc::x87;
    namespace msr = arch::desc::msr;

    const bp::object arch = add_submodule(bp::scope(), "arch");
    // Each scope lasts for its block: functions defined there land in that submodule.
    {
        bp::scope group(add_submodule(arch, "amd64"));
        add_registers(0, 140);
    }
    {
        bp::scope group(add_submodule(arch, "x87"));
        add_registers(141, 195);
        bp::def("is_st", &x87::is_st);
        bp::def("is_r", &x87::is_r);
        bp::def("st_from_r", &x87::st_from_r);
        bp::def("r_from_st", &x87::r_from_st);
        bp::def("index_from_r_st", &x87::index_from_r_st);
    }
    {
        bp::scope group(add_submodule(arch, "sse2"));
        add_registers(196, 316);
    }
    {
        bp::scope group(add_submodule(arch, "msr"));
        add_registers(317, 572);
        // Each name reads opposite to the direction of its call.
        bp::def("get_id_from_msr", &msr::msr_from_register);
        bp::def("get_msr_from_id", &msr::register_from_msr);
    }
    {
        bp::scope group(add_submodule(arch, "AArch64"));
        add_registers(595, 925);
    }
    {
        // The five cpsr flags (590-594) get no attribute; they are reached through cpsr's node.
        bp::scope group(add_submodule(arch, "AArch32"));
        add_registers(573, 589);
    }
}

}  // namespace kavel::python
