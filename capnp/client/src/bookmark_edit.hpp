// The edit lock of one bookmark, taken by CapnpClient::edit_bookmark. Free of Cap'n Proto.
#pragma once

#include <cstdint>
#include <string_view>

#include "capnp/client/src/lock_handle.hpp"

namespace kavel::network {

// The implementation of BookmarkEdit (bookmarks.cpp).
class BookmarkEditImpl;

// What the server answered an edit made through a lock.
enum class EditOutcome {
    done,
    already_deleted,  // the bookmark no longer exists: nothing was changed
};

// Throws std::invalid_argument "A bookmark description must be valid UTF-8" for a description
// that is not. CapnpClient::add_bookmark and BookmarkEdit::edit_description check before they
// send; a caller that takes the lock first to edit checks before it, so that nothing is sent.
void require_valid_description(std::string_view description);

// Holds the server's edit lock of one bookmark (see LockHandle: the lock is given back at once
// when the handle lets it go), or nothing. Use: any number of edit_description, at most one
// delete_bookmark, then let the handle go.
class BookmarkEdit : public LockHandle<BookmarkEditImpl> {
public:
    using LockHandle::LockHandle;

    // Bookmarks.Edit.editDescription, waiting through the wait helper (failures translated).
    // Throws std::runtime_error "Accessing invalid BookmarkEdit" on an empty handle, "Attempt to
    // call service on disconnected client" once its connection is closed, and then refuses a
    // description as require_valid_description does.
    EditOutcome edit_description(std::string_view description) const;
    // Bookmarks.Edit.deleteBookmark, likewise. The handle keeps the lock until it goes.
    EditOutcome delete_bookmark() &&;
};

// What CapnpClient::edit_bookmark answers. Destroying it gives the lock back.
struct BookmarkEditResult {
    static constexpr std::int32_t locked = 0;
    static constexpr std::int32_t already_locked = 1;  // another holder has the lock
    static constexpr std::int32_t does_not_exist = 2;  // no bookmark has that id

    BookmarkEdit edit;  // holds the lock when status is `locked`, else empty
    std::int32_t status = locked;
};

}  // namespace kavel::network
