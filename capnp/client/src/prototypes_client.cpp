#include "capnp/client/src/prototypes_client.hpp"

#include "prototypes.capnp.h"

#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

template class ServiceHandle<ServiceHandleImpl<gen::Proto>>;

}  // namespace kavel::network
