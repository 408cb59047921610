#include "capnp/client/src/stack_events.hpp"

#include "stack_events.capnp.h"
#include "stack_events/calltree.capnp.h"

#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

template class ServiceHandle<ServiceHandleImpl<gen::StackEvents>>;
template class ServiceHandle<ServiceHandleImpl<gen::stack_events::CallTree>>;

}  // namespace kavel::network
