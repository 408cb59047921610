"""Bookmark and session methods of kavel_connection against the stand-in server: what they send,
what they return, how an edit's outcome maps to BookmarkEditResultStatus, and their failures."""

import pytest

from kavel_api import BookmarkEditResultStatus as Status
from kavel_api import SegmentRegister, VirtualAddress, kavel_connection

from conftest import HOST
from method_helpers import methods_called, one_segment_message, own_text, struct_pointer

# --- registration -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, parameters, doc",
    [
        (
            "publish_transition",
            "(kavel_connection)arg1, (int)transition [, (str)session='default']",
            "Instruct Pelim sessions to go to a specific transition\n\n"
            "@param transition transition id to publish\n@param session Session name to publish.",
        ),
        (
            "publish_address",
            "(kavel_connection)arg1, (VirtualAddress)address, (int)size, (str)addr_name [, (str)session='default']",
            "Instruct Pelim sessions to open an hexdump with a specific address\n\n@param address address to publish\n"
            "@param size the size of the address to display in the hexdump"
            "@param addr_name a string that will be used as a name for the hexdump"
            "@param session Session name to publish.",
        ),
        (
            "ping_session",
            "(kavel_connection)self, (str)session",
            "Reminds the server of the specified session\n\n@param session Session name to ping.",
        ),
        ("list_sessions", "(kavel_connection)self", "List the existing sessions"),
        ("list_bookmarks", "(kavel_connection)self", "List the existing bookmarks"),
        (
            "add_bookmark",
            "(kavel_connection)arg1, (int)arg2, (str)self",
            "Add a new bookmark\n\n@param transition_id Transition id of the new bookmark\n"
            "@param description Description of the new bookmark.",
        ),
        (
            "bookmark",
            "(kavel_connection)arg1, (int)self",
            "Fetch a bookmark from its id\n\n@param bookmark_id Unique id of the bookmark",
        ),
        (
            "edit_bookmark",
            "(kavel_connection)arg1, (int)arg2, (str)arg3, (str)self",
            "Edit the description of an existing bookmark\n\n@param bookmark_id Unique id of the bookmark to edit\n"
            "@param description Current description of the bookmark@param new_description New description for the bookmark",
        ),
        (
            "delete_bookmark",
            "(kavel_connection)arg1, (int)arg2, (str)self",
            "Removes the bookmark from the server\n\n@param bookmark_id Unique id of the bookmark to remove"
            "@param description Current description of the bookmark",
        ),
    ],
)
def test_docstrings_and_keywords(name, parameters, doc):
    signature, text = own_text(getattr(kavel_connection, name))
    assert signature.startswith(f"{name}( {parameters})")
    assert text == doc


# --- sessions ---------------------------------------------------------------------------------


def session_calls(server):
    return [call.split(" ", 1)[1] for call in server.calls() if " Sessions." in call]


def test_publishing_sends_the_session_and_what_is_published(server, connection):
    assert connection.publish_transition(5) is False
    assert connection.publish_transition(transition=6, session="review") is False
    fs = VirtualAddress(SegmentRegister.fs, 0x10)
    assert connection.publish_address(fs, 16, "the dump") is False
    assert connection.publish_address(address=VirtualAddress(0x33, 8), size=1, addr_name="x", session="s") is False
    assert connection.publish_address(VirtualAddress(0x402000), 4, "") is False
    assert session_calls(server) == [
        "Sessions.publishTransition session=default transition=5",
        "Sessions.publishTransition session=review transition=6",
        "Sessions.publishAddress session=default address=virtual.logical.register:fs:0x10 size=16 name=the dump",
        "Sessions.publishAddress session=s address=virtual.logical.index:0x33:0x8 size=1 name=x",
        "Sessions.publishAddress session=default address=virtual.linear:0x402000 size=4 name=",
    ]


def test_ping_and_list_sessions(connection):
    assert connection.ping_session("pinged once") == 0
    assert connection.ping_session(session="") == 0
    sessions = {session.name: session.subscriber_count for session in connection.list_sessions()}
    assert sessions["pinged once"] == 0 and sessions[""] == 0


SESSION_NUL = "A session name must not contain a NUL character"
SESSION_UTF8 = "A session name must be valid UTF-8"
DESCRIPTION_UTF8 = "A bookmark description must be valid UTF-8"


