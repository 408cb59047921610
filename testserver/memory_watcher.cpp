// Memory watchers: one list per server, shared by every connection, seeded from the synthetic
// trace (SyntheticTrace::watchers). Locks and notifications follow the bookmarks' conventions
// (bookmarks.cpp): a lock per watcher, alreadyLocked to everyone else while an Edit lives,
// alreadyDeleted for an edit of a watcher deleted meanwhile, every change to every subscriber.
#include "testserver/services.hpp"
#include "testserver/shared_state.hpp"

namespace kavel::testserver {

namespace {

using Watchers = gen::watcher::MemoryWatchers;

// Passed as a function to the shared lock and subscription helpers so they can find the watcher
// part of ServerState.
WatcherStore& watcher_store(ServerState& state) { return state.watchers; }

// A copy of `data` as the root of a message of its own.
kj::Own<capnp::MallocMessageBuilder> copy_of(Watchers::MemoryWatcherData::Reader data)
{
    // A message of its own keeps the data alive after the call's parameter message is gone.
    auto message = kj::heap<capnp::MallocMessageBuilder>();
    message->setRoot(data);
    return message;
}

// The reader stays valid only while `message` is held unchanged.
Watchers::MemoryWatcherData::Reader data_of(kj::Own<capnp::MallocMessageBuilder>& message)
{
    return message->getRoot<Watchers::MemoryWatcherData>().asReader();
}

// setData copies the stored data into the wire message, which leaves the stored copy untouched.
void set_watcher(Watchers::MemoryWatcher::Builder wire, std::uint64_t id, kj::Own<capnp::MallocMessageBuilder>& message)
{
    wire.setId(id);
    wire.setData(data_of(message));
}

class EditImpl final : public Served<Watchers::Edit> {
public:
    EditImpl(ContextPtr connection, std::uint64_t id) : Served(std::move(connection)), id_(id) {}

    // The Edit's lifetime is the lock: destroying it releases the watcher's lock, with the
    // watcherLockReleased request built by the lambda.
    ~EditImpl()
    {
        release_lock(connection(), watcher_store, id_,
                     [](auto& subscriber) { return subscriber.watcherLockReleasedRequest(); });
    }

    kj::Promise<void> editName(EditNameContext call) override
    {
        // The reader points into this call's parameters; it is used only within the change call
        // below.
        const auto name = call.getParams().getName();
        return change(call, [&](Watchers::MemoryWatcherData::Builder data) { data.setName(name); },
                      [](auto& subscriber) { return subscriber.nameEditedRequest(); },
                      [&](auto& request) { request.setNewName(name); });
    }

    kj::Promise<void> editDescription(EditDescriptionContext call) override
    {
        const auto description = call.getParams().getDescription();
        return change(call, [&](Watchers::MemoryWatcherData::Builder data) { data.setDescription(description); },
                      [](auto& subscriber) { return subscriber.descriptionEditedRequest(); },
                      [&](auto& request) { request.setNewDescription(description); });
    }

    kj::Promise<void> editMemoryRange(EditMemoryRangeContext call) override
    {
        const auto range = call.getParams().getMemoryRange();
        return change(call, [&](Watchers::MemoryWatcherData::Builder data) { data.setMemoryRange(range); },
                      [](auto& subscriber) { return subscriber.memoryRangeEditedRequest(); },
                      [&](auto& request) { request.setNewMemoryRange(range); });
    }

    kj::Promise<void> editType(EditTypeContext call) override
    {
        const auto type = call.getParams().getType();
        return change(call, [&](Watchers::MemoryWatcherData::Builder data) { data.setType(type); },
                      [](auto& subscriber) { return subscriber.typeEditedRequest(); },
                      [&](auto& request) { request.setNewType(type); });
    }

    // Replaces the whole stored message with a fresh copy rather than editing parts in place, then
    // sends subscribers the id and the complete new data.
    kj::Promise<void> editAllData(EditAllDataContext call) override
    {
        const auto data = call.getParams().getData();
        WatcherStore& store = connection().state().watchers;
        const auto found = store.watchers.find(id_);
        // If the watcher was deleted meanwhile, no change is made and no notification is sent.
        if (found == store.watchers.end()) {
            call.getResults().initResult().setAlreadyDeleted();
            return kj::READY_NOW;
        }
        found->second = copy_of(data);
        store.subscribers.notify([](auto& subscriber) { return subscriber.allDataEditedRequest(); },
                                 [&](auto& request) {
                                     request.setId(id_);
                                     request.setNewData(data);
                                 });
        call.getResults().initResult().setOk();
        return kj::READY_NOW;
    }

