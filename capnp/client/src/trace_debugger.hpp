// The debugger of a trace server: steps through the recorded trace and keeps breakpoints.
//
// Free of Cap'n Proto, like client.hpp: the Python layer holds the handle. The breakpoint
// operations return the whole answer, whose type is spelt through a template parameter so that
// this header needs no generated code (each has one instance, the default); include
// debugger.capnp.h to read it.
#pragma once

#include <cstdint>
#include <optional>

#include "capnp/client/src/service_handle.hpp"

namespace capnp {
template <typename Results>
class Response;
}  // namespace capnp

namespace kavel::network {

namespace gen {
struct DebuggerBase;
struct TraceDebugger;
}  // namespace gen

namespace debugger {

// Handle of the trace debugger, made by CapnpClient::trace_debugger from the debugger
// answer kept at connect. Every operation sends one request and waits for it directly: a
// failure reaches the caller as the Cap'n Proto exception.
class TraceDebugger : public ServiceHandle<ServiceHandleImpl<gen::TraceDebugger>> {
public:
    using ServiceHandle::ServiceHandle;

    // The four steps from `transition`, as the server computes them: out of the current
    // function to the transition after its return; backwards out of it, to its call; over a
    // call to the transition after its return, else to the next transition; backwards over a
    // function whose return is the previous transition, to its call, else to the previous
    // transition. Each gives the transition reached, or nothing when the step leaves the trace
    // (`notInTrace`, or a tag the record does not declare). An answer too short to hold the
    // tag reads as reached, at the transition it holds (0 when it holds none).
    std::optional<std::uint64_t> step_out(std::uint64_t transition) const;
    std::optional<std::uint64_t> step_over(std::uint64_t transition) const;
    std::optional<std::uint64_t> reverse_step_out(std::uint64_t transition) const;
    std::optional<std::uint64_t> reverse_step_over(std::uint64_t transition) const;

    // DebuggerBase.addBreakpoint at `pc`; the answer's `breakpoint` is the new breakpoint's id.
    template <typename Base = gen::DebuggerBase>
    capnp::Response<typename Base::AddBreakpointResults> add_breakpoint(std::uint64_t pc) const;
    // DebuggerBase.delBreakpoint; the answer's `deleted` tells whether it existed.
    template <typename Base = gen::DebuggerBase>
    capnp::Response<typename Base::DelBreakpointResults> remove_breakpoint(std::uint64_t breakpoint_id) const;
    // DebuggerBase.breakpoints; the answer's `breakpoints` lists them.
    template <typename Base = gen::DebuggerBase>
    capnp::Response<typename Base::BreakpointsResults> breakpoints() const;
};

}  // namespace debugger
}  // namespace kavel::network
