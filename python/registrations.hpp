// The registration functions that the module initialisation calls, in the order it calls them.
#pragma once

#include <boost/python/object_fwd.hpp>

namespace kavel::extracted {
void register_common_types();
void register_address_types();
void register_criterion_types();
void register_search_types();
void register_running_context_types();
void register_memory_access_types();
void register_execution_types();
void register_register_value_types();
void register_sequence_instructions_types();
void register_sequence_types();
void register_symbolic_types();
void register_context_types();
void register_ossi_types();
void register_stack_event_types();
void register_taint_types();
}  // namespace kavel::extracted

namespace kavel::network::search_in_memory {
void register_event_types();
}
namespace kavel::network::memhist {
void register_memory_history_types();
}
namespace kavel::network::trace {
void register_transition_data_types();
}
namespace kavel::network::filter {
void register_filter_types();
}
namespace kavel::network::typeinfo {
void register_typeinfo_types();
}

namespace kavel::python {
void register_prototypes_types();
void register_breakpoint_types();
void register_vmi_status_types();
void register_arch();
void register_arch_types();
void register_arch_modules();
void register_taint_parser_types();
void register_connection();

// Last, once every class is registered (records.cpp): completes every class of the current scope
// (the module) but `except`, so that the collector sees what their objects hold and __init__ is
// refused on an object that refers into another (records.hpp); __init__ of every class, `except`
// included, refuses an object that is not an instance of the class (TypeError). Also makes the
// iterator type of the vector classes an attribute of the scope, `vector_iterator`.
void complete_record_classes(const boost::python::api::object& except);
}  // namespace kavel::python
