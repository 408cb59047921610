#include "capnp/client/src/search_in_memory.hpp"

#include "search_in_memory.capnp.h"

#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

template class ServiceHandle<ServiceHandleImpl<gen::search_in_memory::SearchView>>;

}  // namespace kavel::network
