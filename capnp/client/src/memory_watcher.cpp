#include "capnp/client/src/memory_watcher.hpp"

#include "capnp/client/src/memory_watcher_impl.hpp"

namespace kavel::network {

template class ServiceHandle<watcher::MemoryWatchersImpl>;

}  // namespace kavel::network
