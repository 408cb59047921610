/*
 * Builds the server-wide state from the synthetic trace and routes notifications pushed from
 * outside to subscribers. The constructor copies each synthetic bookmark and watcher into its
 * store, each watcher as a message of its own. push picks the subscribers by interface name, finds
 * the method's ordinal by name in the schema, and sends the raw parameter bytes as a message read
 * from a word-aligned copy.
 */
#include "testserver/shared_state.hpp"

#include <capnp/schema.h>
#include <capnp/serialize.h>

#include <cstring>
#include <stdexcept>

namespace kavel::testserver {

void fill_watcher(gen::watcher::MemoryWatchers::MemoryWatcherData::Builder data, const SyntheticWatcher& watcher)
{
    data.setName(watcher.name);
    data.setDescription(watcher.description);
    auto range = data.initMemoryRange();
    range.initAddress().initVirtual().setLinear(watcher.address);
    // The trace gives the size in bytes and the range wants bits: a size of 16 becomes 128.
    range.setSizeInBits(watcher.size * 8);
    auto type = data.initType();
    using Type = gen::watcher::MemoryWatchers::Type;
    // Only unsigned_hex shows as a hex unsigned; every other Shown value shows as a UTF-8 string.
    if (watcher.shown == SyntheticWatcher::Shown::unsigned_hex) {
        type.initUint().setBase(Type::Base::HEX);
    } else {
        type.initString().setEncoding(Type::Encoding::UTF8);
    }
}

ServerState::ServerState(const SyntheticTrace& trace)
{
    for (const SyntheticBookmark& bookmark : trace.bookmarks) {
        bookmarks.bookmarks[bookmark.id] = {bookmark.transition, bookmark.description};
        // Keeps next_id one past the highest id seen: ids 3 and 7 leave it at 8, so ids handed out
        // later never reuse a synthetic one.
        bookmarks.next_id = std::max(bookmarks.next_id, bookmark.id + 1);
    }
    for (const SyntheticWatcher& watcher : trace.watchers) {
        auto message = kj::heap<capnp::MallocMessageBuilder>();
        fill_watcher(message->initRoot<gen::watcher::MemoryWatchers::MemoryWatcherData>(), watcher);
        watchers.watchers[watcher.id] = kj::mv(message);
        watchers.next_id = std::max(watchers.next_id, watcher.id + 1);
    }
}

namespace {

template <typename Subscriber>
std::uint16_t ordinal_of(const std::string& method)
{
    KJ_IF_MAYBE (found, capnp::Schema::from<Subscriber>().findMethodByName(method)) {
        return found->getOrdinal();
    }
    throw std::invalid_argument("No method " + method + " of " +
                                capnp::Schema::from<Subscriber>().getShortDisplayName().cStr());
}

// Sends the notification's method with its parameters to `subscribers`.
template <typename Subscriber>
std::size_t push_to(Subscribers<Subscriber>& subscribers, const Notification& notification)
{
    const std::uint16_t method = ordinal_of<Subscriber>(notification.method);
    if (notification.params.empty()) {
        // Without parameters the request goes out with nothing set in it.
        return subscribers.push(method, capnp::AnyPointer::Reader());
    }
    // Rounds up to whole words so the reader gets aligned memory: 13 bytes take 2 eight-byte
    // words, with the tail zeroed by the memset.
    auto words = kj::heapArray<capnp::word>((notification.params.size() + sizeof(capnp::word) - 1) / sizeof(capnp::word));
    std::memset(words.begin(), 0, words.asBytes().size());
    std::memcpy(words.begin(), notification.params.data(), notification.params.size());
    try {
        capnp::FlatArrayMessageReader message(words);
        return subscribers.push(method, message.getRoot<capnp::AnyPointer>());
    } catch (const kj::Exception& exception) {
        // Turns a read failure into the std::invalid_argument that push promises for parameters
        // that are no message.
        throw std::invalid_argument(std::string("Malformed parameters: ") + exception.getDescription().cStr());
    }
}

}  // namespace

std::size_t ServerState::push(const Notification& notification)
{
    if (notification.interface == "Sessions.Subscriber") {
        const auto session = sessions.sessions.find(notification.session);
        if (session == sessions.sessions.end()) {
            // Checks the method name even when nobody listens, so a misspelled method still throws
            // instead of answering 0.
            ordinal_of<gen::Sessions::Subscriber>(notification.method);
            return 0;
        }
        return push_to(session->second, notification);
    }
    if (notification.interface == "Bookmarks.Subscriber") {
        return push_to(bookmarks.subscribers, notification);
    }
    if (notification.interface == "MemoryWatchers.Subscriber") {
        return push_to(watchers.subscribers, notification);
    }
    throw std::invalid_argument("No subscriber interface " + notification.interface);
}

}  // namespace kavel::testserver
