// Memory watchers: named records of the server that designate a range of memory and the type
// of its contents, with edit locks and change notifications.
//
// Nothing is converted: the operations hand out the generated answers, and the caller fills the
// generated request builders of the structured edits. So this header exposes the generated
// types of memory_watcher.capnp.
#pragma once

#include <capnp/capability.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "memory_watcher.capnp.h"

#include "capnp/client/src/lock_handle.hpp"
#include "capnp/client/src/service_handle.hpp"

namespace kavel::network::watcher {

namespace wire = gen::watcher;

// The implementations of the handles (memory_watcher_impl.hpp).
class MemoryWatchersImpl;
class EditImpl;

// Holds the server's edit lock of one watcher (see LockHandle: the lock is given back at once
// when the handle lets it go), or nothing. Every operation sends one request and waits for it
// directly: failures reach the caller as the Cap'n Proto exception. On an empty handle each
// throws std::runtime_error "The memory watcher edit client isn't ready." before anything is
// sent; once its connection is closed, "Attempt to call service on disconnected client".
// The answer of an edit (`ok`, or `alreadyDeleted` for a watcher deleted meanwhile) is not read.
class Edit : public LockHandle<EditImpl> {
public:
    using LockHandle::LockHandle;

    using MemoryRangeRequest =
        capnp::Request<wire::MemoryWatchers::Edit::EditMemoryRangeParams, wire::MemoryWatchers::Edit::EditMemoryRangeResults>;
    using TypeRequest = capnp::Request<wire::MemoryWatchers::Edit::EditTypeParams, wire::MemoryWatchers::Edit::EditTypeResults>;
    using AllDataRequest =
        capnp::Request<wire::MemoryWatchers::Edit::EditAllDataParams, wire::MemoryWatchers::Edit::EditAllDataResults>;

    // Text that is not UTF-8 is refused before sending: std::invalid_argument "A memory watcher
    // name must be valid UTF-8" (or "description").
    void edit_name(std::string_view name);
    void edit_description(std::string_view description);

    // Empty requests for the caller to fill (`memoryRange`, `type`, `data`), then to pass to
    // the operation of the same name; nothing is sent until then.
    MemoryRangeRequest edit_memory_range_request() const;
    TypeRequest edit_type_request() const;
    AllDataRequest edit_all_request() const;
    void edit_memory_range(MemoryRangeRequest request);
    void edit_type(TypeRequest request);
    void edit_all(AllDataRequest request);

    // Deletes the watcher. The handle keeps the lock until it goes.
    void delete_watcher() &&;
};

namespace impl {

// What MemoryWatchers::edit answers. Destroying it gives a lock it holds back.
struct MemoryWatcherEditResult {
    std::optional<Edit> edit;  // present only when the lock was granted
    int status = 0;            // 0 granted; 1 the watcher is already locked; 2 no watcher has that id
};

// The changes of the server's memory watchers, one member per notification. Readers are valid
// only during the call. A member that holds no function fails the server's call with
// std::bad_function_call; the subscription stays.
struct MemoryWatcherCallbacks {
    std::function<void(wire::MemoryWatchers::MemoryWatcher::Reader watcher)> watcher_added;
    std::function<void(std::uint64_t id, const std::string& new_name)> name_edited;
    std::function<void(std::uint64_t id, const std::string& new_description)> description_edited;
    std::function<void(std::uint64_t id, gen::trace::MemoryRange::Reader new_memory_range)> memory_range_edited;
    std::function<void(std::uint64_t id, wire::MemoryWatchers::Type::Reader new_type)> type_edited;
    std::function<void(std::uint64_t id, wire::MemoryWatchers::MemoryWatcherData::Reader new_data)> all_data_edited;
    std::function<void(std::uint64_t id)> watcher_deleted;
    std::function<void(std::uint64_t id)> watcher_lock_released;
};

// Serves the notifications of a memory-watcher subscription to `callbacks`, which it does not
// own: the record must outlive it. Made by the push thread.
class MemoryWatcherFunctionSubscriber final : public wire::MemoryWatchers::Subscriber::Server {
public:
    explicit MemoryWatcherFunctionSubscriber(const MemoryWatcherCallbacks& callbacks) : callbacks_(&callbacks) {}

protected:
    kj::Promise<void> watcherAdded(WatcherAddedContext context) override;
    kj::Promise<void> nameEdited(NameEditedContext context) override;
    kj::Promise<void> descriptionEdited(DescriptionEditedContext context) override;
    kj::Promise<void> memoryRangeEdited(MemoryRangeEditedContext context) override;
    kj::Promise<void> typeEdited(TypeEditedContext context) override;
    kj::Promise<void> allDataEdited(AllDataEditedContext context) override;
    kj::Promise<void> watcherDeleted(WatcherDeletedContext context) override;
    kj::Promise<void> watcherLockReleased(WatcherLockReleasedContext context) override;

private:
    const MemoryWatcherCallbacks* callbacks_;
};

}  // namespace impl

// Handle of the memory-watcher service, made by CapnpClient::memory_watcher. Every operation
// sends one request and waits for it directly: failures reach the caller as the Cap'n Proto
// exception. On an empty handle each throws std::runtime_error "The memory watcher client isn't
// ready." before anything is sent.
class MemoryWatchers : public ServiceHandle<MemoryWatchersImpl> {
public:
    using ServiceHandle::ServiceHandle;

    using AddRequest = capnp::Request<wire::MemoryWatchers::AddParams, wire::MemoryWatchers::AddResults>;

    // An empty MemoryWatchers.add request for the caller to fill (`data`); nothing is sent.
    AddRequest add_watcher_request();
    // Sends it; the answer's `watcher` is the new watcher with its id.
    capnp::Response<wire::MemoryWatchers::AddResults> add_watcher(AddRequest request);
    // MemoryWatchers.watcher; the answer's `watcher`.
    capnp::Response<wire::MemoryWatchers::WatcherResults> watcher(std::uint64_t id);
    // MemoryWatchers.watchers; the answer's `watchers`.
    capnp::Response<wire::MemoryWatchers::WatchersResults> watchers();
    // MemoryWatchers.count; 0 when the answer holds none.
    std::uint64_t count();
    // MemoryWatchers.edit: the lock of watcher `id`, or why the server refused it.
    impl::MemoryWatcherEditResult edit(std::uint64_t id);

private:
    // checked_impl, with this handle's own text for an empty handle.
    MemoryWatchersImpl& checked() const;
};

}  // namespace kavel::network::watcher
