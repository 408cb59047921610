/*
 * Sends the VMI debugger's run-control and breakpoint requests, each a single blocking round trip
 * through the checked handle implementation. resume and stepi drop their answers, so only a thrown
 * failure is seen. status and pause return the whole answer. Adding or removing a breakpoint first
 * calls require_stopped, which makes its own status round trip, and only then hands off to the
 * shared breakpoint helpers. Listing breakpoints goes to its helper straight away. Each member
 * template is explicitly instantiated for its default interface only.
 */
#include "capnp/client/src/vmi_debugger.hpp"

#include <stdexcept>

#include "debugger.capnp.h"

#include "capnp/client/src/debugger_breakpoints.hpp"
#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

// Explicit instantiation, so the ServiceHandle members are compiled here for the VMI debugger
// interface.
template class ServiceHandle<ServiceHandleImpl<gen::VmiDebugger>>;

namespace debugger {

void VmiDebugger::resume() const
{
    auto& impl = checked_impl();
    // The answer is discarded; a failed request still throws.
    wait_direct(impl.capability().resumeRequest().send(), *impl.wait_scope);
}

void VmiDebugger::stepi() const
{
    auto& impl = checked_impl();
    wait_direct(impl.capability().stepRequest().send(), *impl.wait_scope);
}

template <typename Interface>
capnp::Response<typename Interface::StatusResults> VmiDebugger::status() const
{
    auto& impl = checked_impl();
    return wait_direct(impl.capability().statusRequest().send(), *impl.wait_scope);
}
// The header defaults the template argument to this interface, and this instance is the only one
// compiled, so it is the only one that links.
template capnp::Response<gen::VmiDebugger::StatusResults> VmiDebugger::status<gen::VmiDebugger>() const;

template <typename Interface>
capnp::Response<typename Interface::PauseResults> VmiDebugger::pause() const
{
    auto& impl = checked_impl();
    return wait_direct(impl.capability().pauseRequest().send(), *impl.wait_scope);
}
template capnp::Response<gen::VmiDebugger::PauseResults> VmiDebugger::pause<gen::VmiDebugger>() const;

namespace {

// Asks for the status and throws `refusal` when the machine runs. An answer without a status
// reads as `running` (the field's default): a breakpoint is never changed on a guess.
void require_stopped(const VmiDebugger& debugger, const char* refusal)
{
    // Uses the default-argument status() instance defined above, so every check costs one round
    // trip.
    if (debugger.status().getStatus() == gen::VmiDebugger::Status::RUNNING) {
        throw std::runtime_error(refusal);
    }
}

}  // namespace

template <typename Base>
capnp::Response<typename Base::AddBreakpointResults> VmiDebugger::add_breakpoint(std::uint64_t pc) const
{
    // The check must come first, so that a running machine throws before the add request is sent.
    require_stopped(*this, "Impossible to add breakpoint while VM is running");
    return send_add_breakpoint(checked_impl(), pc);
}
template capnp::Response<gen::DebuggerBase::AddBreakpointResults> VmiDebugger::add_breakpoint<gen::DebuggerBase>(
    std::uint64_t) const;

template <typename Base>
capnp::Response<typename Base::DelBreakpointResults> VmiDebugger::remove_breakpoint(
    std::uint64_t breakpoint_id) const
{
    require_stopped(*this, "Impossible to remove breakpoint while VM is running");
    return send_remove_breakpoint(checked_impl(), breakpoint_id);
}
template capnp::Response<gen::DebuggerBase::DelBreakpointResults>
VmiDebugger::remove_breakpoint<gen::DebuggerBase>(std::uint64_t) const;

template <typename Base>
capnp::Response<typename Base::BreakpointsResults> VmiDebugger::breakpoints() const
{
    // Unlike add and remove, there is no status check here: listing goes out whatever the run
    // state.
    return send_breakpoints(checked_impl());
}
template capnp::Response<gen::DebuggerBase::BreakpointsResults> VmiDebugger::breakpoints<gen::DebuggerBase>() const;

}  // namespace debugger
}  // namespace kavel::network
