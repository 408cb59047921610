// What every connection of one server shares: the bookmarks and the memory watchers with their
// edit locks, the sessions, and the subscribers of all three. Made from the synthetic trace when
// the server starts; lives on the server's thread (nothing here is locked) and goes before its
// event loop. Served objects reach it through ConnectionContext::state().
//
// Each store keeps its subscribers until their Subscription is released; a change is sent to
// every one of them without waiting for the answers (a subscriber that fails a notification
// keeps its subscription).
#pragma once

#include <capnp/any.h>
#include <capnp/message.h>
#include <kj/async.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bookmark.capnp.h"
#include "memory_watcher.capnp.h"
#include "session.capnp.h"

#include "testserver/control.hpp"
#include "testserver/served.hpp"
#include "testserver/trace_data.hpp"

namespace kavel::testserver {

namespace gen = kavel::network::gen;

// The subscribers of one store (Subscriber: a generated Subscriber interface).
template <typename Subscriber>
class Subscribers {
public:
    explicit Subscribers(kj::TaskSet& tasks) : tasks_(tasks) {}

    // Adds a subscriber; the token removes it.
    std::uint64_t add(typename Subscriber::Client client)
    {
        clients_.emplace(next_token_, Held{kj::mv(client)});
        return next_token_++;
    }
    void remove(std::uint64_t token) { clients_.erase(token); }
    std::size_t size() const { return clients_.size(); }

    // Sends to every subscriber the request that `fill` fills: `make(client)` gives the
    // request, `fill(request)` its parameters.
    template <typename Make, typename Fill>
    std::size_t notify(Make&& make, Fill&& fill)
    {
        for (auto& entry : clients_) {
            auto request = make(entry.second.client);
            fill(request);
            tasks_.add(request.send().ignoreResult());
        }
        return clients_.size();
    }

    // Sends the method with this ordinal and these parameters (a message root), whatever they
    // hold; for Control::push.
    std::size_t push(std::uint16_t method, capnp::AnyPointer::Reader params)
    {
        const std::uint64_t interface = capnp::typeId<Subscriber>();
        for (auto& entry : clients_) {
            auto request = entry.second.client.typelessRequest(interface, method, nullptr);
            request.set(params);
            tasks_.add(request.send().ignoreResult());
        }
        return clients_.size();
    }

private:
    // Moved, never copied: a client's copy constructor takes a non-const reference, which a
    // map's pair of it does not compile with under clang.
    struct Held {
        typename Subscriber::Client client;
        explicit Held(typename Subscriber::Client held) : client(kj::mv(held)) {}
        Held(Held&&) = default;
        Held(const Held&) = delete;
    };

    kj::TaskSet& tasks_;
    std::map<std::uint64_t, Held> clients_;
    std::uint64_t next_token_ = 0;
};

struct BookmarkStore {
    struct Entry {
        std::uint64_t transition;
        std::string description;
    };

    explicit BookmarkStore(kj::TaskSet& tasks) : subscribers(tasks) {}

    std::map<std::uint64_t, Entry> bookmarks;
    std::uint64_t next_id = 0;
    std::set<std::uint64_t> locked;
    Subscribers<gen::Bookmarks::Subscriber> subscribers;
};

struct WatcherStore {
    explicit WatcherStore(kj::TaskSet& tasks) : subscribers(tasks) {}

    // Each watcher's data, the root of its own message.
    std::map<std::uint64_t, kj::Own<capnp::MallocMessageBuilder>> watchers;
    std::uint64_t next_id = 0;
    std::set<std::uint64_t> locked;
    Subscribers<gen::watcher::MemoryWatchers::Subscriber> subscribers;
};

// Sessions are known by name from their first subscription or ping on, and stay known.
struct SessionRegistry {
    explicit SessionRegistry(kj::TaskSet& tasks) : tasks(tasks) {}

    Subscribers<gen::Sessions::Subscriber>& session(const std::string& name)
    {
        return sessions.try_emplace(name, tasks).first->second;
    }

    kj::TaskSet& tasks;
    std::map<std::string, Subscribers<gen::Sessions::Subscriber>> sessions;
};

class ServerState final : private kj::TaskSet::ErrorHandler {
public:
    explicit ServerState(const SyntheticTrace& trace);

    // Sends `notification` to the subscribers it names (those of its session for a session
    // notification); returns how many. Throws std::invalid_argument for an interface or method
    // that is no subscriber's, or parameters that are no message.
    std::size_t push(const Notification& notification);

    // The notifications in flight. First: the stores' subscribers send through it.
    kj::TaskSet tasks{*this};
    BookmarkStore bookmarks{tasks};
    WatcherStore watchers{tasks};
    SessionRegistry sessions{tasks};

private:
    // A subscriber that fails a notification is no concern of the server.
    void taskFailed(kj::Exception&&) override {}
};

// A Subscription (or an edit lock) of a store: `end` runs when the client releases it, while
// the server runs.
template <typename Interface>
class Releasing final : public Served<Interface> {
public:
    Releasing(ContextPtr connection, std::function<void(ServerState&)> end)
        : Served<Interface>(std::move(connection)), end_(std::move(end))
    {
    }
    ~Releasing()
    {
        if (const auto state = this->connection().state_if_running()) {
            try {
                end_(*state);
            } catch (...) {
                // A notification that cannot be sent is no concern of the releasing client.
            }
        }
    }

private:
    std::function<void(ServerState&)> end_;
};

// What the bookmark and memory-watcher services share: the store of each is picked from the
// server's state by `select` (a function of ServerState& giving the store).

// Answers `edit` (`result`: the EditResult builder): the store's lock of `id` as the Edit that
// `make()` makes, or why not.
template <typename Store, typename EditResult, typename Make>
void answer_edit(Store& store, bool exists, std::uint64_t id, EditResult result, Make&& make)
{
    if (!exists) {
        result.initErr().setDoesNotExist();
    } else if (!store.locked.insert(id).second) {
        result.initErr().setAlreadyLocked();
    } else {
        result.setOk(make());
    }
}

// Adds `subscriber` to the store's subscribers; the Subscription that removes it.
template <typename Subscription, typename Select, typename Client>
kj::Own<Releasing<Subscription>> subscription(const ContextPtr& connection, Select select, Client subscriber)
{
    const std::uint64_t token = select(connection->state()).subscribers.add(kj::mv(subscriber));
    return kj::heap<Releasing<Subscription>>(connection,
                                             [select, token](ServerState& state) { select(state).subscribers.remove(token); });
}

// Gives the lock of `id` back to the store and tells its subscribers with the request that
// `make(subscriber)` makes (its `id` set here); nothing once the server has stopped.
template <typename Select, typename Make>
void release_lock(const ConnectionContext& connection, Select select, std::uint64_t id, Make&& make) noexcept
{
    const auto state = connection.state_if_running();
    if (!state) {
        return;
    }
    try {
        auto& store = select(*state);
        store.locked.erase(id);
        store.subscribers.notify(make, [id](auto& request) { request.setId(id); });
    } catch (...) {
        // A notification that cannot be sent is no concern of the releasing client.
    }
}

// Fills a watcher's data from the synthetic trace's description of it.
void fill_watcher(gen::watcher::MemoryWatchers::MemoryWatcherData::Builder data, const SyntheticWatcher& watcher);

}  // namespace kavel::testserver
