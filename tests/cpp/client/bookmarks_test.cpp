// Bookmarks: the server's shared list, its edit locks and how promptly they go back, locks that
// outlive their connection, and odd answers.
#include <gtest/gtest.h>

#include <capnp/any.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bookmark.capnp.h"
#include "capnp/client/src/answer_reading.hpp"
#include "capnp/client/src/memory_watcher.hpp"
#include "messages.hpp"
#include "support.hpp"

namespace kavel::test {
namespace {

using network::Bookmark;
using network::BookmarkEditResult;
using network::CapnpClient;
using network::EditOutcome;
namespace wire = network::gen;

// The text failure_of gives for any call on a client whose connection has closed: the exception
// kind, a colon and the message. Both edit handles are checked against it once their connection is
// gone.
const std::string disconnected = "runtime_error: Attempt to call service on disconnected client";

// Turns each bookmark into "<id> #<transition_id> <description>" so that whole lists compare as
// strings. The description is appended byte for byte, so embedded NULs survive: bookmark 2 at
// transition 1234 with the 8-byte description "with\0nul" becomes the 16-byte "2 #1234 with\0nul".
std::vector<std::string> texts_of(const std::vector<Bookmark>& bookmarks)
{
    std::vector<std::string> texts;
    for (const Bookmark& bookmark : bookmarks) {
        texts.push_back(std::to_string(bookmark.id) + " #" + std::to_string(bookmark.transition_id) + " " +
                        bookmark.description);
    }
    return texts;
}

// The server starts with bookmarks 0 and 1, so one added through the first connection gets id 2.
// The second connection then sees all three in its list.
TEST(Bookmarks, EveryConnectionSeesTheSameList)
{
    TestServer server;
    CapnpClient first;
    CapnpClient second;
    connect(first, server);
    connect(second, server);

    // The explicit length keeps the NUL and the bytes after it. A plain literal would end the
    // description at the NUL.
    const Bookmark added = first.add_bookmark(1234, std::string("with\0nul", 8));
    EXPECT_EQ(texts_of({added}), (std::vector<std::string>{std::string("2 #1234 with\0nul", 16)}));
    EXPECT_EQ(texts_of(second.bookmarks()), (std::vector<std::string>{"0 #3 start of main", "1 #42 the answer",
                                                                      std::string("2 #1234 with\0nul", 16)}));
    // A single bookmark is fetched by id. An id the server does not hold (99) gives nullopt rather
    // than an exception.
    const std::optional<Bookmark> fetched = second.bookmark(1);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(texts_of({*fetched}), (std::vector<std::string>{"1 #42 the answer"}));
    EXPECT_EQ(second.bookmark(99), std::nullopt);
}

// Each bookmark operation is refused twice. First on a client that is not connected, with a
// message naming the operation. Then on a server built without the bookmark feature. Neither
// refusal may leave a Bookmarks call in the server's record.
TEST(Bookmarks, RefusalsComeBeforeAnythingIsSent)
{
    const std::vector<std::pair<const char*, std::function<void(CapnpClient&)>>> operations = {
        {"add bookmark", [](CapnpClient& c) { c.add_bookmark(1, "x"); }},
        {"get a bookmark", [](CapnpClient& c) { c.bookmark(1); }},
        {"get bookmarks", [](CapnpClient& c) { c.bookmarks(); }},
        {"edit bookmark", [](CapnpClient& c) { c.edit_bookmark(1); }},
    };
    testserver::Options without;
    without.bookmarks = false;
    TestServer server(without);
    CapnpClient client;
    // Named, not bound: lambdas cannot capture structured bindings before C++20.
    for (const auto& entry : operations) {
        // The name is copied into its own variable so the lambdas below can capture it.
        const std::string name = entry.first;
        const auto& operation = entry.second;
        SCOPED_TRACE(name);
        // The disconnected message embeds the operation's name, e.g. "Attempt to add bookmark on
        // disconnected client". So each refusal is checked to come from its own operation.
        EXPECT_EQ(failure_of([&] { operation(client); }),
                  std::string("runtime_error: Attempt to ") + name + " on disconnected client");
        connect(client, server);
        EXPECT_EQ(failure_of([&] { operation(client); }), "runtime_error: Bookmark feature disabled");
        // Each round ends disconnected, so the next operation's first check again meets a client
        // that is not connected.
        client.disconnect();
    }
    // rfind(prefix, 0) is 0 only when the interface name starts with "Bookmarks". Expecting it not
    // to be 0 for every recorded call shows that both refusals happened before sending.
    for (const auto& call : server.control().calls()) {
        EXPECT_NE(call.interface.rfind("Bookmarks", 0), 0u) << call.interface << "." << call.method;
    }
}

// A description that is not UTF-8 would be kept and handed to every client, none of which could
// read it as text (Python decodes strictly). Refused before anything is sent.
TEST(Bookmarks, DescriptionsThatAreNotUtf8AreRefusedBeforeSending)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"ASCII with a NUL", std::string("a\0b", 3), true},
        {"two bytes", "caf\xc3\xa9", true},
        {"last before the surrogates", "\xed\x9f\xbf", true},
        {"first after them", "\xee\x80\x80", true},
        {"four bytes", "\xf0\x9f\x98\x80", true},
        {"the last code point", "\xf4\x8f\xbf\xbf", true},
        {"a lone continuation byte", "\x80", false},
        {"Latin-1", "caf\xe9", false},
        {"overlong NUL", "\xc0\x80", false},
        {"overlong in three bytes", "\xe0\x9f\xbf", false},
        {"overlong in four bytes", "\xf0\x8f\xbf\xbf", false},
        {"a surrogate", "\xed\xa0\x80", false},
        {"beyond the last code point", "\xf4\x90\x80\x80", false},
        {"a lead byte never used", "\xf8\x88\x80\x80\x80", false},
        {"cut short at the end", "ok\xe2\x82", false},
        {"a continuation byte missing", "\xe2\x28\xa1", false},
    };
    TestServer server;
    CapnpClient client;
    connect(client, server);
    // One lock on bookmark 1 serves every case. Each valid description overwrites the previous
    // one, and each invalid one must be refused without touching it.
    BookmarkEditResult locked = client.edit_bookmark(1);
    ASSERT_EQ(locked.status, BookmarkEditResult::locked);
    std::size_t valid = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.valid) {
            // A valid description comes back unchanged from add, from the edit, and from a fresh
            // read of bookmark 1. This includes the NUL, the surrogate neighbours and the highest
            // code point.
            EXPECT_EQ(client.add_bookmark(7, c.bytes).description, c.bytes);
            EXPECT_EQ(locked.edit.edit_description(c.bytes), EditOutcome::done);
            EXPECT_EQ(client.bookmark(1)->description, c.bytes);
            ++valid;
        } else {
            // Both add and edit_description must give the same refusal, thrown on the client side.
            const std::string refused = "invalid_argument: A bookmark description must be valid UTF-8";
            EXPECT_EQ(failure_of([&] { client.add_bookmark(7, c.bytes); }), refused);
            EXPECT_EQ(failure_of([&] { locked.edit.edit_description(c.bytes); }), refused);
        }
    }
    // The server recorded exactly one add and one editDescription per valid case. So none of the
    // invalid descriptions left the client.
    EXPECT_EQ(server.control().calls("Bookmarks", "add").size(), valid);
    EXPECT_EQ(server.control().calls("Bookmarks.Edit", "editDescription").size(), valid);
}

