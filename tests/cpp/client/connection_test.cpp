// Opening, replacing and closing a connection; ping and the server kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capnp/client/src/client_impl.hpp"
#include "support.hpp"

namespace kavel::test {
namespace {

using network::CapnpClient;
using testserver::Options;
using testserver::ServerKind;
namespace gen = network::gen;

// Builds server options from only the kind and the bookmarks flag, leaving every other field of
// Options at its default.
Options options_of(ServerKind kind, bool bookmarks)
{
    Options options;
    options.kind = kind;
    options.bookmarks = bookmarks;
    return options;
}

TEST(Connection, OpeningSequenceSendsFourRequestsAndKeepsTheAnswers)
{
    TestServer server;
    CapnpClient client;
    connect(client, server);
    ASSERT_TRUE(client.is_connected());

    // networkService and sessions travel pipelined ahead of the two awaited requests.
    EXPECT_EQ(calls_of(server, 1),
              (std::vector<std::string>{"Connection.accept", "KavelServer.networkService",
                                        "KavelServer.sessions", "KavelServer.debugger",
                                        "KavelServer.bookmarks"}));
    // The empty message passed to checked_impl would only be used if the client were disconnected,
    // because checked_impl throws a runtime_error carrying its argument in that case.
    auto& impl = client.checked_impl("");
    EXPECT_EQ(impl.host, "127.0.0.1");
    EXPECT_EQ(impl.port, server.port());
    EXPECT_TRUE(impl.bookmarks != nullptr);
    // The debugger answer is kept from the opening, and a default test server reports a trace
    // debugger.
    EXPECT_EQ(impl.debugger_answer.getResult().which(), gen::Debugger::TRACE);
}

TEST(Connection, ServerKindsAndBookmarks)
{
    // Each case pairs the server's options and its serverInfo behaviour with the expected answers
    // to is_trace_server and is_vmi_server, whether a bookmarks capability was kept, and which
    // debugger union the opening stored.
    struct Case {
        const char* what;
        Options options;
        Behaviour server_info;
        bool trace;
        bool vmi;
        bool bookmarks;
        gen::Debugger::Which debugger;
    };
    const std::vector<Case> cases = {
        {"trace", options_of(ServerKind::trace, true), {}, true, false, true,
         gen::Debugger::TRACE},
        {"vmi", options_of(ServerKind::vmi, true), {}, false, true, true, gen::Debugger::VMI},
        {"trace, null bookmarks", options_of(ServerKind::trace, false), {}, true, false, false,
         gen::Debugger::TRACE},
        {"vmi, null bookmarks", options_of(ServerKind::vmi, false), {}, false, true, false,
         gen::Debugger::VMI},
        // An answer without its record reads as a trace server, whatever the server is.
        {"serverInfo with null result", options_of(ServerKind::vmi, true), {Reply::null, {}},
         true, false, true, gen::Debugger::VMI},
        {"serverInfo without results", options_of(ServerKind::vmi, true), {Reply::empty, {}},
         true, false, true, gen::Debugger::VMI},
    };
    // Each case gets a fresh server so that its serverInfo call count starts at zero, and the
    // behaviour is set before connect so the opening already sees it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server(c.options);
        server.control().set_behaviour("KavelServer", "serverInfo", c.server_info);
        CapnpClient client;
        connect(client, server);
        EXPECT_EQ(client.is_trace_server(), c.trace);
        EXPECT_EQ(client.is_vmi_server(), c.vmi);
        auto& impl = client.checked_impl("");
        EXPECT_EQ(impl.bookmarks != nullptr, c.bookmarks);
        // The debugger union comes from the debugger request, not serverInfo, so the null and
        // empty serverInfo cases still keep VMI while reporting a trace server.
        EXPECT_EQ(impl.debugger_answer.getResult().which(), c.debugger);
        // Every question is a fresh request.
        EXPECT_EQ(server.control().calls("KavelServer", "serverInfo").size(), 2u);
    }
}

TEST(Connection, FailedOpeningPassesTheCapnpExceptionAndStaysDisconnected)
{
    // A server is started and destroyed in an inner scope only to obtain a port that has just been
    // released, which the final case then dials.
    std::uint16_t unused_port;
    {
        TestServer stopped;
        unused_port = stopped.port();
    }
    struct Case {
        const char* what;
        const char* interface;
        const char* method;
        Behaviour behaviour;
        kj::Exception::Type type;
        std::string description;  // empty: not checked
    };
    // Remote failures reach the caller with a "remote exception: " prefix on the server's text,
    // while closed connections only have their type checked.
    const std::vector<Case> cases = {
        {"debugger fails", "KavelServer", "debugger", {Reply::error, "no debugger here"},
         kj::Exception::Type::FAILED, "remote exception: no debugger here"},
        {"debugger fails as disconnected", "KavelServer", "debugger",
         {Reply::disconnected, "std::exception: gone"}, kj::Exception::Type::DISCONNECTED,
         "remote exception: std::exception: gone"},
        {"bookmarks fails", "KavelServer", "bookmarks", {Reply::error, "no bookmarks"},
         kj::Exception::Type::FAILED, "remote exception: no bookmarks"},
        {"closed during debugger", "KavelServer", "debugger", {Reply::close, {}},
         kj::Exception::Type::DISCONNECTED, ""},
        {"closed on accept", "Connection", "accept", {Reply::close, {}},
         kj::Exception::Type::DISCONNECTED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server;
        server.control().set_behaviour(c.interface, c.method, c.behaviour);
        CapnpClient client;
        // kj_failure yields an empty optional when the call completes and the caught kj exception
        // otherwise, so has_value means the opening failed.
        const auto failure = kj_failure([&] { connect(client, server); });
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->getType(), c.type);
        if (!c.description.empty()) {
            EXPECT_EQ(std::string(failure->getDescription().cStr()), c.description);
        }
        // A failed opening must leave no half-open connection behind.
        EXPECT_FALSE(client.is_connected());
    }

    SCOPED_TRACE("nothing listening");
    CapnpClient client;
    // The client is called directly rather than through the helper, because there is no TestServer
    // to pass.
    const auto refused = kj_failure([&] { client.connect("127.0.0.1", unused_port); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->getType(), kj::Exception::Type::DISCONNECTED);
    EXPECT_FALSE(client.is_connected());
}

TEST(Connection, ConnectRefusesBadArgumentsBeforeOpening)
{
    // Arguments are rejected as invalid_argument before any network activity: a null host, and
    // ports one past either end of the 16-bit range.
    CapnpClient client;
    EXPECT_EQ(failure_of([&] { client.connect(nullptr, 1); }),
              "invalid_argument: Host must not be null");
    EXPECT_EQ(failure_of([&] { client.connect("127.0.0.1", 65536); }),
              "invalid_argument: Port out of range: 65536");
    EXPECT_EQ(failure_of([&] { client.connect("127.0.0.1", -1); }),
              "invalid_argument: Port out of range: -1");
    // Rejected arguments leave the client unconnected.
    EXPECT_FALSE(client.is_connected());
}

TEST(Connection, ReconnectKeepsTheOldConnectionUntilTheNewOneIsOpen)
{
    TestServer server;
    CapnpClient client;
    connect(client, server);

    // A failed opening leaves the client on its first connection.
    server.control().set_behaviour("KavelServer", "debugger", {Reply::error, "refused"});
    EXPECT_TRUE(kj_failure([&] { connect(client, server); }).has_value());
    server.control().clear_behaviours();
    ASSERT_TRUE(client.is_connected());
    EXPECT_TRUE(client.ping());
    // The ping arriving on connection 1 shows that the failed attempt did not replace the working
    // connection.
    EXPECT_EQ(server.control().calls("KavelServer", "ping").at(0).connection, 1u);

    // A successful one replaces it, and the first closes only after the third is open.
    connect(client, server);
    EXPECT_TRUE(client.ping());
    EXPECT_EQ(server.control().calls("KavelServer", "ping").at(1).connection, 3u);
    // Two closes are awaited: the failed attempt 2 and the replaced connection 1.
    ASSERT_TRUE(server.control().wait_for_calls("Connection", "closed", 2));
    const auto log = server.control().calls();
    // position returns the index of the first matching call, or the log's size when none matches,
    // so a missing call sorts after every present one.
    const auto position = [&](std::uint64_t connection, const std::string& method) {
        return std::find_if(log.begin(), log.end(),
                            [&](const auto& call) {
                                return call.connection == connection && call.method == method;
                            }) -
               log.begin();
    };
    // bookmarks is the last opening request, so seeing it on connection 3 before connection 1
    // closes shows the new connection was fully open first.
    EXPECT_LT(position(3, "bookmarks"), position(1, "closed"));
}

TEST(Connection, PingTellsWhetherTheServerAnswers)
{
    struct Case {
        const char* what;
        Behaviour behaviour;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"answer", {}, true},
        {"remote error", {Reply::error, "not now"}, false},
        {"disconnected error", {Reply::disconnected, "gone"}, false},
        {"connection closed during the call", {Reply::close, {}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server;
        CapnpClient client;
        connect(client, server);
        // The ping behaviour is set only after connecting, so the opening is unaffected.
        server.control().set_behaviour("KavelServer", "ping", c.behaviour);
        // ping reports every failure, including a remote error or a closed connection, as false
        // rather than throwing.
        EXPECT_EQ(client.ping(), c.answered);
        // A failed ping does not disconnect the client.
        EXPECT_TRUE(client.is_connected());
    }
}

TEST(Connection, LostServerLeavesTheClientConnectedButFailing)
{
    // The server is held by unique_ptr so it can be destroyed while the client still holds its
    // connection.
    auto server = std::make_unique<TestServer>();
    CapnpClient client;
    connect(client, *server);
    server.reset();

    // Nothing notices the loss until a call waits.
    EXPECT_TRUE(client.is_connected());
    // ping turns the lost connection into false.
    EXPECT_FALSE(client.ping());
    // is_trace_server sends a fresh serverInfo request, so it throws the DISCONNECTED exception
    // instead of returning a kept answer.
    const auto failure = kj_failure([&] { client.is_trace_server(); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->getType(), kj::Exception::Type::DISCONNECTED);
    // The client still reports itself connected after these failed calls.
    EXPECT_TRUE(client.is_connected());
}

TEST(Connection, DisconnectedClientRefusesEveryOperation)
{
    TestServer server;
    // One client has never connected and the other has disconnected; both must give the same
    // refusals.
    CapnpClient fresh;
    CapnpClient closed;
    connect(closed, server);
    closed.disconnect();
    // Waiting for the server to log the close makes sure the disconnect has finished before the
    // checks.
    ASSERT_TRUE(server.control().wait_for_calls("Connection", "closed", 1));

    for (CapnpClient* client : {&fresh, &closed}) {
        EXPECT_FALSE(client->is_connected());
        EXPECT_EQ(failure_of([&] { client->ping(); }),
                  "runtime_error: Attempt to ping on already disconnected client");
        EXPECT_EQ(failure_of([&] { client->is_trace_server(); }),
                  "runtime_error: Attempt to get server info on disconnected client");
        EXPECT_EQ(failure_of([&] { client->is_vmi_server(); }),
                  "runtime_error: Attempt to get server info on disconnected client");
        EXPECT_EQ(failure_of([&] { client->checked_impl("Attempt to get x"); }),
                  "runtime_error: Attempt to get x");
        // failure_of returns "nothing" when no exception escapes, so disconnect and poll on a
        // disconnected client are silent no-ops.
        EXPECT_EQ(failure_of([&] { client->disconnect(); }), "nothing");
        EXPECT_EQ(failure_of([&] { client->poll(); }), "nothing");
    }
}

TEST(Connection, MovesHandTheConnectionOver)
{
    TestServer first;
    TestServer second;
    CapnpClient a;
    connect(a, first);
    CapnpClient b(std::move(a));
    // A moved-from client reports itself disconnected.
    EXPECT_FALSE(a.is_connected());
    ASSERT_TRUE(b.is_connected());
    EXPECT_TRUE(b.ping());

    CapnpClient c;
    connect(c, second);
    c = std::move(b);  // closes c's connection to `second`
    EXPECT_FALSE(b.is_connected());
    EXPECT_TRUE(c.ping());
    // Both pings, one through b and one through c after the move assignment, travelled over the
    // single connection to first.
    EXPECT_EQ(first.control().calls("KavelServer", "ping").size(), 2u);
    // Move assignment closes the target's previous connection, which second observes as one close.
    EXPECT_TRUE(second.control().wait_for_calls("Connection", "closed", 1));
}

}  // namespace
}  // namespace kavel::test
