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

#include <cxxabi.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "capnp/client/src/client.hpp"

namespace kavel::network {

// Throws ConnectionError (type DISCONNECTED, whole description) or std::runtime_error (any
// other type; a leading "remote exception: std::exception: " is removed).
[[noreturn]] void rethrow_kj_exception(const kj::Exception& exception);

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

// Throws std::runtime_error(off_owner_thread_message) unless `scope` belongs to the calling
// thread. Call it before building a request: sending from another thread is already unsafe.
void require_owner_thread(const WaitScope& scope);

// In a child process made by fork(), on the forking thread, from the fork handler: gives the
// thread a new serial, and marks every serial given before as a thread of the parent.
void renew_thread_serial_in_forked_child() noexcept;

// Destroys, on the calling thread, what other threads dropped of this thread's connections and
// of what they handed out (dropped_objects.hpp). Called where no KJ event callback can be
// running: right after a wait (see TurningLoop).
void release_dropped_connections() noexcept;

// Counts one wait or poll of the calling thread's event loop as running, while it lives or until
// end(). Code run meanwhile runs inside one of the loop's event callbacks, where KJ refuses
// another wait or poll and a connection cannot be destroyed (its queued writes unwind on the
// loop, see ~CapnpClientImpl).
class TurningLoop {
public:
    TurningLoop() noexcept;
    ~TurningLoop() { end(); }
    TurningLoop(const TurningLoop&) = delete;
    TurningLoop& operator=(const TurningLoop&) = delete;

    // Stops counting; when it was the outermost, destroys what other threads let go of
    // meanwhile (release_dropped_connections).
    void end() noexcept;

private:
    bool ended_ = false;
};

// Runs `turn`, a wait or poll of the calling thread's loop, counted as such (TurningLoop), and,
// however it ends (an answer, a failure, a lost connection, an interruption), destroys what other
// threads let go of meanwhile. Not while its exception unwinds the stack: KJ, meeting a failure
// there, writes it to the standard error stream rather than throwing it.
template <typename Turn>
auto turning_loop(Turn&& turn) -> decltype(turn())
{
    TurningLoop turning;
    try {
        if constexpr (std::is_void_v<decltype(turn())>) {
            turn();
            turning.end();
        } else {
            auto result = turn();
            turning.end();
            return result;
        }
    } catch (...) {
        turning.end();
        throw;
    }
}

// True inside an event callback of the calling thread's loop: a TurningLoop is alive.
bool inside_event_callback() noexcept;

// Rethrows the exception being handled, the failure of a wait of `scope`; but for a wait that
// went on in a child process made by fork() (a fork() from a callback that the wait ran), which
// fails there, on a loop made the child's own with dead ends in place of the parent's sockets, or
// cut (loop_descriptors.hpp): that one throws std::runtime_error forked_child_message.
[[noreturn]] void rethrow_failure_of_wait(const WaitScope& scope);

// turning_loop for a wait of `scope`, its failure passed through rethrow_failure_of_wait.
template <typename Turn>
auto turning_loop_of(const WaitScope& scope, Turn&& turn) -> decltype(turn())
{
    try {
        return turning_loop(std::forward<Turn>(turn));
    } catch (abi::__forced_unwind&) {
        // A thread ended by the interpreter's exit (pthread_exit) unwinds as it came.
        throw;
    } catch (...) {
        rethrow_failure_of_wait(scope);
    }
}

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

// The hook of an answer or an unsent request handed out, wrapped so that it keeps `loop` and, let
// go of on another thread, goes back to the loop's thread (client.cpp).
kj::Own<capnp::ResponseHook> bound_to_thread(kj::Own<capnp::ResponseHook> hook, std::shared_ptr<ThreadLoop> loop);
kj::Own<capnp::RequestHook> bound_to_thread(kj::Own<capnp::RequestHook> hook, std::shared_ptr<ThreadLoop> loop);

// An answer or an unsent request that the caller may keep past the close of its connection, and
// let go of on any thread. Either holds parts of the connection that need the thread's event
// loop until they go, and the loop would go with the last connection of the thread: destroying
// it with their events still in its queue aborts the process. So each keeps the loop
// (`scope.thread_loop`) for as long as it lives, and what it holds is destroyed on the loop's
// thread (bound_to_thread). Anything else passes unchanged.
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
    return capnp::Response<Results>(reader, bound_to_thread(capnp::ResponseHook::from(kj::mv(answer)), scope.thread_loop));
}

