#include "capnp/client/src/vmi_debugger.hpp"

#include "debugger.capnp.h"

#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

template class ServiceHandle<ServiceHandleImpl<gen::VmiDebugger>>;

}  // namespace kavel::network
