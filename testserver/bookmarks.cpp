// Bookmarks: one list per server, shared by every connection, seeded from the synthetic trace.
//
// Conventions (tests rely on these):
// - `add` gives the next id after the highest ever given (the trace's bookmarks hold 0 and 1);
// - `edit` grants a lock per bookmark; while an Edit capability lives, `edit` answers
//   alreadyLocked to every connection; its release frees the lock and is notified
//   (bookmarkLockReleased) even when the bookmark was deleted meanwhile;
// - an edit through the lock of a bookmark that no longer exists answers alreadyDeleted;
// - every change is notified to every subscriber, the changing connection's included.
#include "testserver/services.hpp"
#include "testserver/shared_state.hpp"
#include "testserver/text.hpp"

namespace kavel::testserver {

namespace {

using Bookmarks = gen::Bookmarks;

// Store accessor handed to release_lock and subscription, so they reach the per-server store
// through a ServerState.
BookmarkStore& bookmark_store(ServerState& state) { return state.bookmarks; }

// Holds one bookmark's edit lock. The destructor releases the lock, so the lock is freed when the
// client drops the capability.
class EditImpl final : public Served<Bookmarks::Edit> {
public:
    EditImpl(ContextPtr connection, std::uint64_t id) : Served(std::move(connection)), id_(id) {}

    ~EditImpl()
    {
        // Receives the same id that was locked, whether or not the bookmark still exists in the
        // store.
        release_lock(connection(), bookmark_store, id_,
                     [](auto& subscriber) { return subscriber.bookmarkLockReleasedRequest(); });
    }

    kj::Promise<void> editDescription(EditDescriptionContext call) override
    {
        BookmarkStore& store = connection().state().bookmarks;
        // The id is looked up again on every call, because deleteBookmark, even through this same
        // capability, may have erased it. In that case alreadyDeleted is answered and no one is
        // notified.
        const auto found = store.bookmarks.find(id_);
        if (found == store.bookmarks.end()) {
            call.getResults().initResult().setAlreadyDeleted();
            return kj::READY_NOW;
        }
        const auto description = call.getParams().getDescription();
        // The store is updated before the notification is built, so the stored text already holds
        // the new description when subscribers are told.
        found->second.description = string_of(description);
        store.subscribers.notify([](auto& subscriber) { return subscriber.descriptionEditedRequest(); },
                                 [&](auto& request) {
                                     request.setId(id_);
                                     request.setNewDescription(description);
                                 });
        call.getResults().initResult().setOk();
        return kj::READY_NOW;
    }

    kj::Promise<void> deleteBookmark(DeleteBookmarkContext call) override
    {
        BookmarkStore& store = connection().state().bookmarks;
        // erase returning 0 means the id is gone. For example, a second deleteBookmark through the
        // same capability answers alreadyDeleted and sends no second notification.
        if (store.bookmarks.erase(id_) == 0) {
            call.getResults().initResult().setAlreadyDeleted();
            return kj::READY_NOW;
        }
        store.subscribers.notify([](auto& subscriber) { return subscriber.bookmarkDeletedRequest(); },
                                 [this](auto& request) { request.setId(id_); });
        call.getResults().initResult().setOk();
        return kj::READY_NOW;
    }

protected:
    void describe(RecordedCall& call, capnp::AnyPointer::Reader) override
    {
        // Recorded calls on this object name it by its id, for example "bookmark 3".
        call.object = "bookmark " + std::to_string(id_);
    }

private:
    const std::uint64_t id_;
};

// Used by the add, bookmark and bookmarks replies and by the bookmarkAdded notification, so all of
// them carry the same three fields.
void set_bookmark(Bookmarks::Bookmark::Builder wire, std::uint64_t id, const BookmarkStore::Entry& entry)
{
    wire.setId(id);
    wire.setTrId(entry.transition);
    wire.setDescription(text_of(entry.description));
}

class BookmarksImpl final : public Served<Bookmarks> {
public:
    using Served::Served;

    kj::Promise<void> add(AddContext call) override
    {
        BookmarkStore& store = connection().state().bookmarks;
        const auto params = call.getParams();
        // next_id only grows, so a deleted id is never reused. If next_id is 2 and bookmark 1 was
        // deleted, the next add still gets 2.
        const std::uint64_t id = store.next_id++;
        // entry refers into the map. std::map never moves its elements, so the reference stays
        // valid while the reply and the notification are filled.
        const BookmarkStore::Entry& entry =
            store.bookmarks[id] = {params.getTrId(), string_of(params.getDescription())};
        set_bookmark(call.getResults().initBookmark(), id, entry);
        store.subscribers.notify([](auto& subscriber) { return subscriber.bookmarkAddedRequest(); },
                                 [&](auto& request) { set_bookmark(request.initBookmark(), id, entry); });
        return kj::READY_NOW;
    }

    kj::Promise<void> bookmark(BookmarkContext call) override
    {
        const BookmarkStore& store = connection().state().bookmarks;
        const std::uint64_t id = call.getParams().getId();
        const auto found = store.bookmarks.find(id);
        // An unknown id leaves the bookmark result unset; the call itself still succeeds.
        if (found != store.bookmarks.end()) {
            set_bookmark(call.getResults().initBookmark(), id, found->second);
        }
        return kj::READY_NOW;
    }

    kj::Promise<void> bookmarks(BookmarksContext call) override
    {
        const BookmarkStore& store = connection().state().bookmarks;
        // The list is sized from the map first. std::map iterates in key order, so the bookmarks
        // come out sorted by id.
        auto list = call.getResults().initBookmarks(static_cast<unsigned>(store.bookmarks.size()));
        unsigned index = 0;
        for (const auto& [id, entry] : store.bookmarks) {
            set_bookmark(list[index++], id, entry);
        }
        return kj::READY_NOW;
    }

    kj::Promise<void> count(CountContext call) override
    {
        call.getResults().setCount(connection().state().bookmarks.bookmarks.size());
        return kj::READY_NOW;
    }

    kj::Promise<void> edit(EditContext call) override
    {
        BookmarkStore& store = connection().state().bookmarks;
        const std::uint64_t id = call.getParams().getId();
        // The EditImpl is built inside the lambda, so it is created only if answer_edit calls it.
        // The existence flag is computed from the store here.
        answer_edit(store, store.bookmarks.count(id) != 0, id, call.getResults().initEditResult(),
                    [&] { return kj::heap<EditImpl>(connection_ptr(), id); });
        return kj::READY_NOW;
    }

    kj::Promise<void> subscribe(SubscribeContext call) override
    {
        // The subscriber capability comes from the caller; the store accessor lets the
        // subscription reach the shared subscriber list.
        call.getResults().setSubscription(subscription<Bookmarks::Subscription>(
            connection_ptr(), bookmark_store, call.getParams().getSubscriber()));
        return kj::READY_NOW;
    }
};

}  // namespace

gen::Bookmarks::Client serve_bookmarks(const ContextPtr& connection)
{
    return kj::heap<BookmarksImpl>(connection);
}

}  // namespace kavel::testserver
