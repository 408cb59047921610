// The trace debugger's stepping, the VMI debugger's control of the machine, and breakpoints.
//
// The connection holds at most one debugger, of the server's kind. Every method but the two
// availability checks sends its requests through it and waits: a failure of the server or of
// the connection reaches Python as RuntimeError with the Cap'n Proto exception's own text.
#include "python/pch.hpp"

#include <capnp/any.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "debugger.capnp.h"

#include "capnp/client/src/answer_reading.hpp"
#include "python/integers.hpp"
#include "python/method_registration.hpp"

namespace kavel::python {

namespace {

using Breakpoint = KavelConnection::Breakpoint;
using VmiStatus = KavelConnection::VmiStatus;

// --- trace debugger ---------------------------------------------------------------------------

bool trace_debugger_is_available(const KavelConnection& connection) { return connection.has_trace_debugger(); }

OptionalUInt64 trace_debugger_step_out(const KavelConnection& connection, std::uint64_t transition)
{
    return connection.trace_debugger().step_out(transition);
}

OptionalUInt64 trace_debugger_step_out_backward(const KavelConnection& connection, std::uint64_t transition)
{
    return connection.trace_debugger().reverse_step_out(transition);
}

OptionalUInt64 trace_debugger_step_over(const KavelConnection& connection, std::uint64_t transition)
{
    return connection.trace_debugger().step_over(transition);
}

OptionalUInt64 trace_debugger_step_over_backward(const KavelConnection& connection, std::uint64_t transition)
{
    return connection.trace_debugger().reverse_step_over(transition);
}

// --- VMI debugger -----------------------------------------------------------------------------

bool vmi_debugger_is_available(const KavelConnection& connection) { return connection.has_vmi_debugger(); }

void vmi_debugger_resume(const KavelConnection& connection) { connection.vmi_debugger().resume(); }

void vmi_debugger_stepi(const KavelConnection& connection) { connection.vmi_debugger().stepi(); }

// An answer without a status reads as Running (the field's default); a number the schema does
// not declare as Unknown.
VmiStatus vmi_debugger_status(const KavelConnection& connection)
{
    const auto status = static_cast<std::uint16_t>(connection.vmi_debugger().status().getStatus());
    return status > static_cast<std::uint16_t>(VmiStatus::Unknown) ? VmiStatus::Unknown
                                                                     : static_cast<VmiStatus>(status);
}

// The breakpoint the machine stopped at: every tag but `none` means one. Its number is read from
// the data section directly: the generated getter refuses a tag other than `some` in builds with
// Cap'n Proto's debug checks. A data section too short to hold it reads as 0.
OptionalUInt64 vmi_debugger_pause(const KavelConnection& connection)
{
    using Maybe = network::gen::VmiDebugger::MaybeBreakpoint;
    const auto answer = connection.vmi_debugger().pause();
    const Maybe::Reader result = answer.getResult();
    if (result.which() == Maybe::NONE) {
        return std::nullopt;
    }
    static const std::size_t offset =
        capnp::Schema::from<Maybe>().getFieldByName("some").getProto().getSlot().getOffset() * sizeof(std::uint64_t);
    const auto data = capnp::AnyStruct::Reader(result).getDataSection();
    std::uint64_t some = 0;
    for (std::size_t byte = 0; byte < sizeof some && offset + byte < data.size(); ++byte) {
        some |= std::uint64_t{data[offset + byte]} << (8 * byte);
    }
    return some;
}

// --- breakpoints ------------------------------------------------------------------------------

// `operation` applied to the debugger that holds the breakpoints: the trace debugger when the
// connection has one, else the VMI debugger. Another thread is refused before the debuggers are
// looked at, as by the feature getters.
template <class Operation>
auto with_debugger(const KavelConnection& connection, Operation&& operation)
{
    connection.require_owner_thread_while_open();
    if (connection.has_trace_debugger()) {
        return operation(connection.trace_debugger());
    }
    if (connection.has_vmi_debugger()) {
        return operation(connection.vmi_debugger());
    }
    throw std::runtime_error(missing_feature::debuggers);
}

std::uint64_t breakpoint_add(const KavelConnection& connection, std::uint64_t addr)
{
    return with_debugger(connection,
                         [&](const auto& debugger) { return debugger.add_breakpoint(addr).getBreakpoint(); });
}

bool breakpoint_remove(const KavelConnection& connection, const std::uint64_t& breakpoint_id)
{
    return with_debugger(connection,
                         [&](const auto& debugger) { return debugger.remove_breakpoint(breakpoint_id).getDeleted(); });
}

// Element fields that a short element leaves out read as 0.
std::vector<Breakpoint> breakpoint_list(const KavelConnection& connection)
{
    const auto answer = with_debugger(connection, [](const auto& debugger) { return debugger.breakpoints(); });
    // Refuses a list whose elements occupy no bytes: it could claim any number of them.
    return network::records_of(answer.getBreakpoints(),
                               [](auto breakpoint) { return Breakpoint{breakpoint.getId(), breakpoint.getPc()}; });
}

}  // namespace

// The stepping methods take their transition by position (their keyword list names the
// instance alone).
void register_trace_debugger_methods(ConnectionClass& cls)
{
    def_method(cls, "trace_debugger_is_available", "Returns True if the trace debugger interface is available.",
               &trace_debugger_is_available);
    def_method(cls, "trace_debugger_step_out",
               "Step out\n"
               "\n"
               "Exit the current function, eg go to the transition after the ret.\n"
               "Throws RuntimeError if the debugger interface is not available.",
               &trace_debugger_step_out);
    def_method(cls, "trace_debugger_step_out_backward",
               "Step out backward\n"
               "\n"
               "Exit the current function going backwards, eg go to the call.\n"
               "Throws RuntimeError if the debugger interface is not available.",
               &trace_debugger_step_out_backward);
    def_method(cls, "trace_debugger_step_over",
               "Step over\n"
               "\n"
               "On a call, skip the function and go to the transition after the ret. Otherwise go to the next "
               "transition.\n"
               "Throws RuntimeError if the debugger interface is not available.",
               &trace_debugger_step_over);
    def_method(cls, "trace_debugger_step_over_backward",
               "Step over backward\n"
               "\n"
               "If the previous transition is a ret, skip the function and go to the call. Otherwise go to the "
               "previous transition\n"
               "Throws RuntimeError if the debugger interface is not available.",
               &trace_debugger_step_over_backward);
}

void register_vmi_debugger_methods(ConnectionClass& cls)
{
    def_method(cls, "vmi_debugger_is_available", "Returns True if the vmi debugger interface is available.",
               &vmi_debugger_is_available);
    def_method(cls, "vmi_debugger_resume", "Unblock the VM.", &vmi_debugger_resume);
    def_method(cls, "vmi_debugger_stepi", "Stepi into the VM", &vmi_debugger_stepi);
    def_method(cls, "vmi_debugger_status", "Get the running status of the VM", &vmi_debugger_status);
    def_method(cls, "vmi_debugger_pause", "Pause the VM", &vmi_debugger_pause);
}

void register_breakpoint_methods(ConnectionClass& cls)
{
    def_method(cls, "breakpoint_add", "Add a breakpoint", &breakpoint_add, "addr");
    def_method(cls, "breakpoint_remove", "Remove a breakpoint", &breakpoint_remove, "breakpoint_id");
    def_method(cls, "breakpoint_list", "Get all breakpoints", &breakpoint_list);
}

}  // namespace kavel::python
