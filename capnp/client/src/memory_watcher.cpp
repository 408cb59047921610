/*
 * Client side of the memory-watcher service. MemoryWatchers sends each query to the server and
 * blocks on its answer through the handle's wait scope. Its edit method turns the server's lock
 * answer into an Edit handle plus a numeric status. Edit then sends one change per call through
 * the granted lock capability, using the same wait scope, and ignores what the server answers.
 * Adding a watcher and the structured edits take two steps: a *_request method builds an empty
 * request, the caller fills it, and the matching method sends it. MemoryWatcherFunctionSubscriber
 * works the other way, passing each server notification to the caller's callback record.
 */
#include "capnp/client/src/memory_watcher.hpp"

#include <stdexcept>

#include "capnp/client/src/client_impl.hpp"
#include "capnp/client/src/lock_handle_impl.hpp"
#include "capnp/client/src/memory_watcher_impl.hpp"

namespace kavel::network {

// Explicit instantiations: the ServiceHandle and LockHandle members for these two implementations
// are compiled in this unit, so other units can use the handles without seeing the template
// definitions.
template class ServiceHandle<watcher::MemoryWatchersImpl>;
template class LockHandle<watcher::EditImpl>;

namespace watcher {

namespace {

// The message that every Edit operation throws when the handle holds no lock, before any request
// is built or sent.
const char* const edit_not_ready = "The memory watcher edit client isn't ready.";

// Sends an edit through the lock; its answer is not read.
template <typename Request>
void send_edit(Request request, WaitScope& scope)
{
    // The response is dropped, so an edit returns the same way whether the server answers ok or
    // alreadyDeleted; only a failed call throws.
    wait_direct(request.send(), scope);
}

}  // namespace

// --- MemoryWatchers ---------------------------------------------------------------------------

MemoryWatchersImpl& MemoryWatchers::checked() const
{
    // Tested before the capability or wait scope is touched, so an empty handle throws instead of
    // reaching a missing implementation.
    if (!has_impl()) {
        throw std::runtime_error("The memory watcher client isn't ready.");
    }
    return checked_impl();
}

MemoryWatchers::AddRequest MemoryWatchers::add_watcher_request()
{
    MemoryWatchersImpl& impl = checked();
    // Only built here, not sent; add_watcher sends it once the caller has filled it.
    return keeping_thread_loop(impl.capability().addRequest(), *impl.wait_scope);
}

capnp::Response<wire::MemoryWatchers::AddResults> MemoryWatchers::add_watcher(AddRequest request)
{
    MemoryWatchersImpl& impl = checked();
    // Checked again to get the wait scope; the request goes out exactly as the caller filled it.
    return wait_direct(request.send(), *impl.wait_scope);
}

capnp::Response<wire::MemoryWatchers::WatcherResults> MemoryWatchers::watcher(std::uint64_t id)
{
    MemoryWatchersImpl& impl = checked();
    auto request = impl.capability().watcherRequest();
    request.setId(id);
    return wait_direct(request.send(), *impl.wait_scope);
}

capnp::Response<wire::MemoryWatchers::WatchersResults> MemoryWatchers::watchers()
{
    MemoryWatchersImpl& impl = checked();
    return wait_direct(impl.capability().watchersRequest().send(), *impl.wait_scope);
}

std::uint64_t MemoryWatchers::count()
{
    MemoryWatchersImpl& impl = checked();
    // The count is read directly from the answer, with no further check.
    return wait_direct(impl.capability().countRequest().send(), *impl.wait_scope).getCount();
}

impl::MemoryWatcherEditResult MemoryWatchers::edit(std::uint64_t id)
{
    MemoryWatchersImpl& impl = checked();
    auto request = impl.capability().editRequest();
    request.setId(id);
    // The answer holds a reference to the lock too: it goes when this function returns.
    auto answer = wait_direct(request.send(), *impl.wait_scope);
    // The union tags decide the status. OK gives 0 with an Edit. An ERR whose inner tag is
    // DOES_NOT_EXIST gives 2. Every other outcome gives 1: any other error, and any tag other than
    // OK and ERR.
    const auto edit_result = answer.getEditResult();
    impl::MemoryWatcherEditResult result;
    if (edit_result.which() == wire::MemoryWatchers::EditResult::OK) {
        // The new EditImpl wraps the lock capability from the answer and takes this handle's
        // origin.
        result.edit.emplace(std::make_unique<EditImpl>(edit_result.getOk(), impl.origin()));
        result.status = 0;
    } else if (edit_result.which() == wire::MemoryWatchers::EditResult::ERR &&
               edit_result.getErr().which() == wire::MemoryWatchers::EditLockError::DOES_NOT_EXIST) {
        result.status = 2;
    } else {
        result.status = 1;
    }
    return result;
}

// --- Edit ---------------------------------------------------------------------------------

void Edit::edit_name(std::string_view name)
{
    // The handle is checked before the text, so an empty handle reports not-ready even for text
    // that is not UTF-8. Invalid text is refused before any request is built.
    EditImpl& impl = checked_impl(edit_not_ready);
    require_valid_text(name, "A memory watcher name");
    auto request = impl.capability().editNameRequest();
    request.setName(wire_text(name));
    send_edit(kj::mv(request), *impl.wait_scope);
}

void Edit::edit_description(std::string_view description)
{
    EditImpl& impl = checked_impl(edit_not_ready);
    require_valid_text(description, "A memory watcher description");
    auto request = impl.capability().editDescriptionRequest();
    request.setDescription(wire_text(description));
    send_edit(kj::mv(request), *impl.wait_scope);
}

Edit::MemoryRangeRequest Edit::edit_memory_range_request() const
{
    EditImpl& impl = checked_impl(edit_not_ready);
    return keeping_thread_loop(impl.capability().editMemoryRangeRequest(), *impl.wait_scope);
}

Edit::TypeRequest Edit::edit_type_request() const
{
    EditImpl& impl = checked_impl(edit_not_ready);
    return keeping_thread_loop(impl.capability().editTypeRequest(), *impl.wait_scope);
}

Edit::AllDataRequest Edit::edit_all_request() const
{
    EditImpl& impl = checked_impl(edit_not_ready);
    return keeping_thread_loop(impl.capability().editAllDataRequest(), *impl.wait_scope);
}

void Edit::edit_memory_range(MemoryRangeRequest request)
{
    // checked_impl runs while the call's arguments are evaluated, so an empty handle throws before
    // send_edit runs and nothing is sent.
    send_edit(kj::mv(request), *checked_impl(edit_not_ready).wait_scope);
}

void Edit::edit_type(TypeRequest request)
{
    send_edit(kj::mv(request), *checked_impl(edit_not_ready).wait_scope);
}

void Edit::edit_all(AllDataRequest request)
{
    send_edit(kj::mv(request), *checked_impl(edit_not_ready).wait_scope);
}

// Callable only on an rvalue, as in std::move(edit).delete_watcher(). Nothing here empties the
// handle, so it holds the lock until it is destroyed.
void Edit::delete_watcher() &&
{
    EditImpl& impl = checked_impl(edit_not_ready);
    send_edit(impl.capability().deleteWatcherRequest(), *impl.wait_scope);
}

// --- MemoryWatcherFunctionSubscriber ---------------------------------------------------------
// Fields the call does not hold read as 0 and empty; an empty member throws
// std::bad_function_call, which Cap'n Proto returns to the server as the call's failure.

namespace impl {

// Each notification passes its params to the matching callback and returns an already-resolved
// promise. The server's call therefore completes once the callback returns, and an exception from
// the callback fails that call.
kj::Promise<void> MemoryWatcherFunctionSubscriber::watcherAdded(WatcherAddedContext context)
{
    callbacks_->watcher_added(context.getParams().getWatcher());
    return kj::READY_NOW;
}

kj::Promise<void> MemoryWatcherFunctionSubscriber::nameEdited(NameEditedContext context)
{
    const auto params = context.getParams();
    // Text fields are copied into std::string. The struct readers passed by the other members
    // point into the call's params.
    callbacks_->name_edited(params.getId(), string_of(params.getNewName()));
    return kj::READY_NOW;
}

kj::Promise<void> MemoryWatcherFunctionSubscriber::descriptionEdited(DescriptionEditedContext context)
{
    const auto params = context.getParams();
    callbacks_->description_edited(params.getId(), string_of(params.getNewDescription()));
    return kj::READY_NOW;
}

kj::Promise<void> MemoryWatcherFunctionSubscriber::memoryRangeEdited(MemoryRangeEditedContext context)
{
    const auto params = context.getParams();
    callbacks_->memory_range_edited(params.getId(), params.getNewMemoryRange());
    return kj::READY_NOW;
}

kj::Promise<void> MemoryWatcherFunctionSubscriber::typeEdited(TypeEditedContext context)
{
    const auto params = context.getParams();
    callbacks_->type_edited(params.getId(), params.getNewType());
    return kj::READY_NOW;
}

kj::Promise<void> MemoryWatcherFunctionSubscriber::allDataEdited(AllDataEditedContext context)
{
    const auto params = context.getParams();
    callbacks_->all_data_edited(params.getId(), params.getNewData());
    return kj::READY_NOW;
}

kj::Promise<void> MemoryWatcherFunctionSubscriber::watcherDeleted(WatcherDeletedContext context)
{
    callbacks_->watcher_deleted(context.getParams().getId());
    return kj::READY_NOW;
}

kj::Promise<void> MemoryWatcherFunctionSubscriber::watcherLockReleased(WatcherLockReleasedContext context)
{
    callbacks_->watcher_lock_released(context.getParams().getId());
    return kj::READY_NOW;
}

}  // namespace impl
}  // namespace watcher
}  // namespace kavel::network
