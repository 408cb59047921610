// The debugger of a VMI server (a live virtual machine): resumes, pauses and single-steps the
// machine, reports its run state and keeps breakpoints.
//
// Free of Cap'n Proto, like client.hpp: the Python layer holds the handle. The operations that
// answer return the whole answer, whose type is spelt through a template parameter so that this
// header needs no generated code (each has one instance, the default); include
// debugger.capnp.h to read it.
#pragma once

#include <cstdint>

#include "capnp/client/src/service_handle.hpp"

namespace capnp {
template <typename Results>
class Response;
}  // namespace capnp

namespace kavel::network {

namespace gen {
struct DebuggerBase;
struct VmiDebugger;
}  // namespace gen

namespace debugger {

// Handle of the VMI debugger, made by CapnpClient::vmi_debugger from the debugger answer kept
// at connect. Every request is waited for directly: a failure reaches the caller as the Cap'n
// Proto exception.
class VmiDebugger : public ServiceHandle<ServiceHandleImpl<gen::VmiDebugger>> {
public:
    using ServiceHandle::ServiceHandle;

    // VmiDebugger.resume: lets the machine run.
    void resume() const;
    // VmiDebugger.step: runs one instruction.
    void stepi() const;
    // VmiDebugger.status; the answer's `status` is the machine's run state.
    template <typename Interface = gen::VmiDebugger>
    capnp::Response<typename Interface::StatusResults> status() const;
    // VmiDebugger.pause; the answer's `result` may name the breakpoint that stopped the machine.
    template <typename Interface = gen::VmiDebugger>
    capnp::Response<typename Interface::PauseResults> pause() const;

    // Breakpoints change only while the machine does not run. Each of these two asks for the
    // status first (a round trip of its own; nothing holds the machine between the two
    // requests) and throws std::runtime_error "Impossible to add breakpoint while VM is running"
    // ("... remove ...") without sending anything more when it is `running`, or when the
    // answer holds no status at all.
    //
    // DebuggerBase.addBreakpoint at `pc`; the answer's `breakpoint` is the new breakpoint's id.
    template <typename Base = gen::DebuggerBase>
    capnp::Response<typename Base::AddBreakpointResults> add_breakpoint(std::uint64_t pc) const;
    // DebuggerBase.delBreakpoint; the answer's `deleted` tells whether it existed.
    template <typename Base = gen::DebuggerBase>
    capnp::Response<typename Base::DelBreakpointResults> remove_breakpoint(std::uint64_t breakpoint_id) const;

    // DebuggerBase.breakpoints, at once; the answer's `breakpoints` lists them.
    template <typename Base = gen::DebuggerBase>
    capnp::Response<typename Base::BreakpointsResults> breakpoints() const;
};

}  // namespace debugger
}  // namespace kavel::network
