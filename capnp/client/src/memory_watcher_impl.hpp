// The implementation of the memory-watcher handles. Internal to the client library.
#pragma once

#include "memory_watcher.capnp.h"

#include "capnp/client/src/client.hpp"
#include "capnp/client/src/memory_watcher.hpp"
#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network::watcher {

class MemoryWatchersImpl final : public ServiceHandleImpl<gen::watcher::MemoryWatchers> {
public:
    MemoryWatchersImpl(CapnpClient* owner_client, Client capability, const HandleOrigin& origin)
        : ServiceHandleImpl(kj::mv(capability), origin), owner(owner_client)
    {
    }

    // The connection object that made the handle; its edit locks ask it whether it is still
    // connected.
    CapnpClient* owner;
};

}  // namespace kavel::network::watcher
