// The connection class behind kavel_connection, without the interpreter: what it asks the
// server for while it opens, the feature checks, disconnect, and other threads.
#include <gtest/gtest.h>
#include <kj/exception.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "python/connection.hpp"
#include "testserver/server.hpp"

namespace kavel::test {
namespace {

using python::KavelConnection;
using testserver::Behaviour;
using testserver::Fault;
using testserver::Options;
using testserver::Reply;
using testserver::ServerKind;
using testserver::TestServer;

// Text the connection raises when it is used from a thread that does not own it.
const std::string wrong_thread =
    "Attempt to use the connection from a thread other than the one that opened it";

// "<kind>: <what>" of what `action` threw, or "nothing".
std::string failure_of(const std::function<void()>& action)
{
    // kj::Exception is not a std::exception and needs its own handler; invalid_argument and
    // bad_optional_access do not derive from runtime_error; anything else propagates and fails the
    // test.
    try {
        action();
    } catch (const kj::Exception& exception) {
        return std::string("kj: ") + exception.getDescription().cStr();
    } catch (const std::invalid_argument& error) {
        return std::string("invalid_argument: ") + error.what();
    } catch (const std::bad_optional_access& error) {
        return std::string("bad_optional_access: ") + error.what();
    } catch (const std::runtime_error& error) {
        return std::string("runtime_error: ") + error.what();
    }
    return "nothing";
}

std::string on_other_thread(const std::function<void()>& action)
{
    std::string result;
    // The thread is joined before result is returned, so the captured reference outlives it.
    std::thread([&] { result = failure_of(action); }).join();
    return result;
}

// "Interface.method" of every call of the first connection after it was accepted.
std::vector<std::string> requests(TestServer& server)
{
    // Connection 1 is the first accepted connection; calls on the "Connection" interface, such as
    // "closed", are left out so that only the requests remain.
    std::vector<std::string> names;
    for (const auto& call : server.control().calls()) {
        if (call.connection == 1 && call.interface != "Connection") {
            names.push_back(call.interface + "." + call.method);
        }
    }
    return names;
}

Options options_of(ServerKind kind, std::vector<Fault> faults = {})
{
    Options options;
    options.kind = kind;
    options.faults = std::move(faults);
    return options;
}

std::unique_ptr<KavelConnection> open(TestServer& server)
{
    // The constructor runs the whole opening sequence, so a failure in it surfaces here.
    return std::make_unique<KavelConnection>("127.0.0.1", server.port());
}

TEST(Connection, OpensInAFixedOrderAndKeepsTheDebuggerOfTheServersKind)
{
    const std::vector<std::string> opening = {"KavelServer.networkService", "KavelServer.sessions",
                                              "KavelServer.debugger", "KavelServer.bookmarks",
                                              "KavelServer.ping", "KavelServer.memoryHistory"};
    const std::vector<std::string> features = {"KavelServer.trace", "KavelServer.prototypes", "KavelServer.ossi",
                                               "KavelServer.stackEvents"};
    struct Case {
        ServerKind kind;
        std::vector<std::string> kind_questions;
        bool trace_debugger;
        bool vmi_debugger;
    };
    // A trace server is asked serverInfo once, a VMI server twice, between the opening requests
    // and the feature fetches.
    const Case cases[] = {
        {ServerKind::trace, {"KavelServer.serverInfo"}, true, false},
        {ServerKind::vmi, {"KavelServer.serverInfo", "KavelServer.serverInfo"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind == ServerKind::trace ? "trace" : "vmi");
        TestServer server(options_of(c.kind));
        auto connection = open(server);

        std::vector<std::string> expected = opening;
        expected.insert(expected.end(), c.kind_questions.begin(), c.kind_questions.end());
        expected.insert(expected.end(), features.begin(), features.end());
        EXPECT_EQ(requests(server), expected);
        EXPECT_EQ(connection->has_trace_debugger(), c.trace_debugger);
        EXPECT_EQ(connection->has_vmi_debugger(), c.vmi_debugger);
        EXPECT_EQ(failure_of([&] { connection->trace(); }), "nothing");
        EXPECT_EQ(failure_of([&] { connection->ossi(); }), "nothing");
    }
}

TEST(Connection, AFailedOpeningLeavesNothingOpen)
{
    struct Case {
        const char* what;
        Fault fault;
        std::string failure;
    };
    // A ping error and a null trace raise fixed texts; a close during the OSSI fetch is checked
    // only for its kj kind, and a serverInfo error passes through as a kj exception carrying its
    // remote text.
    const Case cases[] = {
        {"ping fails", {"KavelServer", "ping", {Reply::error, "no"}},
         "runtime_error: Could not establish the connection to the server"},
        {"no trace", {"KavelServer", "trace", {Reply::null, ""}},
         "runtime_error: Could not get trace object. Is the server recent enough?"},
        {"lost while fetching OSSI", {"KavelServer", "ossi", {Reply::close, ""}}, "kj: "},
        {"server kind fails", {"KavelServer", "serverInfo", {Reply::error, "which"}},
         "kj: remote exception: which"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server(options_of(ServerKind::trace, {c.fault}));
        const std::string failure = failure_of([&] { open(server); });
        // Only the leading part is compared, as long as the expected text, so variable tails are
        // ignored.
        EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure);
        // Every capability fetched so far went with the connection.
        EXPECT_TRUE(server.control().wait_for_calls("Connection", "closed", 1));
    }
    TestServer server;
    // The length of 19 keeps the NUL and the text after it in the string.
    const std::string host_with_nul("127.0.0.1\0.example", 19);
    // Rejected before any contact: the server records no calls.
    EXPECT_EQ(failure_of([&] { KavelConnection(host_with_nul, server.port()); }),
              "invalid_argument: Host must not contain a NUL character");
    EXPECT_TRUE(server.control().calls().empty());
}

TEST(Connection, MissingFeaturesRaiseTheirTexts)
{
    using Check = std::function<void(KavelConnection&)>;
    struct Case {
        Fault absent;
        Check use;
        std::string text;
    };
    // In each case the server answers one getter with null; the connection still opens, and only
    // the matching accessor raises.
    const std::vector<Case> cases = {
        {{"KavelServer", "memoryHistory", {Reply::null, ""}}, [](KavelConnection& c) { c.memory_history_view(); },
         "Memory history feature not available"},
        {{"KavelServer", "prototypes", {Reply::null, ""}}, [](KavelConnection& c) { c.prototypes(); },
         "Prototypes feature not available"},
        {{"KavelServer", "ossi", {Reply::null, ""}}, [](KavelConnection& c) { c.ossi(); },
         "OSSI feature not available"},
        {{"KavelServer", "stackEvents", {Reply::null, ""}}, [](KavelConnection& c) { c.stack_events(); },
         "Stack events feature not available"},
        {{"KavelServer", "debugger", {Reply::null, ""}}, [](KavelConnection& c) { c.trace_debugger(); },
         "Trace debugger feature not available"},
        {{"KavelServer", "filters", {Reply::null, ""}}, [](KavelConnection& c) { c.ossi_range_view(); },
         "OSSI range feature not available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TestServer server(options_of(ServerKind::trace, {c.absent}));
        auto connection = open(server);
        EXPECT_EQ(failure_of([&] { c.use(*connection); }), "runtime_error: " + c.text);
    }
    // A trace server has no VMI debugger, and a VMI server no trace debugger.
    TestServer trace_server;
    // A trace server is the default kind when no options are given.
    EXPECT_EQ(failure_of([&] { open(trace_server)->vmi_debugger(); }),
              "runtime_error: VMI debugger feature not available");
    TestServer vmi_server(options_of(ServerKind::vmi));
    EXPECT_EQ(failure_of([&] { open(vmi_server)->trace_debugger(); }),
              "runtime_error: Trace debugger feature not available");
}

TEST(Connection, DisconnectReleasesEverythingOnceAndIsFinal)
{
    TestServer server;
    auto connection = open(server);
    // After disconnect the client reports itself unconnected and the server sees exactly one
    // close.
    connection->disconnect();
    EXPECT_FALSE(connection->client().is_connected());
    EXPECT_TRUE(server.control().wait_for_calls("Connection", "closed", 1));
    // A second disconnect does nothing.
    EXPECT_EQ(failure_of([&] { connection->disconnect(); }), "nothing");

    // After disconnect, feature accessors raise their missing-feature texts, trace() finds its
    // optional empty, and service calls are refused by the client.
    const std::vector<std::pair<std::function<void()>, std::string>> afterwards = {
        {[&] { connection->memory_history_view(); }, "runtime_error: Memory history feature not available"},
        {[&] { connection->trace_debugger(); }, "runtime_error: Trace debugger feature not available"},
        {[&] { connection->ossi(); }, "runtime_error: OSSI feature not available"},
        {[&] { connection->trace(); }, "bad_optional_access: bad optional access"},
        {[&] { connection->ossi_range_view(); }, "runtime_error: Attempt to call service on disconnected client"},
        {[&] { connection->client().call_service(50857, ""); },
         "runtime_error: Attempt to call service on disconnected client"},
    };
    for (const auto& [use, failure] : afterwards) {
        EXPECT_EQ(failure_of(use), failure);
    }
    // Destroying an already disconnected connection sends the server nothing more.
    const auto before = server.control().calls().size();
    connection.reset();
    EXPECT_EQ(server.control().calls().size(), before);
}

TEST(Connection, BelongsToTheThreadThatOpenedIt)
{
    TestServer server;
    auto connection = open(server);
    // The refusal comes before anything is released, as the successful ping and OSSI access below
    // confirm.
    EXPECT_EQ(on_other_thread([&] { connection->disconnect(); }), "runtime_error: " + wrong_thread);
    // Refused before anything was released: the connection is whole.
    EXPECT_TRUE(connection->client().ping());
    EXPECT_EQ(failure_of([&] { connection->ossi(); }), "nothing");

    // Dropped on another thread: left open rather than torn down there, without aborting.
    std::thread([moved = std::move(connection)]() mutable { moved.reset(); }).join();
    auto again = open(server);
    EXPECT_TRUE(again->client().ping());
}

TEST(Connection, OpenedOnAThreadThatEnded)
{
    TestServer server;
    std::unique_ptr<KavelConnection> connection;
    // The owning thread ends as soon as it has opened the connection.
    std::thread([&] { connection = open(server); }).join();
    // Closed as its thread ended: closing it again does nothing, whatever the thread, and what
    // needs its thread stays refused (a thread started now may be given the std::thread::id of
    // the one that ended).
    EXPECT_FALSE(connection->client().is_connected());
    EXPECT_EQ(on_other_thread([&] { connection->disconnect(); }), "nothing");
    // Even a thread started later, which may be given the ended thread's id, is refused.
    EXPECT_EQ(on_other_thread([&] { connection->require_owner_thread(); }), "runtime_error: " + wrong_thread);
    EXPECT_EQ(failure_of([&] { connection->disconnect(); }), "nothing");
    // Destroying the connection on the main thread raises nothing.
    EXPECT_EQ(failure_of([&] { connection.reset(); }), "nothing");
}

}  // namespace
}  // namespace kavel::test
