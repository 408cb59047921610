#include "capnp/client/src/wait.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace kavel::network {

namespace {

// The wait scopes of the connections opened on this thread (one entry per connection; all
// connections of a thread share one scope). A scope is usable only on the thread that made it.
thread_local std::vector<const kj::WaitScope*> owned_scopes;

constexpr std::string_view std_exception_prefix = "remote exception: std::exception: ";

}  // namespace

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
    if (std::find(owned_scopes.begin(), owned_scopes.end(), &scope) == owned_scopes.end()) {
        throw std::runtime_error(wrong_thread_message);
    }
}

OwnedWaitScope::OwnedWaitScope(kj::WaitScope& scope) : scope_(&scope)
{
    owned_scopes.push_back(scope_);
}

OwnedWaitScope::~OwnedWaitScope()
{
    const auto found = std::find(owned_scopes.begin(), owned_scopes.end(), scope_);
    if (found != owned_scopes.end()) {
        owned_scopes.erase(found);
    }
}

}  // namespace kavel::network