template <typename Params, typename Results>
capnp::Request<Params, Results> keeping_thread_loop(capnp::Request<Params, Results>&& request, const WaitScope& scope)
{
    if (!scope.thread_loop) {
        return kj::mv(request);
    }
    const typename Params::Builder builder = request;
    return capnp::Request<Params, Results>(builder, bound_to_thread(capnp::RequestHook::from(kj::mv(request)), scope.thread_loop));
}

// A direct wait: the Cap'n Proto exception of a failure reaches the caller unchanged. An answer
// keeps the thread's loop (keeping_thread_loop).
template <typename T>
T wait_direct(kj::Promise<T>&& promise, WaitScope& scope)
{
    const WaitInProgress counted(scope);
    if (!scope.interrupt_check) {
        T answer = turning_loop_of(scope, [&] { return promise.wait(scope.loop); });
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

// The answer of a sent request, kept across calls. A wait for it that the interrupt check cuts
// short leaves the request in flight and its answer kept, for a later wait to take. For the
// requests whose answer moves a cursor on the server (an iterator's page, a query's accesses, a
// search's advance): a call interrupted after the server answered loses nothing, its successor
// takes the answer.
//
// Holds KJ objects: used, and destroyed while something is kept, only on the connection's thread
// while its event loop lives (a handle drops it when the connection releases its capabilities).
template <typename T>
class KeptAnswer {
public:
    // Keeps the answer of `promise`, a request just sent; an answer kept before is dropped.
    void keep(kj::Promise<T>&& promise)
    {
        auto state = std::make_shared<State>();
        State* settled = state.get();
        // Settles the state whatever comes, so that the fork never fails; the fork runs when the
        // answer arrives, during whatever wait of the thread turns the loop then.
        state->arrived = promise
                             .then([settled](T&& value) { settled->value = kj::mv(value); },
                                   [settled](kj::Exception&& failure) { settled->failure = kj::mv(failure); })
                             .fork();
        drop();
        state_ = std::move(state);
    }

    // True from keep() until the answer is taken or dropped.
    bool kept() const noexcept { return state_ != nullptr && !state_->taken; }

    // Forgets the answer; a request still in flight is cancelled on the client.
    void drop() noexcept
    {
        try {
            state_.reset();
        } catch (...) {
        }
    }

    // Waits, as wait_direct does (thread check, interrupt check), until the kept answer has
    // arrived or `also` has resolved, and returns the answer, which is no longer kept; a failure
    // of the request is thrown as its kj::Exception and is no longer kept either. Nothing when
    // `also` came first, or another take (from code that this wait ran) took the answer
    // meanwhile: the answer stays kept in the first case. What the interrupt check throws passes
    // on, the answer still kept. Reads nothing of *this after the wait: its owner may be gone.
    kj::Maybe<T> take(WaitScope& scope, kj::Promise<void> also = kj::NEVER_DONE)
    {
        if (!kept()) {
            throw std::logic_error("No answer is kept");
        }
        const std::shared_ptr<State> state = state_;
        {
            const WaitInProgress counted(scope);
            kj::Promise<void> either = state->arrived.addBranch().exclusiveJoin(kj::mv(also));
            if (scope.interrupt_check) {
                wait_interruptibly(kj::mv(either), scope);
            } else {
                turning_loop_of(scope, [&] { either.wait(scope.loop); });
            }
        }
        // The answer of a wait that went on in a forked child (see rethrow_failure_of_wait) is
        // the parent's.
        require_owner_thread(scope);
        if (state->taken || (state->value == nullptr && state->failure == nullptr)) {
            return nullptr;
        }
        state->taken = true;
        KJ_IF_MAYBE (failure, state->failure) {
            kj::throwFatalException(kj::mv(*failure));
        }
        return kj::mv(state->value);
    }

private:
    struct State {
        kj::Maybe<T> value;
        kj::Maybe<kj::Exception> failure;
        bool taken = false;
        // Last, so destroyed first: its continuations point at the fields above.
        kj::ForkedPromise<void> arrived = nullptr;
    };

    // Shared with a take() in progress, which keeps it past the end of *this.
    std::shared_ptr<State> state_;
};

}  // namespace kavel::network
