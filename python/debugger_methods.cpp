// The trace debugger's stepping, the VMI debugger's control of the machine, and breakpoints.
#include "python/pch.hpp"

#include "python/method_registration.hpp"

namespace kavel::python {

void register_trace_debugger_methods(ConnectionClass& cls) {}

void register_vmi_debugger_methods(ConnectionClass& cls) {}

void register_breakpoint_methods(ConnectionClass& cls) {}

}  // namespace kavel::python
