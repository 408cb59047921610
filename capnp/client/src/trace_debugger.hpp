// The debugger of a trace server.
#pragma once

#include "capnp/client/src/service_handle.hpp"

namespace kavel::network {

namespace gen {
struct TraceDebugger;
}  // namespace gen

namespace debugger {

// Handle of the trace debugger, made by CapnpClient::trace_debugger from the debugger
// answer kept at connect.
class TraceDebugger : public ServiceHandle<ServiceHandleImpl<gen::TraceDebugger>> {
public:
    using ServiceHandle::ServiceHandle;
};

}  // namespace debugger
}  // namespace kavel::network
