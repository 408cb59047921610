// The call log's limit: which calls it keeps, also as the limit changes or the log is cleared.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "testserver/control.hpp"

namespace kavel::testserver {
namespace {

// A classic call numbered by its service id, with a payload of `bytes` bytes.
RecordedCall classic_call(std::uint16_t number, std::size_t bytes)
{
    return {1, "NetworkService", "call", number, std::vector<std::uint8_t>(bytes, 0xab), {}, {}, {}};
}

std::size_t size_of_call(std::size_t bytes)
{
    return recorded_size(classic_call(0, bytes));
}

// The numbers of the calls kept, oldest first.
std::vector<std::uint16_t> kept(const Control& control)
{
    std::vector<std::uint16_t> numbers;
    for (const RecordedCall& call : control.calls()) {
        numbers.push_back(*call.service_id);
    }
    return numbers;
}

TEST(Control, TheCallLogKeepsTheNewestCallsWithinItsLimit)
{
    struct Case {
        const char* what;
        CallLogLimit limit;
        std::vector<std::size_t> payloads;  // call i has payloads[i] bytes
        std::vector<std::uint16_t> kept;
    };
    const std::size_t two_small = 2 * size_of_call(100);
    const std::vector<Case> cases = {
        {"all within the limit", {10, two_small * 5}, {100, 100, 100, 100, 100}, {0, 1, 2, 3, 4}},
        {"over the count, the oldest go", {3, two_small * 5}, {1, 2, 3, 4, 5}, {2, 3, 4}},
        {"over the bytes, the oldest go", {10, two_small}, {100, 100, 100, 100}, {2, 3}},
        {"a large call drops every older one", {10, two_small}, {100, 100, 1000}, {2}},
        {"a lone call over the bytes stays until the next", {10, two_small}, {1000, 100}, {1}},
        {"exactly at the limit", {2, two_small}, {100, 100}, {0, 1}},
        {"a limit of no calls keeps none", {0, two_small}, {100, 100}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Control control;
        control.set_call_log_limit(c.limit);
        for (std::size_t i = 0; i < c.payloads.size(); ++i) {
            control.record(classic_call(static_cast<std::uint16_t>(i), c.payloads[i]));
        }
        EXPECT_EQ(kept(control), c.kept);
    }
}

TEST(Control, TheLimitAppliesAtOnceAndCountsOnlyTheCallsKept)
{
    Control control;
    EXPECT_EQ(control.call_log_limit().calls, CallLogLimit().calls);
    for (std::uint16_t i = 0; i < 5; ++i) {
        control.record(classic_call(i, 100));
    }
    control.record({1, "KavelServer", "ping", std::nullopt, {}, {}, {}, {}});

    // A smaller limit drops the oldest now; a larger one brings nothing back.
    control.set_call_log_limit({3, CallLogLimit().bytes});
    EXPECT_EQ(control.calls().size(), 3u);
    EXPECT_EQ(control.calls("NetworkService", "call").size(), 2u);
    EXPECT_EQ(control.calls("NetworkService", "call")[0].service_id, 3);
    control.set_call_log_limit({10, CallLogLimit().bytes});
    EXPECT_EQ(control.calls().size(), 3u);
    EXPECT_TRUE(control.wait_for_calls("NetworkService", "call", 2, std::chrono::milliseconds(0)));
    EXPECT_FALSE(control.wait_for_calls("NetworkService", "call", 3, std::chrono::milliseconds(0)));

    // Clearing gives the bytes back: as many calls fit again as before.
    control.set_call_log_limit({10, 2 * size_of_call(100)});
    control.clear_calls();
    control.record(classic_call(7, 100));
    control.record(classic_call(8, 100));
    EXPECT_EQ(kept(control), (std::vector<std::uint16_t>{7, 8}));
}

}  // namespace
}  // namespace kavel::testserver
