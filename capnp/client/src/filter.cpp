#include "capnp/client/src/filter.hpp"

#include "filter.capnp.h"

#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

template class ServiceHandle<ServiceHandleImpl<gen::filter::View>>;

}  // namespace kavel::network
