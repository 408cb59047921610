// The implementation of CapnpClient: the Cap'n Proto objects of one open connection.
// Internal to the client library: service handles include it to reach the wait scope and the
// capabilities kept at connect; nothing on the Python side may include it.
#pragma once

#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.h>
#include <kj/async-io.h>
#include <kj/async.h>
#include <kj/io.h>
#include <kj/thread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bookmark.capnp.h"
#include "classic_ns.capnp.h"
#include "debugger.capnp.h"
#include "kavel.capnp.h"
#include "session.capnp.h"

#include "capnp/client/src/answer_reading.hpp"
#include "capnp/client/src/client.hpp"
#include "capnp/client/src/dropped_objects.hpp"
#include "capnp/client/src/push.hpp"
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

class PushHandover;

// One open connection. Constructing it runs the opening sequence (see client.cpp); destroying
// it stops the push thread, releases the capabilities of the handles still alive, and closes the
// connection. Fields are declared in dependency order so that destruction runs in the safe order:
// the kept answer and the capabilities first (the push thread and its pipe, declared among them,
// are gone already: the destructor stops the push thread first), then the RPC client, the socket,
// and last the thread's event loop, which all of them need until they are gone.
//
// All of it must be used and destroyed on `owner`, the thread that constructed it, outside the
// event callbacks of its loop; only `socket` and the push thread's pipe may be shut down from any
// thread, and once that thread has ended, closed (see CapnpClient::dispose). In a child process
// made by fork(), whose threads never own it, its descriptors are the parent's too: it ends there
// on the loop of the thread that forked, when that loop is the child's own and its descriptors
// dead ends, and is only ever closed otherwise (close_in_forked_child).
class CapnpClientImpl final : public DroppedObject {
public:
    // Opens the connection, waiting with `check`; a failure leaves nothing behind and
    // propagates unchanged.
    CapnpClientImpl(const char* host, std::int32_t port, std::shared_ptr<InterruptCheck> check);

    // Releases the capabilities of the handles still alive while the event loop still runs,
    // shuts the socket down and lets what is queued for the server unwind on the loop, then
    // closes the connection.
    ~CapnpClientImpl();

    // Shuts the socket and the push thread's command pipe down, from any thread: the server
    // sees the close, and the push thread ends by itself.
    void shut_down() noexcept;

    // Handed back to its thread (dropped_objects.hpp): deleted there, once none of its waits or
    // callbacks is on the stack.
    void destroy() noexcept override;
    bool in_use() const noexcept override { return waits.waiting(); }

    // Its thread has ended, and its KJ objects can never be destroyed: closes what can be closed
    // from another thread, the socket and the push thread's pipe, and stops the push thread. The
    // rest is kept for good.
    void leave_behind() noexcept;

    // In a child process made by fork(), whose threads are not its owner, for a connection of a
    // thread of the parent that is not in the child: the parent goes on using the socket, the
    // push thread's pipe and the event loop, which the child shares, and nothing in the child
    // turns that loop. Closes the child's copies of the socket, of both ends of the pipe and of
    // the push thread's socket and dead end (but where the child goes on in the push thread),
    // without shutting any down; everything else, the loops' descriptors included, is kept for
    // good, and the push thread, which is not in the child, is left alone.
    void close_in_forked_child() noexcept;

    // The connection's wait scope, valid while this object lives. Service handles keep a
    // pointer to it.
    WaitScope& wait_scope() { return waits; }

    bool on_owner_thread() const { return this_thread_serial() == owner; }

    // The I/O of the thread's event loop.
    kj::AsyncIoProvider& io();

    // What a getter gives the first handle of a service.
    HandleOrigin handle_origin() { return {handles, &waits}; }

    // Push notifications (push.cpp). Starts the push thread, stopping the running one first.
    void enable_push(NetworkPushCallbacks callbacks);
    // The stop step: stops and joins the push thread, if one runs. Always ends: the push thread
    // gives up whatever it waits for when its command pipe closes.
    void disable_push() noexcept;
    // Hands the push thread a session subscription to make, or the end of the session
    // subscription (no value). Does nothing without a push thread; throws std::runtime_error
    // when the change cannot be handed over (push.cpp).
    void change_subscription(std::optional<SessionSubscription> subscription);

    const ThreadSerial owner = this_thread_serial();
    // Where another thread hands this object, and the objects of the connection, when it lets
    // go of them: the thread's own list.
    const std::shared_ptr<DroppedObjects> dropped;
    // The service handles made from this connection (service_handle_impl.hpp).
    const std::shared_ptr<HandleRegistry> handles = std::make_shared<HandleRegistry>(dropped);

