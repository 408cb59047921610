// The breakpoints of the server's debugger and the run state of the VMI debugger's machine.
#include "python/pch.hpp"

#include <vector>

#include "python/connection.hpp"
#include "python/enums.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::python {

void register_breakpoint_types()
{
    using Breakpoint = KavelConnection::Breakpoint;
    // Only __eq__ of the comparisons; __hash__ follows it, so that equal breakpoints hash alike.
    bp::class_<Breakpoint>("Breakpoint", "A Breakpoint.")
        .def(read_write("id", &Breakpoint::id, "ID of the breakpoint -> integer"))
        .def(read_write("addr", &Breakpoint::addr, "Address of the breakpoint -> integer"))
        .def(bp::self == bp::self)
        .def("__hash__", &detail::record_hash<Breakpoint>);
    register_vector<std::vector<Breakpoint>>("vector_of_KavelConnection::Breakpoint");
}

void register_vmi_status_types()
{
    using Status = KavelConnection::VmiStatus;
    checked_enum<Status>("VmiStatus", "Running state of live debugge VM")
        .value("Running", Status::Running)
        .value("Break", Status::Break)
        .value("Pause", Status::Pause)
        .value("Unknown", Status::Unknown);
}

}  // namespace kavel::python
