// The bookmark operations of the connection and the bookmark edit lock.
#include <stdexcept>

#include "bookmark.capnp.h"

#include "capnp/client/src/answer_reading.hpp"
#include "capnp/client/src/bookmark_edit.hpp"
#include "capnp/client/src/client_impl.hpp"
#include "capnp/client/src/lock_handle_impl.hpp"

namespace kavel::network {

// Holds the Bookmarks.Edit capability that the server answered with. edit_description and
// delete_bookmark reach it through capability() and wait on its wait_scope.
class BookmarkEditImpl final : public ServiceHandleImpl<gen::Bookmarks::Edit> {
public:
    using ServiceHandleImpl::ServiceHandleImpl;
};

// Instantiated here, where BookmarkEditImpl is complete and lock_handle_impl.hpp is included;
// bookmark_edit.hpp only forward-declares the class.
template class LockHandle<BookmarkEditImpl>;

namespace {

// The connection's bookmark service, checked after the connection.
gen::Bookmarks::Client& bookmark_service(CapnpClientImpl& impl)
{
    // impl.bookmarks stays empty when the server's bookmarks answer carried no result at
    // connection time, so every bookmark call then throws here.
    KJ_IF_MAYBE (service, impl.bookmarks) {
        return *service;
    }
    throw std::runtime_error("Bookmark feature disabled");
}

// An unknown tag is read as done, like `ok`: only `alreadyDeleted` says that nothing changed.
EditOutcome outcome_of(gen::Bookmarks::EditingResult::Reader result)
{
    return result.which() == gen::Bookmarks::EditingResult::ALREADY_DELETED ? EditOutcome::already_deleted
                                                                            : EditOutcome::done;
}

const char* const invalid_edit_text = "Accessing invalid BookmarkEdit";

}  // namespace

// The message reads "A bookmark description must be valid UTF-8"; the check is the connection's
// strict UTF-8 check.
void require_valid_description(std::string_view description)
{
    require_valid_text(description, "A bookmark description");
}

Bookmark bookmark_from_capnp(gen::Bookmarks::Bookmark::Reader reader)
{
    return Bookmark{reader.getId(), reader.getTrId(), string_of(reader.getDescription())};
}

Bookmark CapnpClient::add_bookmark(std::uint64_t transition_id, std::string_view description)
{
    // The order sets which failure is reported: a disconnected client first, a disabled feature
    // next, an invalid description last. Nothing is sent when any of them throws.
    CapnpClientImpl& impl = checked_impl("Attempt to add bookmark on disconnected client");
    gen::Bookmarks::Client& service = bookmark_service(impl);
    require_valid_description(description);
    auto request = service.addRequest();
    request.setTrId(transition_id);
    request.setDescription(wire_text(description));
    auto answer = wait(request.send(), impl.wait_scope());
    return bookmark_from_capnp(answer.getBookmark());
}

std::optional<Bookmark> CapnpClient::bookmark(std::uint64_t id)
{
    CapnpClientImpl& impl = checked_impl("Attempt to get a bookmark on disconnected client");
    auto request = bookmark_service(impl).bookmarkRequest();
    request.setId(id);
    auto answer = wait(request.send(), impl.wait_scope());
    // A server without that id leaves the field unset, which reads as no bookmark rather than as
    // an empty record.
    if (!answer.hasBookmark()) {
        return std::nullopt;
    }
    return bookmark_from_capnp(answer.getBookmark());
}

std::vector<Bookmark> CapnpClient::bookmarks()
{
    CapnpClientImpl& impl = checked_impl("Attempt to get bookmarks on disconnected client");
    auto answer = wait(bookmark_service(impl).bookmarksRequest().send(), impl.wait_scope());
    AnswerBound bound;
    return records_of(bound, answer.getBookmarks(), [&bound](auto element) {
        return Bookmark{element.getId(), element.getTrId(), string_of(bound(element.getDescription()))};
    });
}

BookmarkEditResult CapnpClient::edit_bookmark(std::uint64_t id)
{
    CapnpClientImpl& impl = checked_impl("Attempt to edit bookmark on disconnected client");
    auto request = bookmark_service(impl).editRequest();
    request.setId(id);
    // The answer holds a reference to the lock too: it goes when this function returns.
    auto answer = wait(request.send(), impl.wait_scope());
    const auto edit_result = answer.getEditResult();
    BookmarkEditResult result;
    switch (edit_result.which()) {
    case gen::Bookmarks::EditResult::OK:
        // The lock capability and the connection's handle origin go into a new BookmarkEditImpl,
        // owned by the returned BookmarkEdit.
        result.edit = BookmarkEdit(std::make_unique<BookmarkEditImpl>(edit_result.getOk(), impl.handle_origin()));
        result.status = BookmarkEditResult::locked;
        break;
    case gen::Bookmarks::EditResult::ERR:
        // Only doesNotExist maps to does_not_exist; any other error tag, including one unknown
        // here, reads as already_locked.
        result.status = edit_result.getErr().which() == gen::Bookmarks::EditLockError::DOES_NOT_EXIST
                            ? BookmarkEditResult::does_not_exist
                            : BookmarkEditResult::already_locked;
        break;
    default:
        // A tag this library does not know holds no lock it could use.
        result.status = BookmarkEditResult::already_locked;
        break;
    }
    return result;
}

EditOutcome BookmarkEdit::edit_description(std::string_view description) const
{
    BookmarkEditImpl& impl = checked_impl(invalid_edit_text);
    // Checked after the handle and before the request is built, so an invalid description sends
    // nothing.
    require_valid_description(description);
    auto request = impl.capability().editDescriptionRequest();
    request.setDescription(wire_text(description));
    return outcome_of(wait(request.send(), *impl.wait_scope).getResult());
}

EditOutcome BookmarkEdit::delete_bookmark() &&
{
    BookmarkEditImpl& impl = checked_impl(invalid_edit_text);
    // checked_impl still runs on *this, so an empty handle throws "Accessing invalid BookmarkEdit"
    // before anything is sent.
    return outcome_of(wait(impl.capability().deleteBookmarkRequest().send(), *impl.wait_scope).getResult());
}

}  // namespace kavel::network
