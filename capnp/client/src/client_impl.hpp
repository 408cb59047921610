// The implementation of CapnpClient: the Cap'n Proto objects of one open connection.
// Internal to the client library: service handles include it to reach the wait scope and the
// capabilities kept at connect; nothing on the Python side may include it.
#pragma once

#include <capnp/ez-rpc.h>
#include <kj/async-io.h>
#include <kj/async.h>
#include <kj/io.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bookmark.capnp.h"
#include "classic_ns.capnp.h"
#include "debugger.capnp.h"
#include "kavel.capnp.h"
#include "session.capnp.h"

#include "capnp/client/src/client.hpp"
#include "capnp/client/src/service_handle_impl.hpp"
#include "capnp/client/src/wait.hpp"

namespace kavel::network {

// Every message of the connection is read with these limits: 64 GiB of message data and a
// nesting depth of 64.
inline capnp::ReaderOptions reader_options()
{
    capnp::ReaderOptions options;
    options.traversalLimitInWords = 0x200000000ull;
    options.nestingLimit = 64;
    return options;
}

class DroppedConnections;

// One open connection. Constructing it runs the opening sequence (see client.cpp); destroying
// it closes the connection. Fields are declared in dependency order so that destruction runs
// in the safe order: capabilities first, then the RPC client and the event loop, then the
// socket.
//
// All of it must be used and destroyed on `owner`, the thread that constructed it; only
// `socket` may be shut down from any thread (see CapnpClient::dispose).
class CapnpClientImpl {
public:
    // Opens the connection, waiting with `check`; a failure leaves nothing behind and
    // propagates unchanged.
    CapnpClientImpl(const char* host, std::int32_t port, std::shared_ptr<InterruptCheck> check);

    CapnpClientImpl(const CapnpClientImpl&) = delete;
    CapnpClientImpl& operator=(const CapnpClientImpl&) = delete;
    // Releases the capabilities of the handles still alive while the event loop still runs,
    // then closes the connection.
    ~CapnpClientImpl();

    // The connection's wait scope, valid while this object lives. Service handles keep a
    // pointer to it.
    WaitScope& wait_scope() { return waits; }

    bool on_owner_thread() const { return this_thread_serial() == owner; }

    // What a getter gives the first handle of a service.
    HandleOrigin handle_origin() { return {handles, &waits}; }

    const ThreadSerial owner = this_thread_serial();
    // Where another thread hands this object when it drops the connection (client.cpp).
    const std::shared_ptr<DroppedConnections> dropped;
    // The service handles made from this connection (service_handle_impl.hpp).
    const std::shared_ptr<HandleRegistry> handles = std::make_shared<HandleRegistry>(owner);

    std::string host;
    std::int32_t port;
    // The connected socket. This descriptor is the only one: rpc_client uses it without owning
    // it, so that it can be shut down from any thread and closed when the KJ objects cannot
    // be destroyed (their thread has ended).
    kj::AutoCloseFd socket;
    capnp::EzRpcClient rpc_client;
    WaitScope waits;
    gen::KavelServer::Client server;
    // Obtained by pipelining; usable at once, resolved by the server later.
    gen::NetworkService::Client network_service;
    gen::Sessions::Client sessions;
    // Engaged only when the server answered a bookmark service.
    kj::Maybe<gen::Bookmarks::Client> bookmarks;
    // The whole answer of KavelServer.debugger, kept for the debugger getters.
    capnp::Response<gen::KavelServer::DebuggerResults> debugger_answer;

    // The next of the connections handed to `dropped`, or of those left behind (client.cpp).
    CapnpClientImpl* next_dropped = nullptr;
};

}  // namespace kavel::network
