// How a service handle's implementation is tied to its connection. Internal to the client
// library; the Python side includes only service_handle.hpp and the handle headers.
//
// A handle's capability and wait-scope pointer are only good while the connection that made
// them is open, but a handle may be destroyed later, or on another thread. So every
// implementation registers with its connection's HandleRegistry:
// - the connection, when it closes (on its thread, while its event loop still runs), releases
//   the capabilities of every handle still alive and clears their wait-scope pointers;
// - a handle destroyed on the connection's thread while it is open releases its capability
//   itself; destroyed after the close it has nothing left to release and touches nothing of
//   KJ; destroyed on another thread while the connection is open, it is handed to the
//   connection's thread (dropped_objects.hpp), which releases it after its next wait, or at the
//   close; if that thread has ended, the registry keeps it; in a forked child, where the
//   connection is the parent's, it is kept for good.
// The registry is shared between the connection and its handles, so it outlives both.
#pragma once

#include <capnp/capability.h>
#include <kj/async.h>
#include <kj/debug.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "capnp/client/src/dropped_objects.hpp"
#include "capnp/client/src/service_handle.hpp"
#include "capnp/client/src/wait.hpp"

namespace kavel::network {

class HandleLink;

// The handle implementations of one connection. Thread-safe.
class HandleRegistry {
public:
    // For the connections of the thread whose dropped objects `thread` lists.
    explicit HandleRegistry(std::shared_ptr<DroppedObjects> thread) : thread_(std::move(thread)) {}
    HandleRegistry(const HandleRegistry&) = delete;
    HandleRegistry& operator=(const HandleRegistry&) = delete;

    // The thread of the connection, the only one on which capabilities may be released.
    ThreadSerial owner() const { return thread_->owner(); }

    // Releases the capabilities of every registered implementation and frees those that were
    // handed over. Called once by the connection, on its thread, before it closes.
    void close() noexcept;
    // The same, in a child process made by fork(), for a connection of the parent; false, and
    // nothing released, when the registry's lock is taken (by a thread of the parent at the
    // fork, for good).
    bool close_in_forked_child() noexcept;

    // Disposes of an implementation whose handle goes away (see the top of this file).
    static void dispose(HandleLink* link) noexcept;

private:
    friend class HandleLink;

    void close(std::unique_lock<std::mutex>& lock) noexcept;
    void add_locked(HandleLink* link);
    void remove_locked(HandleLink* link);

    const std::shared_ptr<DroppedObjects> thread_;
    std::mutex mutex_;
    bool closed_ = false;
    HandleLink* first_ = nullptr;
};

// What a new handle implementation takes from whatever makes it: the connection's registry and
// wait scope. A CapnpClient getter takes them from its connection, a handle from its own
// implementation.
struct HandleOrigin {
    std::shared_ptr<HandleRegistry> registry;
    WaitScope* wait_scope;
};

// The registration of one handle implementation (base of every implementation).
class HandleLink : public DroppedObject {
public:
    virtual ~HandleLink();

    // Handed to the connection's thread by dispose(): disposed of there.
    void destroy() noexcept override;

    const std::shared_ptr<HandleRegistry>& registry() const { return registry_; }

protected:
    // Registers with the registry; throws "Attempt to call service on disconnected client" if
    // it is closed already.
    explicit HandleLink(std::shared_ptr<HandleRegistry> registry);

    // The checks before each request: throws the wrong-thread error off the connection's
    // thread, and "Attempt to call service on disconnected client" once the capabilities were
    // released (wait_scope is then null).
    void check_usable(const WaitScope* wait_scope) const;

    // Drops every capability held and clears the wait-scope pointer. Never throws. Runs on
    // the connection's thread while its event loop lives, at most once.
    virtual void release_capabilities() noexcept = 0;

private:
    friend class HandleRegistry;

    enum class State {
        linked,     // registered; capabilities held
        releasing,  // the registry is releasing them right now
        released,   // released and unregistered: nothing of KJ left
    };

    std::shared_ptr<HandleRegistry> registry_;
    HandleLink* previous_ = nullptr;
    HandleLink* next_ = nullptr;
    State state_ = State::linked;
    bool handed_over_ = false;  // its handle is gone; the registry frees it
};

// Drops a capability or other KJ object held in a Maybe. A failure while releasing is nobody's
// concern once the holder goes.
template <typename T>
void release_quietly(kj::Maybe<T>& held) noexcept
{
    try {
        held = nullptr;
    } catch (...) {
    }
}

// The implementation of the handles over the generated interface `Interface`.
template <typename Interface>
class ServiceHandleImpl : public HandleLink {
public:
    using Client = typename Interface::Client;

