// The breakpoint requests that both debuggers answer (DebuggerBase). Internal to the client
// library: the handles' operations are built on these.
#pragma once

#include <capnp/capability.h>

#include <cstdint>

#include "debugger.capnp.h"

#include "capnp/client/src/service_handle_impl.hpp"
#include "capnp/client/src/wait.hpp"

namespace kavel::network::debugger {

// Each sends one request on the capability of `impl` (a checked debugger implementation) and
// waits for it directly.
template <typename Impl>
capnp::Response<gen::DebuggerBase::AddBreakpointResults> send_add_breakpoint(Impl& impl, std::uint64_t pc)
{
    auto request = impl.capability().addBreakpointRequest();
    request.setPc(pc);
    return wait_direct(request.send(), *impl.wait_scope);
}

template <typename Impl>
capnp::Response<gen::DebuggerBase::DelBreakpointResults> send_remove_breakpoint(Impl& impl,
                                                                                std::uint64_t breakpoint_id)
{
    auto request = impl.capability().delBreakpointRequest();
    request.setBreakpointId(breakpoint_id);
    return wait_direct(request.send(), *impl.wait_scope);
}

template <typename Impl>
capnp::Response<gen::DebuggerBase::BreakpointsResults> send_breakpoints(Impl& impl)
{
    return wait_direct(impl.capability().breakpointsRequest().send(), *impl.wait_scope);
}

}  // namespace kavel::network::debugger
