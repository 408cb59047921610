// How the client waits for answers, and how a failure becomes an exception.
//
// Two kinds of wait serve every remote call:
// - wait<Results> (the wait helper) translates a failure with rethrow_kj_exception: a lost
//   connection becomes ConnectionError, any other failure std::runtime_error;
// - wait_direct passes the Cap'n Proto exception (kj::Exception) on unchanged.
// Which one an operation uses is fixed per operation. Both first check that the wait scope is
// the one of the calling thread: the event loop cannot turn on another thread.
//
// Cap'n Proto 0.9.2's Promise::wait takes no source location, so none is recorded.
#pragma once

#include <capnp/capability.h>
#include <kj/async.h>
#include <kj/exception.h>

#include <cstdint>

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

// Throws std::runtime_error unless `scope` belongs to a connection opened on the calling
// thread. Call it before building a request: sending from another thread is already unsafe.
void require_owner_thread(const kj::WaitScope& scope);

// Marks a wait scope as the calling thread's for as long as this object lives. Must be
// destroyed on the thread that constructed it.
class OwnedWaitScope {
public:
    explicit OwnedWaitScope(kj::WaitScope& scope);
    ~OwnedWaitScope();
    OwnedWaitScope(const OwnedWaitScope&) = delete;
    OwnedWaitScope& operator=(const OwnedWaitScope&) = delete;

private:
    const kj::WaitScope* scope_;
};

// The wait helper: waits for the answer of a sent request and returns it; a failure of the
// wait goes through rethrow_kj_exception. Building the request before and reading the answer
// after are not covered.
template <typename Results>
capnp::Response<Results> wait(kj::Promise<capnp::Response<Results>>&& promise,
                              kj::WaitScope& scope)
{
    require_owner_thread(scope);
    try {
        return promise.wait(scope);
    } catch (const kj::Exception& exception) {
        rethrow_kj_exception(exception);
    }
}

// A direct wait: the Cap'n Proto exception of a failure reaches the caller unchanged.
template <typename T>
T wait_direct(kj::Promise<T>&& promise, kj::WaitScope& scope)
{
    require_owner_thread(scope);
    return promise.wait(scope);
}

}  // namespace kavel::network
