// How the client waits for answers, and how a failure becomes an exception.
//
// Two kinds of wait serve every remote call:
// - wait<Results> (the wait helper) translates a failure with rethrow_kj_exception: a lost
//   connection becomes ConnectionError, any other failure std::runtime_error;
// - wait_direct passes the Cap'n Proto exception (kj::Exception) on unchanged.
// Which one an operation uses is fixed per operation. Both wait on the connection's WaitScope,
// first checking that it belongs to the calling thread (the event loop cannot turn on another),
// and both run the connection's interrupt check while they wait (see WaitScope).
//
// Cap'n Proto 0.9.2's Promise::wait takes no source location, so none is recorded.
#pragma once

#include <capnp/capability.h>
#include <kj/async.h>
#include <kj/debug.h>
#include <kj/exception.h>
#include <kj/timer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "capnp/client/src/client.hpp"

namespace kavel::network {

// Throws ConnectionError (type DISCONNECTED, whole description) or std::runtime_error (any
// other type; a leading "remote exception: std::exception: " is removed).
[[noreturn]] void rethrow_kj_exception(const kj::Exception& exception);

// Names the calling thread for the ownership checks. A std::thread::id does not do: a new thread
// may be given the id of one that has ended, and would then pass for the owner of a connection
// whose event loop it cannot run. No two threads of the process get the same serial.
using ThreadSerial = std::uint64_t;
ThreadSerial this_thread_serial() noexcept;

// The text of the std::runtime_error thrown for a use of a connection off its thread.
extern const char* const wrong_thread_message;

// The event loop of one thread, shared by the connections of the thread (client.cpp).
class ThreadLoop;

// How often a waiting call runs its interrupt check. An answer ends the wait at once; the
// interval only bounds how late an interruption is noticed.
inline constexpr kj::Duration interrupt_check_interval = 100 * kj::MILLISECONDS;

// What the waits of one connection wait with: the event loop's wait scope and timer (shared by
// every connection of the thread) and the connection's own interrupt check. Belongs to the
// connection; service handles keep a pointer to it, valid while the connection is open.
class WaitScope {
public:
    // For a loop of the calling thread, which owns the object from now on.
    WaitScope(kj::WaitScope& loop_scope, kj::Timer& loop_timer, std::shared_ptr<InterruptCheck> check,
              std::shared_ptr<ThreadLoop> kept_loop = nullptr)
        : loop(loop_scope), timer(loop_timer), interrupt_check(std::move(check)), thread_loop(std::move(kept_loop))
    {
    }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

    bool on_owner_thread() const { return this_thread_serial() == owner; }
    // True while a wait of this connection is on the stack, or a callback of its server runs
    // (which another connection's wait on the shared event loop may deliver): code run from
    // there (an interrupt check, a listener) must not close the connection under them.
    bool waiting() const { return waits_ != 0; }

