#include "capnp/client/src/wait.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace kavel::network {

namespace {

// The wait scopes of the connections opened on this thread, each with the number of
// connections using it (all connections of a thread share one scope). A scope is usable only
// on the thread that made it. Plain data, so that it needs no destructor at thread exit.
struct OwnedScope {
    const kj::WaitScope* scope;
    std::size_t connections;
};
thread_local std::array<OwnedScope, 4> owned_scopes = {};

OwnedScope* find_owned(const kj::WaitScope* scope)
{
    for (OwnedScope& owned : owned_scopes) {
        if (owned.connections != 0 && owned.scope == scope) {
            return &owned;
        }
    }
    return nullptr;
}

constexpr std::string_view std_exception_prefix = "remote exception: std::exception: ";

}  // namespace

ThreadSerial this_thread_serial() noexcept
{
    static std::atomic<ThreadSerial> next{1};
    thread_local const ThreadSerial serial = next.fetch_add(1, std::memory_order_relaxed);
    return serial;
}

const char* const wrong_thread_message =
    "Attempt to use the connection from a thread other than the one that opened it";

void rethrow_kj_exception(const kj::Exception& exception)
{
    const kj::StringPtr description = exception.getDescription();
    std::string message(description.begin(), description.size());
    if (exception.getType() == kj::Exception::Type::DISCONNECTED) {
        throw ConnectionError(message);
    }
    if (std::string_view(message).substr(0, std_exception_prefix.size()) ==
        std_exception_prefix) {
        message.erase(0, std_exception_prefix.size());
    }
    throw std::runtime_error(message);
}

void require_owner_thread(const kj::WaitScope& scope)
{
    if (find_owned(&scope) == nullptr) {
        throw std::runtime_error(wrong_thread_message);
    }
}

OwnedWaitScope::OwnedWaitScope(kj::WaitScope& scope) : scope_(&scope)
{
    if (OwnedScope* owned = find_owned(scope_)) {
        ++owned->connections;
        return;
    }
    for (OwnedScope& free : owned_scopes) {
        if (free.connections == 0) {
            free = {scope_, 1};
            return;
        }
    }
    // One thread has one event loop, hence one scope; a few more only if someone runs loops
    // of their own.
    throw std::runtime_error("Too many event loops on one thread");
}

OwnedWaitScope::~OwnedWaitScope()
{
    if (OwnedScope* owned = find_owned(scope_)) {
        --owned->connections;
    }
}

}  // namespace kavel::network
