// Stack events: frames, their ancestors and children, and call trees.
#pragma once

#include "capnp/client/src/service_handle.hpp"

namespace kavel::network {

namespace gen {
struct StackEvents;
}  // namespace gen

namespace gen::stack_events {
struct CallTree;
}  // namespace gen::stack_events

namespace stack_events {

// Handle of the stack-event service, made by CapnpClient::stack_events.
class StackEvents : public ServiceHandle<ServiceHandleImpl<gen::StackEvents>> {
public:
    using ServiceHandle::ServiceHandle;
};

// Handle of the call tree of the stack-event service, made by CapnpClient::call_tree.
class CallTree : public ServiceHandle<ServiceHandleImpl<gen::stack_events::CallTree>> {
public:
    using ServiceHandle::ServiceHandle;
};

}  // namespace stack_events
}  // namespace kavel::network
