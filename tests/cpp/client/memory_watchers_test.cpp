// Memory watchers: the service's operations, its edit locks, empty handles and odd answers.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capnp/client/src/memory_watcher.hpp"
#include "messages.hpp"
#include "support.hpp"

namespace kavel::test {
namespace {

using network::CapnpClient;
using network::watcher::Edit;
using network::watcher::MemoryWatchers;
namespace wire = network::gen::watcher;

// "id name: description, <wire address> <bits> bits, type <tag>"
std::string text_of(wire::MemoryWatchers::MemoryWatcher::Reader watcher)
{
    const auto data = watcher.getData();
    const auto range = data.getMemoryRange();
    return std::to_string(watcher.getId()) + " " + data.getName().cStr() + ": " + data.getDescription().cStr() +
           ", " + wire_address_text(range.getAddress().getVirtual()) + " " +
           std::to_string(range.getSizeInBits()) + " bits, type " +
           std::to_string(static_cast<int>(data.getType().which()));
}

// Lists the watchers with a single watchers() call and formats each one in the order the server
// answers, so a test can compare the whole list with one vector of expected strings.
std::vector<std::string> all_of(MemoryWatchers& watchers)
{
    std::vector<std::string> texts;
    const auto answer = watchers.watchers();
    for (const auto watcher : answer.getWatchers()) {
        texts.push_back(text_of(watcher));
    }
    return texts;
}

// Two clients share one server, so the other client sees each add, edit and delete, and it also
// meets the first client's edit lock.
TEST(MemoryWatchers, OperationsAndLocks)
{
    TestServer server;
    CapnpClient client;
    CapnpClient other;
    connect(client, server);
    connect(other, server);
    std::optional<MemoryWatchers> watchers = client.memory_watcher();
    ASSERT_TRUE(watchers);
    std::optional<MemoryWatchers> others = other.memory_watcher();

    // The server starts with two watchers, ids 0 and 1, checked by count and by the full listing.
    EXPECT_EQ(watchers->count(), 2u);
    EXPECT_EQ(all_of(*watchers), (std::vector<std::string>{
                                     "0 counter: the loop's counter, linear 0x403000 64 bits, type 1",
                                     "1 buffer: the marker's slots, linear 0x404000 512 bits, type 3",
                                 }));
    // The request sets only a name, so the new watcher gets the next id, 2, and defaults for the
    // rest: an empty description, linear address 0, 0 bits and type tag 0.
    auto added = watchers->add_watcher_request();
    added.initData().setName("new");
    EXPECT_EQ(text_of(watchers->add_watcher(std::move(added)).getWatcher()), "2 new: , linear 0x0 0 bits, type 0");
    // Reading the count through the other client shows that the add changed the shared server
    // state.
    EXPECT_EQ(others->count(), 3u);
    // An unknown id is answered with no watcher, not with a failure.
    EXPECT_FALSE(watchers->watcher(7).hasWatcher());

    // Status 0 grants the lock. While this client holds watcher 1, the other client gets status 1.
    // For the unknown id 7 it gets status 2 and no Edit handle.
    auto locked = watchers->edit(1);
    ASSERT_EQ(locked.status, 0);
    EXPECT_EQ(others->edit(1).status, 1);
    const auto unknown = others->edit(7);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_FALSE(unknown.edit);

    Edit& edit = *locked.edit;
    edit.edit_name("slots");
    edit.edit_description("eight of them");
    // Shared with every client: text that no client could read back is refused before sending.
    EXPECT_EQ(failure_of([&] { edit.edit_name("\xff"); }),
              "invalid_argument: A memory watcher name must be valid UTF-8");
    EXPECT_EQ(failure_of([&] { edit.edit_description("caf\xe9"); }),
              "invalid_argument: A memory watcher description must be valid UTF-8");
    // The address is reached through nested init calls. The size is then set through
    // getMemoryRange on the range that was just initialised.
    auto range = edit.edit_memory_range_request();
    range.initMemoryRange().initAddress().initVirtual().setLinear(0x404008);
    range.getMemoryRange().setSizeInBits(64);
    edit.edit_memory_range(std::move(range));
    auto type = edit.edit_type_request();
    type.initType().initBuffer().setGrouping(wire::MemoryWatchers::Type::Grouping::QWORD);
    edit.edit_type(std::move(type));
    // Each edit is applied on the server as it is sent, so the other client reads the new name,
    // description, range and type at once.
    EXPECT_EQ(text_of(others->watcher(1).getWatcher()), "1 slots: eight of them, linear 0x404008 64 bits, type 2");
    // edit_all replaces the whole data record. Fields the request leaves unset go back to
    // defaults, so only the name "whole" remains.
    auto all = edit.edit_all_request();
    all.initData().setName("whole");
    edit.edit_all(std::move(all));
    EXPECT_EQ(text_of(others->watcher(1).getWatcher()), "1 whole: , linear 0x0 0 bits, type 0");

    // Deleting through the rvalue Edit removes watcher 1 for every client, so the count drops back
    // to 2.
    std::move(edit).delete_watcher();
    EXPECT_EQ(others->count(), 2u);
    // An edit of the deleted watcher is answered alreadyDeleted, which is not read.
    edit.edit_name("late");
    // A second delete of the gone watcher is not wrapped in failure_of, so the test fails if it
    // throws.
    std::move(edit).delete_watcher();

    // Given back at once as the result goes, with no further call here.
    locked = {};
    EXPECT_TRUE(server.control().wait_for_releases("MemoryWatchers.Edit", 1));
}

// Moved-from handles are empty. Every operation on them, including building a request, must throw
// the "isn't ready" error without reaching the server.
TEST(MemoryWatchers, EmptyHandlesRefuseBeforeSending)
{
    TestServer server;
    CapnpClient client;
    connect(client, server);
    std::optional<MemoryWatchers> watchers = client.memory_watcher();
    auto locked = watchers->edit(0);
    // Requests made while the handles held something, sent after they were emptied.
    auto add = watchers->add_watcher_request();
    auto range = locked.edit->edit_memory_range_request();
    auto type = locked.edit->edit_type_request();
    auto all = locked.edit->edit_all_request();
    // Moving out empties *watchers and *locked.edit. The const copies keep the capabilities alive,
    // so emptiness, not a release, causes the refusals.
    const MemoryWatchers taken = std::move(*watchers);
    const Edit taken_edit = std::move(*locked.edit);
    server.control().clear_calls();

    const std::string watchers_text = "runtime_error: The memory watcher client isn't ready.";
    const std::string edit_text = "runtime_error: The memory watcher edit client isn't ready.";
    MemoryWatchers& empty = *watchers;
    Edit& empty_edit = *locked.edit;
    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {watchers_text, [&] { empty.add_watcher_request(); }},
        {watchers_text, [&] { empty.add_watcher(std::move(add)); }},
        {watchers_text, [&] { empty.watcher(0); }},
        {watchers_text, [&] { empty.watchers(); }},
        {watchers_text, [&] { empty.count(); }},
        {watchers_text, [&] { empty.edit(0); }},
        {edit_text, [&] { empty_edit.edit_name("x"); }},
        {edit_text, [&] { empty_edit.edit_description("x"); }},
        {edit_text, [&] { empty_edit.edit_memory_range_request(); }},
        {edit_text, [&] { empty_edit.edit_memory_range(std::move(range)); }},
        {edit_text, [&] { empty_edit.edit_type_request(); }},
        {edit_text, [&] { empty_edit.edit_type(std::move(type)); }},
        {edit_text, [&] { empty_edit.edit_all_request(); }},
        {edit_text, [&] { empty_edit.edit_all(std::move(all)); }},
        {edit_text, [&] { std::move(empty_edit).delete_watcher(); }},
    };
    // The index goes into the failure message so a failing entry can be found in the table.
    for (std::size_t i = 0; i < operations.size(); ++i) {
        EXPECT_EQ(failure_of(operations[i].second), operations[i].first) << i;
    }
    // The ping shows the connection still works. Because it is the only recorded call, none of the
    // refused operations reached the server.
    client.ping();
    EXPECT_EQ(calls_of(server, 1), (std::vector<std::string>{"KavelServer.ping"}));
}

TEST(MemoryWatchers, OddAnswers)
{
    TestServer server;
    CapnpClient client;
    connect(client, server);
    std::optional<MemoryWatchers> watchers = client.memory_watcher();
    using EditResults = wire::MemoryWatchers::EditResults;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> results;
        int status;
    };
    // Canned edit answers: doesNotExist maps to status 2. An error with the unknown reason tag 9,
    // or a result with the unknown tag 3, both give status 1. None of the three gives an Edit
    // handle.
    const std::vector<Case> cases = {
        {"doesNotExist", message_of<EditResults>([](auto r) { r.initEditResult().initErr().setDoesNotExist(); }), 2},
        {"an unknown reason", message_of<EditResults>([](auto r) { set_union_tag(r.initEditResult().initErr(), 9); }), 1},
        {"an unknown tag", message_of<EditResults>([](auto r) { set_union_tag(r.initEditResult(), 3); }), 1},
    };
    for (const Case& odd : cases) {
        SCOPED_TRACE(odd.what);
        server.control().set_canned_results("MemoryWatchers", "edit", odd.results);
        const auto result = watchers->edit(0);
        EXPECT_EQ(result.status, odd.status);
        EXPECT_FALSE(result.edit);
    }
    // An empty reply to count reads as 0 rather than as a failure.
    server.control().set_behaviour("MemoryWatchers", "count", {Reply::empty, ""});
    EXPECT_EQ(watchers->count(), 0u);
    // Failures pass unchanged.
    server.control().set_behaviour("MemoryWatchers", "watchers", {Reply::error, "std::exception: no"});
    EXPECT_EQ(failure_of([&] { watchers->watchers(); }), "kj:failed: remote exception: std::exception: no");
}

}  // namespace
}  // namespace kavel::test
