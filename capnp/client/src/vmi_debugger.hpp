// The debugger of a VMI server (a live virtual machine).
#pragma once

#include "capnp/client/src/service_handle.hpp"

namespace kavel::network {

namespace gen {
struct VmiDebugger;
}  // namespace gen

namespace debugger {

// Handle of the VMI debugger, made by CapnpClient::vmi_debugger from the debugger
// answer kept at connect.
class VmiDebugger : public ServiceHandle<ServiceHandleImpl<gen::VmiDebugger>> {
public:
    using ServiceHandle::ServiceHandle;
};

}  // namespace debugger
}  // namespace kavel::network
