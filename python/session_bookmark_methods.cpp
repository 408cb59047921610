// Publishing to sessions of the graphical client, the sessions themselves and the bookmarks of
// the server: part of the server methods' list (register_server_methods places them).
#include "python/pch.hpp"

#include "capnp/client/src/bookmark_edit.hpp"
#include "python/method_registration.hpp"
#include "python/records.hpp"

namespace kavel::python {

namespace {

using network::Bookmark;
using network::BookmarkEdit;
using network::BookmarkEditResult;
using network::EditOutcome;
using network::Session;
using Status = KavelConnection::BookmarkEditResultStatus;

// The client takes the session first and the transition second, the reverse of the Python order;
// the bool reply is returned as is.
bool publish_transition(KavelConnection& connection, std::uint64_t transition, const std::string& session)
{
    return connection.client().publish_transition(session, transition);
}

// Reorders the arguments for the client: session first, then address, size and name.
bool publish_address(KavelConnection& connection, const extracted::VirtualAddress& address, std::uint64_t size,
                     const std::string& addr_name, const std::string& session)
{
    return connection.client().publish_address(session, address, size, addr_name);
}

// Returns the client's 64-bit answer unchanged.
std::uint64_t ping_session(const KavelConnection& connection, const std::string& session)
{
    return connection.client().ping_session(session);
}

// This and list_bookmarks each return a whole vector from one client call.
std::vector<Session> list_sessions(const KavelConnection& connection) { return connection.client().list_sessions(); }

std::vector<Bookmark> list_bookmarks(KavelConnection& connection) { return connection.client().bookmarks(); }

// Returns the Bookmark that the client gives back for the new entry.
Bookmark add_bookmark(KavelConnection& connection, std::uint64_t transition_id, const std::string& description)
{
    return connection.client().add_bookmark(transition_id, description);
}

// Returns the client's optional as is. change_bookmark makes the same call to read the current
// description.
std::optional<Bookmark> bookmark(KavelConnection& connection, std::uint64_t bookmark_id)
{
    return connection.client().bookmark(bookmark_id);
}

// Maps the three edit_bookmark statuses to the Python enum, with locked becoming CouldEdit. Any
// other number throws std::logic_error, so an unexpected status surfaces as an exception rather
// than a wrong value.
Status status_of(std::int32_t status)
{
    switch (status) {
    case BookmarkEditResult::locked:
        return Status::CouldEdit;
    case BookmarkEditResult::already_locked:
        return Status::AlreadyLocked;
    case BookmarkEditResult::does_not_exist:
        return Status::DoesNotExist;
    default:
        throw std::logic_error("Unknown enum value");
    }
}

// Takes the bookmark's lock, checks that its description is still `description`, and then
// changes it with `change`. The lock goes back when this returns, whatever the outcome.
template <class Change>
Status change_bookmark(KavelConnection& connection, std::uint64_t bookmark_id, const std::string& description,
                       Change&& change)
{
    network::CapnpClient& client = connection.client();
    // The status decides the path. result.edit is used only when the lock was taken, and is moved
    // into change at most once.
    BookmarkEditResult result = client.edit_bookmark(bookmark_id);
    // AlreadyLocked and DoesNotExist skip the check and the change and go straight to status_of
    // below.
    if (result.status == BookmarkEditResult::locked) {
        const std::optional<Bookmark> current = client.bookmark(bookmark_id);
        // Example: the caller passes "old" and the server holds "new", so the result is OutOfDate
        // and change never runs. If the bookmark did not come back, the comparison is skipped.
        if (current && current->description != description) {
            return Status::OutOfDate;
        }
        // Sent also when the bookmark did not come back: the server tells whether it vanished.
        if (change(std::move(result.edit)) == EditOutcome::already_deleted) {
            // The change reported the bookmark gone, so the caller gets DoesNotExist instead of
            // CouldEdit.
            return Status::DoesNotExist;
        }
    }
    // After a lock and a successful change this gives CouldEdit; otherwise it maps the refusal
    // from edit_bookmark.
    return status_of(result.status);
}

Status edit_bookmark(KavelConnection& connection, std::uint64_t bookmark_id, const std::string& description,
                     const std::string& new_description)
{
    // Before the lock: refused there, it would have been asked for in vain.
    network::require_valid_description(new_description);
    // The lambda captures new_description by reference and runs inside change_bookmark, before
    // this call returns.
    return change_bookmark(connection, bookmark_id, description,
                           [&](BookmarkEdit&& edit) { return edit.edit_description(new_description); });
}

// There is no new text to check here, so the lock is requested at once.
Status delete_bookmark(KavelConnection& connection, std::uint64_t bookmark_id, const std::string& description)
{
    // The edit is moved into delete_bookmark, which consumes it; an outcome of already_deleted
    // turns into DoesNotExist.
    return change_bookmark(connection, bookmark_id, description,
                           [](BookmarkEdit&& edit) { return std::move(edit).delete_bookmark(); });
}

}  // namespace

// Adds the session and bookmark methods to the connection class; register_server_methods calls it
// between the tsc lookup and transition_data.
void register_session_and_bookmark_methods(ConnectionClass& cls)
{
    // session defaults to "default", so publish_transition(t) publishes to that session;
    // every_position_named names each parameter.
    cls.def("publish_transition", &publish_transition,
            every_position_named(&publish_transition, (bp::arg("transition"), bp::arg("session") = "default")),
            "Instruct Pelim sessions to go to a specific transition\n"
            "\n"
            "@param transition transition id to publish\n"
            "@param session Session name to publish.");
    // address, size and addr_name are required; session takes the same default as in
    // publish_transition.
    cls.def("publish_address", &publish_address,
            every_position_named(&publish_address, (bp::arg("address"), bp::arg("size"), bp::arg("addr_name"),
                                                    bp::arg("session") = "default")),
            "Instruct Pelim sessions to open an hexdump with a specific address\n"
            "\n"
            "@param address address to publish\n"
            "@param size the size of the address to display in the hexdump"
            "@param addr_name a string that will be used as a name for the hexdump"
            "@param session Session name to publish.");
    def_method(cls, "ping_session",
               "Reminds the server of the specified session\n"
               "\n"
               "@param session Session name to ping.",
               &ping_session, "session");
    def_method(cls, "list_sessions", "List the existing sessions", &list_sessions);
    def_method(cls, "list_bookmarks", "List the existing bookmarks", &list_bookmarks);
    def_method(cls, "add_bookmark",
               "Add a new bookmark\n"
               "\n"
               "@param transition_id Transition id of the new bookmark\n"
               "@param description Description of the new bookmark.",
               &add_bookmark);
    def_method(cls, "bookmark",
               "Fetch a bookmark from its id\n"
               "\n"
               "@param bookmark_id Unique id of the bookmark\n",
               &bookmark);
    // description is the value the caller believes is current; a mismatch yields OutOfDate and no
    // edit is made.
    def_method(cls, "edit_bookmark",
               "Edit the description of an existing bookmark\n"
               "\n"
               "@param bookmark_id Unique id of the bookmark to edit\n"
               "@param description Current description of the bookmark"
               "@param new_description New description for the bookmark",
               &edit_bookmark);
    // The same description check as edit_bookmark runs before the bookmark is removed.
    def_method(cls, "delete_bookmark",
               "Removes the bookmark from the server\n"
               "\n"
               "@param bookmark_id Unique id of the bookmark to remove"
               "@param description Current description of the bookmark",
               &delete_bookmark);
}

}  // namespace kavel::python
