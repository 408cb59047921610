// The implementation of the memory-watcher handles. Internal to the client library.
#pragma once

#include "memory_watcher.capnp.h"

#include "capnp/client/src/client.hpp"
#include "capnp/client/src/memory_watcher.hpp"
#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network::watcher {

class MemoryWatchersImpl final : public HandleLink {
public:
    using Client = gen::watcher::MemoryWatchers::Client;

    MemoryWatchersImpl(CapnpClient* owner_client, Client capability, const HandleOrigin& origin)
        : HandleLink(origin.registry),
          owner(owner_client),
          client(kj::mv(capability)),
          wait_scope(origin.wait_scope)
    {
    }
    ~MemoryWatchersImpl() noexcept override { release_capabilities(); }

    void check() const { check_usable(wait_scope); }
    Client& capability() { return KJ_ASSERT_NONNULL(client); }
    HandleOrigin origin() const { return {registry(), wait_scope}; }

    // The connection object that made the handle; its edit locks ask it whether it is still
    // connected.
    CapnpClient* owner;
    kj::Maybe<Client> client;
    kj::WaitScope* wait_scope;

private:
    void release_capabilities() noexcept override
    {
        wait_scope = nullptr;
        release_quietly(client);
    }
};

}  // namespace kavel::network::watcher
