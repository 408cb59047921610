// Entry point of the extension module: creates the module and runs every registration in a
// fixed order.
#include <boost/python.hpp>

#include "python/registrations.hpp"

namespace kavel::python {

// Groups the two arch registrations so that init_module_kavel_api runs them as one step, between
// the typeinfo types and the taint parser types.
void register_arch()
{
    register_arch_types();
    register_arch_modules();
}

}  // namespace kavel::python

namespace {

void init_module_kavel_api()
{
    namespace bp = boost::python;
    // Switches all three docstring parts on for the scope and restores the previous
    // switches on exit, also when a registration raises.
    bp::docstring_options outer(true, true, true);

    // An empty __path__ makes Python's import system treat the module as a package, so names below
    // kavel_api can be imported as submodules.
    bp::scope().attr("__path__") = bp::list();

    // Inside this scope, user docstrings and Python signatures are shown but C++ signatures are
    // not. Leaving the function restores the outer switches first, then the earlier ones.
    bp::docstring_options options(true, true, false);

    kavel::extracted::register_common_types();
    kavel::extracted::register_address_types();
    kavel::extracted::register_criterion_types();
    kavel::extracted::register_search_types();
    kavel::extracted::register_running_context_types();
    kavel::extracted::register_memory_access_types();
    kavel::extracted::register_execution_types();
    kavel::extracted::register_register_value_types();
    kavel::extracted::register_sequence_instructions_types();
    kavel::extracted::register_sequence_types();
    kavel::extracted::register_symbolic_types();
    kavel::extracted::register_context_types();
    kavel::extracted::register_ossi_types();
    kavel::extracted::register_stack_event_types();
    kavel::extracted::register_taint_types();
    kavel::python::register_prototypes_types();
    kavel::network::search_in_memory::register_event_types();
    kavel::network::memhist::register_memory_history_types();
    kavel::network::trace::register_transition_data_types();
    kavel::network::filter::register_filter_types();
    kavel::python::register_breakpoint_types();
    kavel::python::register_vmi_status_types();
    kavel::network::typeinfo::register_typeinfo_types();
    kavel::python::register_arch();
    kavel::python::register_taint_parser_types();
    kavel::python::register_connection();
    // Reads the kavel_connection attribute from the module scope, so it has to run after the
    // registrations that put that class there.
    kavel::python::complete_record_classes(bp::scope().attr("kavel_connection"));
}

}  // namespace

extern "C" BOOST_SYMBOL_EXPORT PyObject* PyInit_kavel_api()
{
    static PyModuleDef_Base initial_base = PyModuleDef_HEAD_INIT;
    // Holds only the sentinel entry, because every function of the module comes from the
    // registrations rather than from this table.
    static PyMethodDef methods[] = {{nullptr, nullptr, 0, nullptr}};
    // Kept in static storage because Python uses the definition for the module's whole lifetime. A
    // size of -1 means the module keeps no per-module state and does not support subinterpreters.
    static PyModuleDef definition = {
        initial_base, "kavel_api", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};
    return boost::python::detail::init_module(definition, &init_module_kavel_api);
}