TEST(Bookmarks, AnEditLockIsOneHoldersAtATime)
{
    TestServer server;
    CapnpClient client;
    CapnpClient other;
    connect(client, server);
    connect(other, server);

    // The first connection takes bookmark 0's lock and receives a usable handle.
    BookmarkEditResult locked = client.edit_bookmark(0);
    ASSERT_EQ(locked.status, BookmarkEditResult::locked);
    ASSERT_TRUE(locked.edit.has_impl());
    // While that lock is held, another connection is refused with already_locked and gets an empty
    // handle.
    const BookmarkEditResult refused = other.edit_bookmark(0);
    EXPECT_EQ(refused.status, BookmarkEditResult::already_locked);
    EXPECT_FALSE(refused.edit.has_impl());
    const BookmarkEditResult unknown = other.edit_bookmark(99);
    EXPECT_EQ(unknown.status, BookmarkEditResult::does_not_exist);
    // The handle returned for a missing bookmark is empty, and using it throws instead of sending.
    EXPECT_EQ(failure_of([&] { unknown.edit.edit_description("x"); }),
              "runtime_error: Accessing invalid BookmarkEdit");

    EXPECT_EQ(locked.edit.edit_description("changed"), EditOutcome::done);
    EXPECT_EQ(other.bookmark(0)->description, "changed");
    // delete_bookmark is called on an rvalue, yet the handle still holds its lock afterwards, as
    // asserted below.
    EXPECT_EQ(std::move(locked.edit).delete_bookmark(), EditOutcome::done);
    EXPECT_EQ(other.bookmark(0), std::nullopt);
    // The handle keeps the lock of the deleted bookmark; an edit through it changes nothing, and
    // says so.
    ASSERT_TRUE(locked.edit.has_impl());
    EXPECT_EQ(locked.edit.edit_description("again"), EditOutcome::already_deleted);
    EXPECT_EQ(std::move(locked.edit).delete_bookmark(), EditOutcome::already_deleted);
}

