// The text forms of faults and of the standard-input commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testserver/command.hpp"

namespace kavel::testserver {
namespace {

// The interface ends at the last dot, so "Bookmarks.Edit" stays whole. Text after "error:" is kept
// from the first colon, including later colons. An option is refused when it lacks "=" or a dot,
// has an empty method, or names an unknown reply.
TEST(Command, FaultOptions)
{
    struct Case {
        std::string option;
        std::string interface;  // empty: refused
        std::string method;
        Reply reply;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"KavelServer.ping=error:no: not now", "KavelServer", "ping", Reply::error,
         "no: not now"},
        {"KavelServer.debugger=disconnected", "KavelServer", "debugger", Reply::disconnected,
         ""},
        {"Bookmarks.Edit.deleteBookmark=hang", "Bookmarks.Edit", "deleteBookmark", Reply::hang,
         ""},
        {"Connection.accept=close", "Connection", "accept", Reply::close, ""},
        {"KavelServer.ping", "", "", Reply::answer, ""},
        {"ping=error", "", "", Reply::answer, ""},
        {"KavelServer.=null", "", "", Reply::answer, ""},
        {"KavelServer.ping=explode", "", "", Reply::answer, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        if (c.interface.empty()) {
            EXPECT_THROW(parse_fault_option(c.option), std::invalid_argument);
            continue;
        }
        const Fault fault = parse_fault_option(c.option);
        EXPECT_EQ(fault.interface, c.interface);
        EXPECT_EQ(fault.method, c.method);
        EXPECT_EQ(fault.behaviour.reply, c.reply);
        EXPECT_EQ(fault.behaviour.text, c.text);
    }
}

// The form is calls or calls:bytes, and bytes keeps its default when left out. A sign, a unit
// suffix, an empty part, a third part or a count as large as the last case is refused.
TEST(Command, CallLogLimitOptions)
{
    struct Case {
        std::string option;
        bool refused;
        CallLogLimit limit;
    };
    const std::size_t default_bytes = CallLogLimit().bytes;
    const std::vector<Case> cases = {
        {"500", false, {500, default_bytes}},
        {"0", false, {0, default_bytes}},
        {"20:4096", false, {20, 4096}},
        {"1000000000000:0", false, {1000000000000, 0}},
        {"", true, {}},
        {"many", true, {}},
        {"-1", true, {}},
        {"20:", true, {}},
        {":4096", true, {}},
        {"20:4k", true, {}},
        {"1:2:3", true, {}},
        {"1234567890123456789", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        if (c.refused) {
            EXPECT_THROW(parse_call_log_limit(c.option), std::invalid_argument);
            continue;
        }
        const CallLogLimit limit = parse_call_log_limit(c.option);
        EXPECT_EQ(limit.calls, c.limit.calls);
        EXPECT_EQ(limit.bytes, c.limit.bytes);
    }
}

// Every line, good or bad, answers exactly one line. A trailing \r is dropped, while double spaces
// inside the error text are kept. "-" sets an empty classic reply.
TEST(Command, LinesChangeTheControlAndAreAnsweredOnce)
{
    Control control;
    const auto reply = [&](const std::string& line) {
        const auto lines = run_command(control, line);
        EXPECT_EQ(lines.size(), 1u) << line;
        return lines.back();
    };

    EXPECT_EQ(reply("fault KavelServer.ping error remote  text kept\r"), "OK");
    Behaviour set = control.behaviour("KavelServer", "ping");
    EXPECT_EQ(set.reply, Reply::error);
    EXPECT_EQ(set.text, "remote  text kept");
    EXPECT_EQ(reply("fault KavelServer.trace null"), "OK");
    EXPECT_EQ(control.behaviour("KavelServer", "trace").reply, Reply::null);
    EXPECT_EQ(reply("reply 50857 2A00000000000000"), "OK");
    EXPECT_EQ(control.classic_reply(50857), (std::vector<std::uint8_t>{0x2a, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(reply("reply 7 -"), "OK");
    EXPECT_EQ(control.classic_reply(7), std::vector<std::uint8_t>{});
    EXPECT_EQ(reply("results Trace.Transition.transitionData 0001"), "OK");
    EXPECT_EQ(control.canned_results("Trace.Transition", "transitionData"),
              (std::vector<std::uint8_t>{0x00, 0x01}));

    // Each bad line answers "ERR ..." and leaves earlier settings in place, as the ping check
    // after the loop shows. An id of 65536 or -1 is refused while 50857 is accepted. Odd-length or
    // non-hex bytes, extra words, and "-" for results are refused.
    for (const char* bad : {"", "fault", "fault KavelServer.ping", "fault ping error",
                            "fault KavelServer.ping sometimes", "clear now", "shutdown", "reply",
                            "reply 50857", "reply 65536 00", "reply -1 00", "reply x 00",
                            "reply 1 0", "reply 1 zz", "reply 1 00 00", "results",
                            "results Trace.transition", "results Trace.transition -",
                            "results transition 00", "results Trace.transition 00 00"}) {
        EXPECT_EQ(reply(bad).rfind("ERR ", 0), 0u) << bad;
    }
    EXPECT_EQ(control.behaviour("KavelServer", "ping").reply, Reply::error);

    // clear resets every fault to answer and drops the classic replies and canned results.
    EXPECT_EQ(reply("clear"), "OK");
    EXPECT_EQ(control.behaviour("KavelServer", "ping").reply, Reply::answer);
    EXPECT_EQ(control.behaviour("KavelServer", "trace").reply, Reply::answer);
    EXPECT_EQ(control.classic_reply(50857), std::nullopt);
    EXPECT_EQ(control.canned_results("Trace.Transition", "transitionData"), std::nullopt);
}

// Queued replies come out first in, first out, ahead of the canned results, even those set after
// the queueing. The canned results then repeat on each take. An empty text shows as the double
// space in "answer  2".
TEST(Command, QueuedRepliesAnswerInTurnBeforeTheCannedResults)
{
    Control control;
    const auto next = [&] {
        const auto reply = control.take_canned_reply("Query", "nextN");
        if (!reply) {
            return std::string("trace");
        }
        return std::string(reply_name(reply->first.reply)) + " " + reply->first.text + " " +
               std::to_string(reply->second.size());
    };
    control.queue_reply("Query", "nextN", {Reply::answer, ""}, {1, 2});
    control.queue_reply("Query", "nextN", {Reply::error, "boom"});
    EXPECT_EQ(next(), "answer  2");
    control.set_canned_results("Query", "nextN", {3});
    EXPECT_EQ(next(), "error boom 0");
    EXPECT_EQ(next(), "answer  1");
    EXPECT_EQ(next(), "answer  1");
    // Lookups match the method name exactly, so "next" finds nothing queued for "nextN".
    EXPECT_EQ(control.take_canned_reply("Query", "next"), std::nullopt);

    control.queue_reply("Query", "nextN", {Reply::hang, ""});
    // clear also drops the still-queued hang reply, so the next take finds nothing.
    EXPECT_EQ(run_command(control, "clear"), (std::vector<std::string>{"OK"}));
    EXPECT_EQ(next(), "trace");
}

// Calls are listed in recording order and end with "OK". A call with a number prints its bytes as
// hex, or "-" when there are none. A call without a number prints its session text, if it has one.
TEST(Command, CallsAreListedThenCleared)
{
    Control control;
    control.record({1, "Connection", "accept", std::nullopt, {}, {}, {}, {}});
    control.record({1, "NetworkService", "call", 513, {0x00, 0xab, 0x10}, {}, {}, {}});
    control.record({2, "NetworkService", "call", 7, {}, {}, {}, {}});
    control.record({2, "Sessions", "pingSession", std::nullopt, {}, {}, {}, "session=a b"});

    EXPECT_EQ(run_command(control, "calls"),
              (std::vector<std::string>{"CALL 1 Connection.accept",
                                        "CALL 1 NetworkService.call 513 00ab10",
                                        "CALL 2 NetworkService.call 7 -",
                                        "CALL 2 Sessions.pingSession session=a b", "OK"}));
    EXPECT_EQ(run_command(control, "clear-calls"), (std::vector<std::string>{"OK"}));
    EXPECT_EQ(run_command(control, "calls"), (std::vector<std::string>{"OK"}));
}

// Counts are kept per interface name, and a name never released counts 0. A missing name, a
// non-number or an extra word is refused.
TEST(Command, ReleasesAreCountedPerInterface)
{
    Control control;
    control.record_release("EventsIterator");
    control.record_release("EventsIterator");
    EXPECT_EQ(run_command(control, "releases EventsIterator"), (std::vector<std::string>{"RELEASES 2", "OK"}));
    EXPECT_EQ(run_command(control, "releases Context"), (std::vector<std::string>{"RELEASES 0", "OK"}));
    // With a count, once there are that many (they are here already).
    EXPECT_EQ(run_command(control, "releases EventsIterator 2"), (std::vector<std::string>{"RELEASES 2", "OK"}));
    for (const char* bad : {"releases", "releases EventsIterator now", "releases EventsIterator 1 2"}) {
        EXPECT_EQ(run_command(control, bad).back().rfind("ERR ", 0), 0u) << bad;
    }
}

// Without a pusher, push answers one ERR line. The pusher's return value is reported as "PUSHED
// n".
TEST(Command, PushesGoToTheRunningServer)
{
    Control control;
    EXPECT_EQ(run_command(control, "push Bookmarks.Subscriber.bookmarkDeleted -"),
              (std::vector<std::string>{"ERR No server runs to push a notification"}));

    std::vector<Notification> pushed;
    control.set_pusher([&](const Notification& notification) {
        if (notification.method == "unknown") {
            throw std::invalid_argument("No method unknown");
        }
        pushed.push_back(notification);
        return std::size_t{3};
    });
    // The spaces that separate the bytes from the session are skipped, while the session's inner
    // and trailing spaces are kept: "a  session ".
    EXPECT_EQ(run_command(control, "push Sessions.Subscriber.onPublishTransition 0A00  a  session "),
              (std::vector<std::string>{"PUSHED 3", "OK"}));
    EXPECT_EQ(run_command(control, "push Bookmarks.Subscriber.bookmarkDeleted -"),
              (std::vector<std::string>{"PUSHED 3", "OK"}));
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(pushed[0].interface, "Sessions.Subscriber");
    EXPECT_EQ(pushed[0].method, "onPublishTransition");
    EXPECT_EQ(pushed[0].params, (std::vector<std::uint8_t>{0x0a, 0x00}));
    EXPECT_EQ(pushed[0].session, "a  session ");
    EXPECT_EQ(pushed[1].interface, "Bookmarks.Subscriber");
    EXPECT_TRUE(pushed[1].params.empty());
    EXPECT_TRUE(pushed[1].session.empty());

    // A missing part, a name without a dot, odd-length hex, and an invalid_argument thrown by the
    // pusher each answer a single ERR line.
    for (const char* bad : {"push", "push Bookmarks.Subscriber.bookmarkDeleted", "push bookmarkDeleted 00",
                            "push Bookmarks.Subscriber.bookmarkDeleted 0", "push Bookmarks.Subscriber.unknown -"}) {
        const auto lines = run_command(control, bad);
        ASSERT_EQ(lines.size(), 1u) << bad;
        EXPECT_EQ(lines[0].rfind("ERR ", 0), 0u) << bad;
    }
    // None of the refused lines reached the pusher.
    EXPECT_EQ(pushed.size(), 2u);
}

}  // namespace
}  // namespace kavel::testserver
