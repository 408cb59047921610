#include "capnp/client/src/trace_debugger.hpp"

#include "debugger.capnp.h"

#include "capnp/client/src/debugger_breakpoints.hpp"
#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

template class ServiceHandle<ServiceHandleImpl<gen::TraceDebugger>>;

namespace debugger {

namespace {

using Wire = gen::TraceDebugger;

// `ok` is the first data word and its tag the fifth 16-bit one: an answer whose data section
// ends before the tag reads as `ok`, as Cap'n Proto reads it.
std::optional<std::uint64_t> reached(Wire::StepResult::Reader result)
{
    if (result.which() != Wire::StepResult::OK) {
        return std::nullopt;
    }
    return result.getOk();
}

// Sends the step request made by `make` from `transition` and reads where it led.
template <typename Make>
std::optional<std::uint64_t> step(ServiceHandleImpl<Wire>& impl, std::uint64_t transition, Make make)
{
    auto request = make(impl.capability());
    request.setTransition(transition);
    return reached(wait_direct(request.send(), *impl.wait_scope).getResult());
}

}  // namespace

std::optional<std::uint64_t> TraceDebugger::step_out(std::uint64_t transition) const
{
    return step(checked_impl(), transition, [](Wire::Client& client) { return client.stepOutRequest(); });
}

std::optional<std::uint64_t> TraceDebugger::step_over(std::uint64_t transition) const
{
    return step(checked_impl(), transition, [](Wire::Client& client) { return client.stepOverRequest(); });
}

std::optional<std::uint64_t> TraceDebugger::reverse_step_out(std::uint64_t transition) const
{
    return step(checked_impl(), transition, [](Wire::Client& client) { return client.reverseStepOutRequest(); });
}

std::optional<std::uint64_t> TraceDebugger::reverse_step_over(std::uint64_t transition) const
{
    return step(checked_impl(), transition, [](Wire::Client& client) { return client.reverseStepOverRequest(); });
}

// The trace never runs: breakpoints change at once, without asking for a status.

template <typename Base>
capnp::Response<typename Base::AddBreakpointResults> TraceDebugger::add_breakpoint(std::uint64_t pc) const
{
    return send_add_breakpoint(checked_impl(), pc);
}
template capnp::Response<gen::DebuggerBase::AddBreakpointResults> TraceDebugger::add_breakpoint<gen::DebuggerBase>(
    std::uint64_t) const;

template <typename Base>
capnp::Response<typename Base::DelBreakpointResults> TraceDebugger::remove_breakpoint(
    std::uint64_t breakpoint_id) const
{
    return send_remove_breakpoint(checked_impl(), breakpoint_id);
}
template capnp::Response<gen::DebuggerBase::DelBreakpointResults>
TraceDebugger::remove_breakpoint<gen::DebuggerBase>(std::uint64_t) const;

template <typename Base>
capnp::Response<typename Base::BreakpointsResults> TraceDebugger::breakpoints() const
{
    return send_breakpoints(checked_impl());
}
template capnp::Response<gen::DebuggerBase::BreakpointsResults> TraceDebugger::breakpoints<gen::DebuggerBase>()
    const;

}  // namespace debugger
}  // namespace kavel::network
