// Sessions: publishing (and the wire form of a published address), pinging and listing, and
// what is refused before anything is sent.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capnp/client/src/push.hpp"
#include "messages.hpp"
#include "session.capnp.h"
#include "support.hpp"

namespace kavel::test {
namespace {

using extracted::SegmentRegister;
using extracted::VirtualAddress;
using network::CapnpClient;
using network::Session;
namespace wire = network::gen;

std::vector<std::string> details_of(TestServer& server, const char* method)
{
    std::vector<std::string> details;
    for (const auto& call : server.control().calls("Sessions", method)) {
        details.push_back(call.detail);
    }
    return details;
}

TEST(Sessions, PublishPingAndList)
{
    TestServer server;
    CapnpClient client;
    connect(client, server);

    EXPECT_TRUE(client.list_sessions().empty());
    // Answers false here, yet the call is still recorded and its detail checked below.
    EXPECT_FALSE(client.publish_transition("nobody", 12));
    EXPECT_EQ(client.ping_session("b"), 0u);
    // An empty name is accepted: it is sent as "session=" and listed as a session of its own.
    EXPECT_EQ(client.ping_session(""), 0u);
    // Each pinged session shows in the listing with 0 subscribers, and "" comes before "b"
    // although "b" was pinged first.
    EXPECT_EQ(client.list_sessions(), (std::vector<Session>{{"", 0}, {"b", 0}}));
    EXPECT_EQ(details_of(server, "publishTransition"), (std::vector<std::string>{"session=nobody transition=12"}));
    EXPECT_EQ(details_of(server, "pingSession"), (std::vector<std::string>{"session=b", "session="}));

    // Always a virtual address, in the form the address conversion gives it.
    struct Case {
        // The address handed to publish_address.
        VirtualAddress address;
        const char* wire;
    };
    const std::vector<Case> cases = {
        {VirtualAddress(0x1000), "virtual.linear:0x1000"},
        {VirtualAddress(SegmentRegister::fs, 0x10), "virtual.logical.register:fs:0x10"},
        {VirtualAddress(SegmentRegister::ss, 0x20), "virtual.logical.register:ss:0x20"},
        {VirtualAddress(0x33, 0x8), "virtual.logical.index:0x33:0x8"},
    };
    // Each expected detail wraps the case's wire form between the session name and the fixed size
    // 64 and name "at here".
    std::vector<std::string> expected;
    for (const Case& published : cases) {
        EXPECT_FALSE(client.publish_address("dump", published.address, 64, "at here"));
        expected.push_back(std::string("session=dump address=") + published.wire + " size=64 name=at here");
    }
    EXPECT_EQ(details_of(server, "publishAddress"), expected);
}

TEST(Sessions, RefusalsComeBeforeAnythingIsSent)
{
    // The explicit length keeps the embedded NUL; built from the literal alone the string would
    // stop after "a".
    const std::string with_nul("a\0b", 3);
    // The lone byte 0xE9 opens a multi-byte UTF-8 sequence that the string ends before completing,
    // so the name is not valid UTF-8.
    const std::string not_utf8 = "caf\xe9";
    // Pairs each expected failure text with the operation that should raise it; entry 0 has no
    // operation, its text being what every call on an unconnected client gives.
    const std::vector<std::pair<std::string, std::function<void(CapnpClient&)>>> refused = {
        {"runtime_error: Attempt to call service on disconnected client", {}},
        {"invalid_argument: A session name must not contain a NUL character",
         [&](CapnpClient& c) { c.publish_transition(with_nul, 5); }},
        {"invalid_argument: A session name must not contain a NUL character",
         [&](CapnpClient& c) { c.publish_address(with_nul, VirtualAddress(1), 1, "n"); }},
        {"invalid_argument: An address name must not contain a NUL character",
         [&](CapnpClient& c) { c.publish_address("s", VirtualAddress(1), 1, with_nul); }},
        {"invalid_argument: A session name must not contain a NUL character",
         [&](CapnpClient& c) { c.ping_session(with_nul); }},
        {"invalid_argument: A session name must not contain a NUL character",
         [&](CapnpClient& c) { c.subscribe(with_nul, {}); }},
        {"invalid_argument: A session name must be valid UTF-8",
         [&](CapnpClient& c) { c.publish_transition(not_utf8, 5); }},
        {"invalid_argument: A session name must be valid UTF-8",
         [&](CapnpClient& c) { c.publish_address(not_utf8, VirtualAddress(1), 1, "n"); }},
        {"invalid_argument: An address name must be valid UTF-8",
         [&](CapnpClient& c) { c.publish_address("s", VirtualAddress(1), 1, not_utf8); }},
        {"invalid_argument: A session name must be valid UTF-8",
         [&](CapnpClient& c) { c.ping_session(not_utf8); }},
        {"invalid_argument: A session name must be valid UTF-8",
         [&](CapnpClient& c) { c.subscribe(not_utf8, {}); }},
        {"runtime_error: Unexpected segment register",
         [&](CapnpClient& c) {
             // Built as a logical address so the register field is used, then forced to 8, a value
             // the address conversion refuses.
             VirtualAddress odd(SegmentRegister::fs, 1);
             odd.segment_register = static_cast<SegmentRegister>(8);
             c.publish_address("s", odd, 1, "n");
         }},
    };
    TestServer server;
    CapnpClient client;
    const std::vector<std::function<void(CapnpClient&)>> every_operation = {
        [](CapnpClient& c) { c.publish_transition("s", 1); },
        [](CapnpClient& c) { c.publish_address("s", VirtualAddress(1), 1, "n"); },
        [](CapnpClient& c) { c.ping_session("s"); },
        [](CapnpClient& c) { c.list_sessions(); },
    };
    // Run before connect: every operation fails alike, whatever its arguments.
    for (const auto& operation : every_operation) {
        EXPECT_EQ(failure_of([&] { operation(client); }), refused[0].first);
    }
    connect(client, server);
    client.enable_push({});
    // Starts at 1, since entry 0 holds no operation to call.
    for (std::size_t i = 1; i < refused.size(); ++i) {
        EXPECT_EQ(failure_of([&] { refused[i].second(client); }), refused[i].first) << i;
    }
    client.disable_push();
    // None of the refused calls reached the server: each was refused on the client before sending.
    EXPECT_TRUE(server.control().calls("Sessions", "publishTransition").empty());
    EXPECT_TRUE(server.control().calls("Sessions", "publishAddress").empty());
    EXPECT_TRUE(server.control().calls("Sessions", "pingSession").empty());
    EXPECT_TRUE(server.control().calls("Sessions", "subscribe").empty());
}

TEST(Sessions, OddAnswers)
{
    TestServer server;
    CapnpClient client;
    connect(client, server);
    // Empty replies make each method's results read as defaults.
    for (const char* method : {"publishTransition", "publishAddress", "pingSession"}) {
        server.control().set_behaviour("Sessions", method, {Reply::empty, ""});
    }
    // So publishing answers false and pinging 0 even for a session that is followed.
    EXPECT_FALSE(client.publish_transition("followed", 1));
    EXPECT_FALSE(client.publish_address("followed", VirtualAddress(1), 1, "n"));
    EXPECT_EQ(client.ping_session("followed"), 0u);

    // The first entry sets only a count and the second only a name; the fields left unset read as
    // "" and 0.
    server.control().set_canned_results("Sessions", "listSessions",
                                        message_of<wire::Sessions::ListSessionsResults>([](auto results) {
                                            auto sessions = results.initSessions(2);
                                            sessions[0].setSubscriberCount(3);
                                            sessions[1].setName("named");
                                        }));
    EXPECT_EQ(client.list_sessions(), (std::vector<Session>{{"", 3}, {"named", 0}}));

    // A remote error reaches the caller as runtime_error carrying only the text after the
    // "std::exception: " prefix.
    server.control().set_behaviour("Sessions", "pingSession", {Reply::error, "std::exception: gone"});
    EXPECT_EQ(failure_of([&] { client.ping_session("s"); }), "runtime_error: gone");
    // A lost connection becomes a ConnectionError whose text keeps the "remote exception: "
    // prefix.
    server.control().set_behaviour("Sessions", "listSessions", {Reply::disconnected, "lost"});
    EXPECT_EQ(failure_of([&] { client.list_sessions(); }), "ConnectionError: remote exception: lost");
}

}  // namespace
}  // namespace kavel::test