# Names the server would read as other names, and texts that no client could read back.
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.publish_transition(1, "a\0b"), SESSION_NUL),
        (lambda c: c.publish_address(VirtualAddress(1), 1, "n", "a\0b"), SESSION_NUL),
        (lambda c: c.publish_address(VirtualAddress(1), 1, "a\0b"), "An address name must not contain a NUL character"),
        (lambda c: c.ping_session("a\0b"), SESSION_NUL),
        (lambda c: c.publish_transition(1, b"bad\xff"), SESSION_UTF8),
        (lambda c: c.publish_address(VirtualAddress(1), 1, "n", b"caf\xe9"), SESSION_UTF8),
        (lambda c: c.publish_address(VirtualAddress(1), 1, b"\xed\xa0\x80"), "An address name must be valid UTF-8"),
        (lambda c: c.ping_session(b"\xc0\x80"), SESSION_UTF8),
        (lambda c: c.add_bookmark(5, b"bad\xff"), DESCRIPTION_UTF8),
        # Refused before the lock is asked for, whatever the current description.
        (lambda c: c.edit_bookmark(1, "not the answer", b"\xe2\x82"), DESCRIPTION_UTF8),
    ],
)
def test_text_the_server_would_misread_is_refused_before_sending(server, connection, call, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(connection)
    assert methods_called(server) == []


# --- bookmarks --------------------------------------------------------------------------------


def described(bookmark):
    return (bookmark.transition_id, bookmark.description)


def test_add_fetch_and_list(connection):
    added = connection.add_bookmark(77, "a note")
    assert described(added) == (77, "a note")
    assert described(connection.add_bookmark(78, "déjà".encode())) == (78, "déjà")  # UTF-8 bytes are text
    assert described(connection.bookmark(added.id).value) == (77, "a note")
    assert connection.bookmark(10**9).value is None
    listed = connection.list_bookmarks()
    assert added in listed
    assert [described(b) for b in listed if b.id in (0, 1)] == [(3, "start of main"), (42, "the answer")]


def test_edit_and_delete_with_the_current_description(server, connection):
    added = connection.add_bookmark(5, "")
    server.command("clear-calls")
    assert connection.edit_bookmark(added.id, "", "first text") == Status.CouldEdit
    assert methods_called(server) == ["Bookmarks.edit", "Bookmarks.bookmark", "Bookmarks.Edit.editDescription"]
    assert connection.bookmark(added.id).value.description == "first text"
    # The comparison is exact.
    assert connection.edit_bookmark(added.id, "first tex", "lost") == Status.OutOfDate
    assert connection.delete_bookmark(added.id, "") == Status.OutOfDate
    assert connection.bookmark(added.id).value.description == "first text"
    assert connection.delete_bookmark(added.id, "first text") == Status.CouldEdit
    assert added not in connection.list_bookmarks()
    assert connection.edit_bookmark(added.id, "first text", "x") == Status.DoesNotExist
    assert connection.delete_bookmark(added.id, "first text") == Status.DoesNotExist


def test_the_lock_goes_back_before_the_method_returns(server, connection):
    added = connection.add_bookmark(9, "kept")
    released = int(server.command("releases Bookmarks.Edit")[0].split()[1])
    assert connection.edit_bookmark(added.id, "changed elsewhere", "x") == Status.OutOfDate
    # Seen by the server without a further call on the connection (the command waits for it).
    assert server.command(f"releases Bookmarks.Edit {released + 1}") == [f"RELEASES {released + 1}"]
    assert connection.edit_bookmark(added.id, "kept", "changed") == Status.CouldEdit
    assert connection.delete_bookmark(added.id, "changed") == Status.CouldEdit


# editResult = err(alreadyLocked); result = alreadyDeleted. Each pointer leads to the struct right after it.
ALREADY_LOCKED = one_segment_message(struct_pointer(0, 0, 1), struct_pointer(0, 1, 1), 1, struct_pointer(0, 1, 0), 0)
ALREADY_DELETED = one_segment_message(struct_pointer(0, 0, 1), struct_pointer(0, 1, 0), 1)


@pytest.fixture
def faulty(start_server):
    """A connection to a server of its own, whose answers the test may change."""
    server = start_server()
    opened = kavel_connection(HOST, server.port)
    yield server, opened
    opened.disconnect()


def test_a_lock_held_elsewhere(faulty):
    server, connection = faulty
    server.command(f"results Bookmarks.edit {ALREADY_LOCKED}")
    assert connection.edit_bookmark(0, "start of main", "x") == Status.AlreadyLocked
    assert connection.delete_bookmark(0, "start of main") == Status.AlreadyLocked
    assert methods_called(server).count("Bookmarks.bookmark") == 0


def test_a_bookmark_that_vanishes_while_locked_does_not_exist(faulty):
    server, connection = faulty
    server.command("fault Bookmarks.bookmark null")
    for method in ("editDescription", "deleteBookmark"):
        server.command(f"results Bookmarks.Edit.{method} {ALREADY_DELETED}")
    # No bookmark came back from the fetch: the change is still sent, and the server's
    # answer tells that the bookmark is gone.
    assert connection.edit_bookmark(1, "the answer", "x") == Status.DoesNotExist
    assert connection.delete_bookmark(1, "the answer") == Status.DoesNotExist
    assert "Bookmarks.Edit.editDescription" in methods_called(server)
    assert "Bookmarks.Edit.deleteBookmark" in methods_called(server)
    server.command("clear")
    assert described(connection.bookmark(1).value) == (42, "the answer")


def test_failures(start_server, faulty):
    server, connection = faulty
    server.command("fault Bookmarks.Edit.editDescription error std::exception: refused")
    with pytest.raises(RuntimeError, match="^refused$"):
        connection.edit_bookmark(0, "start of main", "x")
    # The lock went back all the same.
    assert connection.delete_bookmark(0, "start of main") == Status.CouldEdit

    without = start_server("--scenario", "no-bookmarks")
    bare = kavel_connection(HOST, without.port)
    for call in (
        lambda c: c.list_bookmarks(),
        lambda c: c.add_bookmark(1, "x"),
        lambda c: c.bookmark(1),
        lambda c: c.edit_bookmark(1, "x", "y"),
        lambda c: c.delete_bookmark(1, "x"),
    ):
        with pytest.raises(RuntimeError, match="^Bookmark feature disabled$"):
            call(bare)

    bare.disconnect()
    closed = {
        "Attempt to get bookmarks on disconnected client": lambda c: c.list_bookmarks(),
        "Attempt to add bookmark on disconnected client": lambda c: c.add_bookmark(1, "x"),
        "Attempt to get a bookmark on disconnected client": lambda c: c.bookmark(1),
        "Attempt to edit bookmark on disconnected client": lambda c: c.delete_bookmark(1, "x"),
        "Attempt to call service on disconnected client": lambda c: c.publish_transition(1),
    }
    for text, call in closed.items():
        with pytest.raises(RuntimeError, match=f"^{text}$"):
            call(bare)
    for call in (lambda c: c.edit_bookmark(1, "x", "y"), lambda c: c.list_sessions(), lambda c: c.ping_session("s")):
        with pytest.raises(RuntimeError, match="disconnected client$"):
            call(bare)
