#include "capnp/client/src/ossi.hpp"

#include "ossi.capnp.h"

#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

template class ServiceHandle<ServiceHandleImpl<gen::Ossi>>;

}  // namespace kavel::network