// wait_for_releases counts the server's releases of Bookmarks.Edit over the whole test. The
// expected count therefore climbs 1, 2, 3 as each lock is let go.
TEST(Bookmarks, ALockGoesBackAsSoonAsItsHolderLetsItGo)
{
    TestServer server;
    CapnpClient client;
    CapnpClient other;
    connect(client, server);
    connect(other, server);

    // Destroyed: the release leaves before the destructor returns, with no further call here.
    client.edit_bookmark(0);
    // The result above was a temporary, destroyed at the end of its statement, so its lock's
    // release is the first.
    ASSERT_TRUE(server.control().wait_for_releases("Bookmarks.Edit", 1));
    // The other connection can now lock bookmark 0. Its result is also a temporary, which makes
    // the second release.
    EXPECT_EQ(other.edit_bookmark(0).status, BookmarkEditResult::locked);
    ASSERT_TRUE(server.control().wait_for_releases("Bookmarks.Edit", 2));

    // Overwritten by a move: the same for the lock held before.
    BookmarkEditResult holder = client.edit_bookmark(0);
    BookmarkEditResult next = client.edit_bookmark(1);
    // Move assignment gives up holder's lock on bookmark 0, the third release. It takes over
    // next's lock on bookmark 1 and leaves next empty.
    holder.edit = std::move(next.edit);
    EXPECT_FALSE(next.edit.has_impl());
    ASSERT_TRUE(server.control().wait_for_releases("Bookmarks.Edit", 3));
    EXPECT_EQ(other.edit_bookmark(0).status, BookmarkEditResult::locked);
    // Bookmark 1 is still locked, now through holder, and holder's edits still reach the server.
    EXPECT_EQ(other.edit_bookmark(1).status, BookmarkEditResult::already_locked);
    EXPECT_EQ(holder.edit.edit_description("still held"), EditOutcome::done);
    EXPECT_EQ(other.bookmark(1)->description, "still held");
}

