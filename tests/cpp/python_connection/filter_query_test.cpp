// The walks of filter queries without the interpreter: what a failed call leaves of the walk, and
// answers that do not move it on.
#include <gtest/gtest.h>
#include <kj/exception.h>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <string>
#include <vector>

#include "filter.capnp.h"

#include "python/filter_query.hpp"
#include "testserver/server.hpp"

namespace kavel::test {
namespace {

using network::filter::FilterRange;
using network::filter::RingFilterPolicy;
using python::KavelConnection;
using testserver::Reply;
using testserver::TestServer;

// demo runs in ring 3 over [105, 117), [119, 281), [441, 615), [857, 1031), ...
const std::vector<extracted::Process> demo = {{true, 0x2000, 1, 42, "demo"}};

std::string dump(const std::vector<FilterRange>& ranges)
{
    std::string text;
    for (const FilterRange& range : ranges) {
        text += "[" + std::to_string(range.begin) + ", " + std::to_string(range.end) + ") ";
    }
    return text;
}

// Results of Query.nextRange or previousRange holding `some` [begin, end).
std::vector<std::uint8_t> range_answer(std::uint64_t begin, std::uint64_t end)
{
    capnp::MallocMessageBuilder message;
    auto some = message.initRoot<network::gen::filter::Query::NextRangeResults>().initRange().initSome();
    some.setBegin(begin);
    some.setEnd(end);
    const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
    const auto bytes = words.asBytes();
    return {bytes.begin(), bytes.end()};
}

TEST(FilterQueryWalk, AFailedCallLosesNoRangeAndTheRetryReturnsEachOnce)
{
    TestServer server;
    KavelConnection connection("127.0.0.1", server.port());
    const auto whole = [&](std::uint64_t from, std::uint64_t to) {
        return next_filter_ranges(connection, open_filter_query(connection, demo, RingFilterPolicy::R3Only, from, to),
                                  100);
    };
    const struct {
        const char* method;
        std::uint64_t from, to;
    } cases[] = {{"nextRange", 110, 1000}, {"previousRange", 1000, 110}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const std::string expected = dump(whole(c.from, c.to));
        ASSERT_EQ(expected.empty(), false);
        // Two ranges collected, then the server fails; a retry starts where the failed call did.
        const std::uint64_t handle = open_filter_query(connection, demo, RingFilterPolicy::R3Only, c.from, c.to);
        server.control().queue_reply("Query", c.method, {Reply::answer, ""});
        server.control().queue_reply("Query", c.method, {Reply::error, "boom"});
        EXPECT_THROW(next_filter_ranges(connection, handle, 100), kj::Exception);
        EXPECT_EQ(dump(next_filter_ranges(connection, handle, 100)), expected);
        EXPECT_EQ(dump(next_filter_ranges(connection, handle, 100)), "");
        EXPECT_FALSE(connection.filter_queries().holds(handle));
    }
    EXPECT_EQ(dump(whole(110, 1000)), "[110, 117) [119, 281) [441, 615) [857, 1001) ");
}

TEST(FilterQueryWalk, AnAnswerThatDoesNotMovePastTheCursorEndsTheWalk)
{
    TestServer server;
    KavelConnection connection("127.0.0.1", server.port());
    const struct {
        const char* method;
        std::uint64_t from, to;
        std::vector<std::uint8_t> answer;
        const char* expected;
    } cases[] = {
        // From 200 forward the cursor is at 280 after the first range: a range ending at 281
        // would give 280 again, one ending before it would go back.
        {"nextRange", 200, 5000, range_answer(105, 117), "[200, 281) "},
        {"nextRange", 200, 5000, range_answer(270, 281), "[200, 281) "},
        {"nextRange", 200, 5000, range_answer(0, 0), "[200, 281) "},
        // From 300 backward nothing holds 300: the cursor stays there.
        {"previousRange", 300, 0, range_answer(441, 615), ""},
        {"previousRange", 300, 0, range_answer(300, 310), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + dump({{c.from, c.to}}));
        server.control().clear_behaviours();
        server.control().set_canned_results("Query", c.method, c.answer);
        const std::uint64_t handle = open_filter_query(connection, demo, RingFilterPolicy::R3Only, c.from, c.to);
        server.control().clear_calls();
        EXPECT_EQ(dump(next_filter_ranges(connection, handle, 100)), c.expected);
        EXPECT_EQ(server.control().calls("Query", c.method).size(), 1u);
        EXPECT_EQ(dump(next_filter_ranges(connection, handle, 100)), "");
        EXPECT_FALSE(connection.filter_queries().holds(handle));
    }
}

}  // namespace
}  // namespace kavel::test
