// The callbacks of push notifications (CapnpClient::enable_push, subscribe). Every callback runs
// on the push thread, one at a time, while the caller's thread goes on; a callback must not use
// the connection that started the push thread (its event loop belongs to the caller's thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "capnp/client/src/client.hpp"
#include "capnp/client/src/memory_watcher.hpp"
#include "extracted/address.hpp"

namespace kavel::network {

// The changes of the server's bookmarks. A member that holds no function fails the server's
// call with std::bad_function_call; the subscription stays.
struct BookmarkCallbacks {
    std::function<void(const Bookmark& bookmark)> bookmark_added;
    std::function<void(std::uint64_t id, const std::string& new_description)> description_edited;
    std::function<void(std::uint64_t id)> bookmark_deleted;
    std::function<void(std::uint64_t id)> bookmark_lock_released;
};

// What CapnpClient::enable_push runs for the changes of bookmarks and memory watchers.
struct NetworkPushCallbacks {
    BookmarkCallbacks bookmark_callbacks;
    watcher::impl::MemoryWatcherCallbacks memory_watcher_callbacks;
};

// The publications of the session subscribed to. A member that holds no function ignores them,
// and so does on_publish_address a physical address.
struct SessionCallbacks {
    std::function<void(std::uint64_t transition)> on_publish_transition;
    // `address_name` is valid only during the call.
    std::function<void(const extracted::VirtualAddress& address, std::uint64_t size, const char* address_name)>
        on_publish_address;
};

// A session subscription handed to the push thread.
struct SessionSubscription {
    std::string session_name;
    SessionCallbacks callbacks;
};

}  // namespace kavel::network