TEST(Bookmarks, LocksMayOutliveTheirConnection)
{
    TestServer server;
    // The client is held in an optional so that it can be destroyed before the handles taken from
    // it.
    std::optional<CapnpClient> client(std::in_place);
    connect(*client, server);
    BookmarkEditResult bookmark = client->edit_bookmark(0);
    std::optional<network::watcher::MemoryWatchers> watchers = client->memory_watcher();
    // A lock on memory watcher 0, taken alongside the bookmark lock on the same connection.
    auto watcher = watchers->edit(0);
    // Dropping the watchers object leaves the edit handle taken from it in place.
    watchers.reset();

    client->disconnect();
    // After disconnect, both handles refuse to send with the disconnected-client failure.
    EXPECT_EQ(failure_of([&] { bookmark.edit.edit_description("late"); }), disconnected);
    EXPECT_EQ(failure_of([&] { watcher.edit->edit_name("late"); }), disconnected);
    // The connection released both locks as it closed; the handles, destroyed after it and
    // after the client object, have nothing left to do.
    EXPECT_TRUE(server.control().wait_for_releases("Bookmarks.Edit", 1));
    EXPECT_TRUE(server.control().wait_for_releases("MemoryWatchers.Edit", 1));
    // Order matters here: the client goes first, then the bookmark handle, then the watcher
    // handle. Their destruction must not fail or send anything.
    client.reset();
    bookmark = BookmarkEditResult();
    watcher.edit.reset();

    CapnpClient other;
    connect(other, server);
    // A new connection can take both locks again, which shows the server released them when the
    // first connection closed.
    EXPECT_EQ(other.edit_bookmark(0).status, BookmarkEditResult::locked);
    EXPECT_EQ(other.memory_watcher()->edit(0).status, 0);
}

// Answers a real server would not give.
TEST(Bookmarks, OddAnswers)
{
    TestServer server;
    CapnpClient client;
    connect(client, server);
    using EditResults = wire::Bookmarks::EditResults;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> results;
        std::int32_t status;
    };
    const std::vector<Case> cases = {
        {"doesNotExist", message_of<EditResults>([](auto r) { r.initEditResult().initErr().setDoesNotExist(); }), 2},
        {"alreadyLocked", message_of<EditResults>([](auto r) { r.initEditResult().initErr().setAlreadyLocked(); }), 1},
        {"an unknown reason", message_of<EditResults>([](auto r) { set_union_tag(r.initEditResult().initErr(), 7); }), 1},
        {"an unknown tag", message_of<EditResults>([](auto r) { set_union_tag(r.initEditResult(), 5); }), 1},
    };
    for (const Case& odd : cases) {
        SCOPED_TRACE(odd.what);
        // The canned message replaces the server's reply to Bookmarks.edit for the calls that
        // follow.
        server.control().set_canned_results("Bookmarks", "edit", odd.results);
        const BookmarkEditResult result = client.edit_bookmark(0);
        EXPECT_EQ(result.status, odd.status);
        EXPECT_FALSE(result.edit.has_impl());
    }

    // A list of records that hold no bytes claims as many as it likes.
    capnp::MallocMessageBuilder claiming;
    // The root struct has one pointer to a list of 2^28 VOID elements. VOID elements take no
    // bytes, so the message stays tiny while its count is huge. The client's answer bound must
    // refuse it with AnswerBound::refusal instead of walking it.
    claiming.initRoot<capnp::AnyPointer>()
        .initAsAnyStruct(0, 1)
        .getPointerSection()[0]
        .initAsAnyList(capnp::ElementSize::VOID, 1u << 28);
    const auto bytes = capnp::messageToFlatArray(claiming);
    server.control().set_canned_results("Bookmarks", "bookmarks",
                                        {bytes.asBytes().begin(), bytes.asBytes().end()});
    EXPECT_EQ(failure_of([&] { client.bookmarks(); }),
              std::string("runtime_error: ") + network::AnswerBound::refusal);

    // A reply with only the id set. Unset fields read as their defaults, transition 0 and an empty
    // description, so the text is "5 #0 ".
    server.control().set_canned_results("Bookmarks", "bookmark", message_of<wire::Bookmarks::BookmarkResults>([](auto r) {
                                            r.initBookmark().setId(5);
                                        }));
    EXPECT_EQ(texts_of({*client.bookmark(5)}), (std::vector<std::string>{"5 #0 "}));
}

}  // namespace
}  // namespace kavel::test