    kj::Promise<void> deleteWatcher(DeleteWatcherContext call) override
    {
        WatcherStore& store = connection().state().watchers;
        // erase returns 0 if the watcher is gone. For example, a second deleteWatcher on the same
        // Edit answers alreadyDeleted.
        if (store.watchers.erase(id_) == 0) {
            call.getResults().initResult().setAlreadyDeleted();
            return kj::READY_NOW;
        }
        // A deletion notification carries only the id.
        store.subscribers.notify([](auto& subscriber) { return subscriber.watcherDeletedRequest(); },
                                 [this](auto& request) { request.setId(id_); });
        call.getResults().initResult().setOk();
        return kj::READY_NOW;
    }

protected:
    void describe(RecordedCall& call, capnp::AnyPointer::Reader) override
    {
        call.object = "watcher " + std::to_string(id_);
    }

private:
    // Changes one part of the watcher's data with `edit`, then notifies the subscribers with
    // the request that `make` gives, `fill` filled and the watcher's id set.
    template <typename Call, typename EditData, typename Make, typename Fill>
    kj::Promise<void> change(Call& call, EditData&& edit, Make&& make, Fill&& fill)
    {
        WatcherStore& store = connection().state().watchers;
        const auto found = store.watchers.find(id_);
        if (found == store.watchers.end()) {
            call.getResults().initResult().setAlreadyDeleted();
            return kj::READY_NOW;
        }
        // Edits the stored message's root in place; the reply and notification then read from it.
        edit(found->second->template getRoot<Watchers::MemoryWatcherData>());
        // Copied whole: a part replaced in place leaves its old bytes behind.
        found->second = copy_of(data_of(found->second));
        // The id is set before `fill`, so every notification from this helper names its watcher.
        store.subscribers.notify(make, [&](auto& request) {
            request.setId(id_);
            fill(request);
        });
        call.getResults().initResult().setOk();
        return kj::READY_NOW;
    }

    const std::uint64_t id_;
};

class MemoryWatchersImpl final : public Served<Watchers> {
public:
    using Served::Served;

    kj::Promise<void> add(AddContext call) override
    {
        WatcherStore& store = connection().state().watchers;
        // In this file next_id only grows, so an id is not handed out again after its watcher is
        // deleted.
        const std::uint64_t id = store.next_id++;
        // Stored first, so the reply and the watcherAdded notification both copy from the stored
        // message.
        auto& message = store.watchers[id] = copy_of(call.getParams().getData());
        set_watcher(call.getResults().initWatcher(), id, message);
        store.subscribers.notify([](auto& subscriber) { return subscriber.watcherAddedRequest(); },
                                 [&](auto& request) { set_watcher(request.initWatcher(), id, message); });
        return kj::READY_NOW;
    }

    kj::Promise<void> watcher(WatcherContext call) override
    {
        WatcherStore& store = connection().state().watchers;
        const std::uint64_t id = call.getParams().getId();
        const auto found = store.watchers.find(id);
        // An unknown id leaves the result's watcher unset instead of failing the call.
        if (found != store.watchers.end()) {
            set_watcher(call.getResults().initWatcher(), id, found->second);
        }
        return kj::READY_NOW;
    }

    kj::Promise<void> watchers(WatchersContext call) override
    {
        WatcherStore& store = connection().state().watchers;
        // The list is sized from the store, and the loop fills each slot in the map's iteration
        // order.
        auto list = call.getResults().initWatchers(static_cast<unsigned>(store.watchers.size()));
        unsigned index = 0;
        for (auto& [id, message] : store.watchers) {
            set_watcher(list[index++], id, message);
        }
        return kj::READY_NOW;
    }

    kj::Promise<void> count(CountContext call) override
    {
        call.getResults().setCount(connection().state().watchers.watchers.size());
        return kj::READY_NOW;
    }

    kj::Promise<void> edit(EditContext call) override
    {
        WatcherStore& store = connection().state().watchers;
        const std::uint64_t id = call.getParams().getId();
        // A factory is passed instead of an EditImpl, so one is built only if answer_edit calls
        // it.
        answer_edit(store, store.watchers.count(id) != 0, id, call.getResults().initEditResult(),
                    [&] { return kj::heap<EditImpl>(connection_ptr(), id); });
        return kj::READY_NOW;
    }

    kj::Promise<void> subscribe(SubscribeContext call) override
    {
        // The subscription is tied to this connection and to the server-wide watcher store.
        call.getResults().setSubscription(subscription<Watchers::Subscription>(
            connection_ptr(), watcher_store, call.getParams().getSubscriber()));
        return kj::READY_NOW;
    }
};

}  // namespace

// Each call makes a new MemoryWatchersImpl, but the watchers themselves live in the connection's
// ServerState.
gen::watcher::MemoryWatchers::Client serve_memory_watchers(const ContextPtr& connection)
{
    return kj::heap<MemoryWatchersImpl>(connection);
}

}  // namespace kavel::testserver
