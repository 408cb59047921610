// Python classes of symbolic values, and of the CPU context and physical memory regions that
// the replay methods return.
#include "python/pch.hpp"

#include "extracted/memory.hpp"
#include "extracted/running_context.hpp"
#include "python/enums.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::extracted {

// `in` on vector_of_PhysicalMemoryRegion: both fields equal.
static bool equal_fields(const PhysicalMemoryRegion& a, const PhysicalMemoryRegion& b)
{
    // Two regions match only when both begin and size agree. {begin 0x1000, size 16} and {begin
    // 0x1000, size 32} are different, so `in` does not find one by the other.
    return a.begin == b.begin && a.size == b.size;
}

// Registers the symbolic_type enum, with seventeen named values, and the symbolic class with its
// two constructors and a text repr.
void register_symbolic_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;
    using Type = symbolic_type;

    // 17 (a conditional flag) has no name: it reaches Python as an unnamed value.
    checked_enum<Type>("symbolic_type",
                    "Type of a symbolic variable. For registers, this also specifies the group of register.")
        .value("unknown", Type::unknown)
        .value("integer", Type::integer)
        .value("floating", Type::floating)
        .value("computation", Type::computation)
        .value("memory", Type::memory)
        .value("memory_physical", Type::memory_physical)
        .value("data_named", Type::data_named)
        .value("data_vector_part", Type::data_vector_part)
        .value("register_all_purpose", Type::register_all_purpose)
        .value("register_index", Type::register_index)
        .value("register_stack", Type::register_stack)
        .value("register_segment", Type::register_segment)
        .value("register_fpu", Type::register_fpu)
        .value("register_sse", Type::register_sse)
        .value("register_internal", Type::register_internal)
        .value("register_flag", Type::register_flag)
        .value("register_debug", Type::register_debug);

    // The register constructor comes last, so it is tried first; a PhysicalAddress never
    // converts to a str, so a call with one reaches the buffer constructor.
    bp::class_<symbolic>("symbolic", "Represents a symbolic value.")
        .def(constructor<PhysicalAddress, std::uint16_t>((bp::arg("address"), bp::arg("size")),
                                                         "Create a symbolic physical memory buffer.\n"
                                                         "\n"
                                                         "@param address Physical address of the symbolic value\n"
                                                         "@param size Size of the buffer in bytes\n"))
        .def(constructor<std::string, std::uint16_t>((bp::arg("name"), bp::arg("size") = 0),
                                                     "Create a symbolic register.\n"
                                                     "\n"
                                                     "@param name The register name\n"
                                                     "@param size The register size in bytes\n"))
        .def(read_write("name", &symbolic::name, "Name -> string"))
        .def(read_write("content", &symbolic::content, "Content -> string"))
        .def(read_write("physical_address", &symbolic::physical_address, "Physical address -> PhysicalAddress"))
        .def(read_write("type", &symbolic::type, "Type -> symbolic_type"))
        .def(read_write("read_only", &symbolic::read_only, "Read only -> bool"))
        .def(read_write("size", &symbolic::size, "Size of the access -> int"))
        .def(repr_text());
    // Gives Python a list type for vectors of symbolic values.
    register_vector<std::vector<symbolic>>("vector_of_symbolic");
}

// Registers the CPU context and physical memory region classes. The register map type comes first
// so that Context::registers has a conversion.
void register_context_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;

    // Maps each register to its value as raw bytes. The Python class name is used exactly as
    // written, colons and angle brackets included, and must not clash with another registration.
    register_map<std::map<arch::Register, std::vector<unsigned char>>>("map_arch::Register_to_std::vector<byte>");

    // Both asid and registers are read_write, so a script can alter a Context it received.
    bp::class_<Context>("Context", "A context.")
        .def(read_write("asid", &Context::asid, "The ASID -> int"))
        .def(read_write("registers", &Context::registers,
                        "A dictionary of all root registers and their values -> dict"));

    // A region spans begin up to begin+size. With begin 0x1000 and size 0x200, the last byte is
    // 0x11FF.
    bp::class_<PhysicalMemoryRegion>("PhysicalMemoryRegion", "A physical memory region.")
        .def(read_write("begin", &PhysicalMemoryRegion::begin, "The begin address of the physical memory region -> int"))
        .def(read_write("size", &PhysicalMemoryRegion::size, "The size of the physical memory region -> int"));
    // Registers the list type whose membership test relies on equal_fields above.
    register_vector<std::vector<PhysicalMemoryRegion>>("vector_of_PhysicalMemoryRegion");
}

}  // namespace kavel::extracted
