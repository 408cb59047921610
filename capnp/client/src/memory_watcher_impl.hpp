// The implementations of the memory-watcher handles. Internal to the client library.
#pragma once

#include "memory_watcher.capnp.h"

#include "capnp/client/src/memory_watcher.hpp"
#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network::watcher {

class MemoryWatchersImpl final : public ServiceHandleImpl<wire::MemoryWatchers> {
public:
    using ServiceHandleImpl::ServiceHandleImpl;
};

class EditImpl final : public ServiceHandleImpl<wire::MemoryWatchers::Edit> {
public:
    using ServiceHandleImpl::ServiceHandleImpl;
};

}  // namespace kavel::network::watcher
