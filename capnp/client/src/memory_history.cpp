#include "capnp/client/src/memory_history.hpp"

#include "memory_history.capnp.h"

#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

template class ServiceHandle<ServiceHandleImpl<gen::memhist::MemoryHistoryView>>;

}  // namespace kavel::network