    std::string host;
    std::int32_t port;
    // The thread's event loop, kept until the RPC client is gone (declared before it), and as
    // long as an answer or request handed out by the connection lives (wait.hpp).
    const std::shared_ptr<ThreadLoop> thread_loop;
    // The connected socket. This descriptor is the only one: `stream` uses it without owning
    // it, so that it can be shut down from any thread and closed when the KJ objects cannot
    // be destroyed (their thread has ended, or they are the parent's in a forked child).
    kj::AutoCloseFd socket;
    // The two-party RPC client over the socket, on the thread's loop (as capnp::EzRpcClient
    // builds one, with the reader limits above).
    kj::Own<kj::AsyncIoStream> stream;
    capnp::TwoPartyVatNetwork network;
    capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc_system;
    WaitScope waits;
    gen::KavelServer::Client server;
    // Obtained by pipelining; usable at once, resolved by the server later.
    gen::NetworkService::Client network_service;
    gen::Sessions::Client sessions;
    // The push thread and the caller's end of its command pipe, both null when none runs, and
    // the session subscriptions handed to it (push.cpp). The pipe's descriptor is kept apart,
    // -1 without a pipe, for CapnpClient::dispose, which may shut it down from another thread.
    std::shared_ptr<PushHandover> push_handover;
    kj::Own<kj::Thread> push_thread;
    kj::Own<kj::AsyncIoStream> push_pipe;
    std::atomic<int> push_pipe_fd{-1};
    // Engaged only when the server answered a bookmark service.
    kj::Maybe<gen::Bookmarks::Client> bookmarks;
    // The whole answer of KavelServer.debugger, kept for the debugger getters.
    capnp::Response<gen::KavelServer::DebuggerResults> debugger_answer;

private:
    // The push thread's part of leave_behind (push.cpp).
    void leave_push_behind() noexcept;
    // The push thread's part of the destructor in a forked child (push.cpp).
    void leave_push_in_forked_child() noexcept;
    // The push thread's part of close_in_forked_child (push.cpp).
    void close_push_in_forked_child() noexcept;
};

// What a CapnpClient holds of its open connection, shared with the list of the connections its
// thread opened (DroppedObjects), so that the end of that thread can close the connection there,
// wherever the CapnpClient is by then: the slot then stays with the CapnpClient, empty and closed.
class ConnectionSlot {
public:
    ConnectionSlot(std::unique_ptr<CapnpClientImpl> connection, bool closed_at_its_thread_end) noexcept
        : impl(std::move(connection)),
          owner(impl->owner),
          thread(impl->dropped),
          closed_at_thread_end(closed_at_its_thread_end)
    {
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    // Only a slot whose connection was never listed still holds one here (see CapnpClient::connect).
    ~ConnectionSlot();

    // The connection; null once taken to be closed. Used on its thread, but for the hand-over to
    // it from another thread, which takes it under the lock of the thread's list while the thread
    // lives (DroppedObjects::hand_over_connection).
    std::unique_ptr<CapnpClientImpl> impl;
    const ThreadSerial owner;
    const std::shared_ptr<DroppedObjects> thread;
    // False when whoever holds the CapnpClient closes it itself as the thread ends (the Python
    // layer, which needs the interpreter lock to release what the connection holds of Python):
    // the thread's end then leaves the connection as it is.
    const bool closed_at_thread_end;
    // Set once the thread's end closed the connection; read from any thread.
    std::atomic<bool> closed_by_thread_end{false};
    // The thread's end is closing it (guarded by the lock of the thread's list).
    bool ending = false;
};

// True on a push thread (push.cpp), which has an event loop of its own: a connection cannot be
// opened there.
bool on_push_thread() noexcept;

// The fork handler's part for a push thread that forked (from one of its callbacks), in the child:
// its loop is made the child's own, or cut, and the thread ends quietly there (push.cpp).
void push_thread_in_forked_child() noexcept;

// On the loop's thread: `fd`, a descriptor of one of its connections that leads to the server (a
// socket, a push thread's pipe), becomes a dead end in a child made by fork(), until forgotten
// (client.cpp).
void add_loop_peer(ThreadLoop& loop, int fd);
void remove_loop_peer(ThreadLoop& loop, int fd) noexcept;

// A text of the library as a Text field takes it (NUL-terminated).
inline kj::String wire_text(std::string_view text) { return kj::heapString(text.data(), text.size()); }

// Reads a wire bookmark; fields the record does not hold read as 0 and empty (bookmarks.cpp).
Bookmark bookmark_from_capnp(gen::Bookmarks::Bookmark::Reader reader);

}  // namespace kavel::network