    const ThreadSerial owner = this_thread_serial();
    kj::WaitScope& loop;
    kj::Timer& timer;
    // Null: waits are never interrupted (and cost nothing more than KJ's own wait). Shared with
    // the client that set it.
    std::shared_ptr<InterruptCheck> interrupt_check;
    // The loop that every answer and request handed out by this connection keeps (see
    // keeping_thread_loop); null for a wait that hands out none.
    const std::shared_ptr<ThreadLoop> thread_loop;

private:
    friend class WaitInProgress;
    friend class ServingCallback;
    std::size_t waits_ = 0;
};

// Throws std::runtime_error(wrong_thread_message) unless `scope` belongs to the calling thread.
// Call it before building a request: sending from another thread is already unsafe.
void require_owner_thread(const WaitScope& scope);

// Destroys, on the calling thread, the connections of this thread that other threads dropped
// (client.cpp). Called where no KJ event callback can be running: right after a wait.
void release_dropped_connections() noexcept;

// Counts one wait of the scope for as long as it lives; checks the thread first.
class WaitInProgress {
public:
    explicit WaitInProgress(WaitScope& scope) : scope_(scope)
    {
        require_owner_thread(scope);
        ++scope_.waits_;
    }
    ~WaitInProgress() { --scope_.waits_; }
    WaitInProgress(const WaitInProgress&) = delete;
    WaitInProgress& operator=(const WaitInProgress&) = delete;

private:
    WaitScope& scope_;
};

// Counts a callback of the connection's server as running, for as long as it lives, so that
// the connection is not closed under it (see WaitScope::waiting). Runs on the owner thread: the
// server's calls are only delivered there.
class ServingCallback {
public:
    explicit ServingCallback(WaitScope& scope) : scope_(scope) { ++scope_.waits_; }
    ~ServingCallback() { --scope_.waits_; }
    ServingCallback(const ServingCallback&) = delete;
    ServingCallback& operator=(const ServingCallback&) = delete;

private:
    WaitScope& scope_;
};

// Waits until `arrived` resolves, running the scope's interrupt check every
// interrupt_check_interval meanwhile. What the check throws passes on unchanged, after the
// promise (and with it the call) was dropped; a failure of `arrived` passes on unchanged.
void wait_interruptibly(kj::Promise<void>&& arrived, WaitScope& scope);

// An answer or an unsent request that the caller may keep past the close of its connection.
// Either holds parts of the connection that need the thread's event loop until they go, and the
// loop would go with the last connection of the thread: destroying it with their events still
// in its queue aborts the process. So each keeps the loop (`scope.thread_loop`) for as long as
// it lives. Anything else passes unchanged.
template <typename T>
T keeping_thread_loop(T&& value, const WaitScope&)
{
    return kj::mv(value);
}

template <typename Results>
capnp::Response<Results> keeping_thread_loop(capnp::Response<Results>&& answer, const WaitScope& scope)
{
    if (!scope.thread_loop) {
        return kj::mv(answer);
    }
    // The reader points into the message, which the hook owns wherever its pointer goes.
    const typename Results::Reader reader = answer;
    return capnp::Response<Results>(
        reader, capnp::ResponseHook::from(kj::mv(answer)).attach(std::shared_ptr<ThreadLoop>(scope.thread_loop)));
}

template <typename Params, typename Results>
capnp::Request<Params, Results> keeping_thread_loop(capnp::Request<Params, Results>&& request, const WaitScope& scope)
{
    if (!scope.thread_loop) {
        return kj::mv(request);
    }
    const typename Params::Builder builder = request;
    return capnp::Request<Params, Results>(
        builder, capnp::RequestHook::from(kj::mv(request)).attach(std::shared_ptr<ThreadLoop>(scope.thread_loop)));
}

// A direct wait: the Cap'n Proto exception of a failure reaches the caller unchanged. An answer
// keeps the thread's loop (keeping_thread_loop).
template <typename T>
T wait_direct(kj::Promise<T>&& promise, WaitScope& scope)
{
    const WaitInProgress counted(scope);
    if (!scope.interrupt_check) {
        T answer = promise.wait(scope.loop);
        release_dropped_connections();
        return keeping_thread_loop(kj::mv(answer), scope);
    }
    kj::Maybe<T> answer;
    wait_interruptibly(promise.then([&answer](T&& value) { answer = kj::mv(value); }), scope);
    return keeping_thread_loop(kj::mv(KJ_ASSERT_NONNULL(answer)), scope);
}

// The wait helper: waits for the answer of a sent request and returns it; a failure of the
// wait goes through rethrow_kj_exception. Building the request before and reading the answer
// after are not covered.
template <typename Results>
capnp::Response<Results> wait(kj::Promise<capnp::Response<Results>>&& promise, WaitScope& scope)
{
    try {
        return wait_direct(kj::mv(promise), scope);
    } catch (const kj::Exception& exception) {
        rethrow_kj_exception(exception);
    }
}

}  // namespace kavel::network
