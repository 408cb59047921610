// Memory watchers: named records of the server that designate a range of memory and the type
// of its contents, with edit locks and change notifications.
#pragma once

#include "capnp/client/src/service_handle.hpp"

namespace kavel::network::watcher {

// The implementation of MemoryWatchers (memory_watcher_impl.hpp).
class MemoryWatchersImpl;

// Handle of the memory-watcher service, made by CapnpClient::memory_watcher. Unlike the other
// handles it also knows the CapnpClient that made it, which must outlive it.
class MemoryWatchers : public ServiceHandle<MemoryWatchersImpl> {
public:
    using ServiceHandle::ServiceHandle;
};

}  // namespace kavel::network::watcher