    ServiceHandleImpl(Client capability, const HandleOrigin& origin)
        : HandleLink(origin.registry), client(kj::mv(capability)), wait_scope(origin.wait_scope)
    {
    }
    ~ServiceHandleImpl() noexcept override { release_capabilities(); }

    // Throws unless a request may be sent now (see HandleLink::check_usable).
    void check() const { check_usable(wait_scope); }

    // The capability, after check().
    Client& capability() { return KJ_ASSERT_NONNULL(client); }

    // For the handles that this one makes.
    HandleOrigin origin() const { return {registry(), wait_scope}; }

    // Empty once the connection released it.
    kj::Maybe<Client> client;
    // The connection's wait scope; null once the connection released the handle.
    WaitScope* wait_scope;

protected:
    // A handle that keeps more of KJ (an answer kept across calls) drops it first, then calls this.
    void release_capabilities() noexcept override
    {
        wait_scope = nullptr;
        release_quietly(client);
    }
};

// What a handle over a cursor of the server keeps between its calls, so that an interrupted call
// loses nothing: the answer of a call whose wait was cut short, still in flight, and the records
// that the server handed out and no call returned yet, in the server's order.
template <typename Answer, typename Record>
struct KeptRecords {
    KeptAnswer<Answer> in_flight;
    std::vector<Record> left;
    // The server has no records after `left`.
    bool ended = false;

    // Puts `records` after those left.
    void add(std::vector<Record>&& records)
    {
        if (left.empty()) {
            left = std::move(records);
        } else {
            left.insert(left.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
        }
    }

    // Takes the first n records left out (all, when there are fewer). Once none is left, the
    // next call asks the server again, even after an end.
    std::vector<Record> take(std::uint64_t n)
    {
        ended_before_take = ended;
        std::vector<Record> taken;
        if (n >= left.size()) {
            taken.swap(left);
        } else {
            const auto end = left.begin() + static_cast<std::ptrdiff_t>(n);
            taken.assign(std::make_move_iterator(left.begin()), std::make_move_iterator(end));
            left.erase(left.begin(), end);
        }
        if (left.empty()) {
            ended = false;
        }
        return taken;
    }

    // Puts the records of the last take() back in front of those left, as if it had not taken
    // them, for a caller that could not hand them out after all. Nothing may have been taken or
    // added since.
    void give_back(std::vector<Record>&& records)
    {
        if (left.empty()) {
            left = std::move(records);
        } else {
            left.insert(left.begin(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
        }
        ended = ended_before_take;
    }

    // Forgets everything; a request in flight is cancelled on the client.
    void drop() noexcept
    {
        in_flight.drop();
        left.clear();
        ended = false;
    }

private:
    bool ended_before_take = false;
};

// The element count for a Data field of `size` bytes. Cap'n Proto takes 32-bit counts and
// refuses anything above 2^29 - 1 bytes with its own exception; a buffer that large is refused
// here with std::length_error instead, before a count of 4 GiB or more could be cut to its low
// 32 bits.
unsigned int data_field_size(std::size_t size);

// Makes a handle of class Handle over `capability`.
template <typename Handle, typename Client>
Handle make_handle(Client&& capability, const HandleOrigin& origin)
{
    using Impl = typename Handle::Impl;
    return Handle(std::make_unique<Impl>(kj::fwd<Client>(capability), origin));
}

// --- ServiceHandle members (explicitly instantiated by each handle's source file) ----------

template <typename ImplType>
ServiceHandle<ImplType>::ServiceHandle(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl))
{
}

template <typename ImplType>
ServiceHandle<ImplType>::ServiceHandle(ServiceHandle&& other) noexcept : impl_(std::move(other.impl_))
{
}

template <typename ImplType>
ServiceHandle<ImplType>& ServiceHandle<ImplType>::operator=(ServiceHandle&& other) noexcept
{
    if (this != &other) {
        std::unique_ptr<Impl> previous = std::move(impl_);
        impl_ = std::move(other.impl_);
        HandleRegistry::dispose(previous.release());
    }
    return *this;
}

template <typename ImplType>
ServiceHandle<ImplType>::~ServiceHandle()
{
    HandleRegistry::dispose(impl_.release());
}

template <typename ImplType>
ImplType& ServiceHandle<ImplType>::checked_impl() const
{
    if (!impl_) {
        throw std::runtime_error("Attempt to use an empty service handle");
    }
    impl_->check();
    return *impl_;
}

}  // namespace kavel::network
