// The life of service handles: moves, the release of their capabilities, handles that outlive
// their connection, raw answers that outlive it, and handles on other threads.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capnp/client/src/filter.hpp"
#include "capnp/client/src/memory_history.hpp"
#include "capnp/client/src/memory_watcher.hpp"
#include "capnp/client/src/ossi.hpp"
#include "capnp/client/src/prototypes_client.hpp"
#include "capnp/client/src/search_in_memory.hpp"
#include "capnp/client/src/stack_events.hpp"
#include "capnp/client/src/stack_events/call_tree.hpp"
#include "capnp/client/src/trace.hpp"
#include "capnp/client/src/trace/context.hpp"
#include "capnp/client/src/trace_debugger.hpp"
#include "capnp/client/src/vmi_debugger.hpp"
#include "capnp/client/src/wait.hpp"
#include "support.hpp"

namespace kavel::test {
namespace {

using extracted::VirtualAddress;
using network::CapnpClient;
namespace trace = network::trace;

const std::string disconnected = "runtime_error: Attempt to call service on disconnected client";

// One handle of every kind a connection makes.
struct AllHandles {
    explicit AllHandles(const CapnpClient& client)
        : trace(client.trace()),
          context(trace.context(3)),
          ossi(client.ossi()),
          prototypes(client.prototypes()),
          stack_events(client.stack_events()),
          call_tree(client.call_tree()),
          memory_history(client.memory_history_view()),
          filter(client.default_filter_view()),
          search(client.search_view()),
          trace_debugger(client.trace_debugger()),
          memory_watcher(client.memory_watcher())
    {
    }

    bool complete() const
    {
        return ossi && prototypes && stack_events && call_tree && memory_history && filter &&
               trace_debugger && memory_watcher;
    }

    trace::Trace trace;
    trace::Context context;
    std::optional<network::ossi::Ossi> ossi;
    std::optional<network::prototypes::Prototypes> prototypes;
    std::optional<network::stack_events::StackEvents> stack_events;
    std::optional<network::stack_events::CallTree> call_tree;
    std::optional<network::memhist::MemoryHistoryView> memory_history;
    std::optional<network::filter::View> filter;
    network::search_in_memory::SearchView search;
    std::optional<network::debugger::TraceDebugger> trace_debugger;
    std::optional<network::watcher::MemoryWatchers> memory_watcher;
};

TEST(Handles, MovesTakeTheImplementation)
{
    TestServer server;
    CapnpClient client;
    connect(client, server);

    trace::Trace first = client.trace();
    trace::Trace second = std::move(first);
    EXPECT_FALSE(first.has_impl());
    EXPECT_TRUE(second.has_impl());
    EXPECT_EQ(failure_of([&] { first.context(0); }), "runtime_error: Attempt to use an empty service handle");
    second.context(0);

    // Move assignment releases the capability held before.
    trace::Trace third = client.trace();
    third = std::move(second);
    EXPECT_FALSE(second.has_impl());
    client.poll();
    EXPECT_TRUE(server.control().wait_for_releases("Trace", 1));
    third.context(0);

    trace::Trace& same = third;
    third = std::move(same);
    third.context(0);

    first = std::move(third);  // into an empty handle
    first.context(0);
    client.ping();
    EXPECT_EQ(server.control().releases("Trace"), 1u);
}

TEST(Handles, DestroyingAHandleReleasesItsCapability)
{
    struct Case {
        const char* what;
        std::function<void(const CapnpClient&)> make_and_drop;
        const char* interface;  // of the served object released
    };
    const std::vector<Case> cases = {
        {"trace", [](const CapnpClient& c) { c.trace(); }, "Trace"},
        {"context", [](const CapnpClient& c) { c.trace().context(1); }, "Context"},
        {"ossi", [](const CapnpClient& c) { c.ossi(); }, "Ossi"},
        {"prototypes", [](const CapnpClient& c) { c.prototypes(); }, "Proto"},
        {"stack_events", [](const CapnpClient& c) { c.stack_events(); }, "StackEvents"},
        {"call_tree", [](const CapnpClient& c) { c.call_tree(); }, "CallTree"},
        {"memory_history_view", [](const CapnpClient& c) { c.memory_history_view(); }, "MemoryHistoryView"},
        {"default_filter_view", [](const CapnpClient& c) { c.default_filter_view(); }, "View"},
        {"search_view", [](const CapnpClient& c) { c.search_view(); }, "SearchView"},
        {"memory_watcher", [](const CapnpClient& c) { c.memory_watcher(); }, "MemoryWatchers"},
    };
    TestServer server;
    CapnpClient client;
    connect(client, server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = server.control().releases(c.interface);
        c.make_and_drop(client);
        // The release leaves during the next turn of the event loop.
        client.poll();
        EXPECT_TRUE(server.control().wait_for_releases(c.interface, before + 1));
    }
}

TEST(Handles, HandlesOutliveTheirConnection)
{
    struct Case {
        const char* what;
        std::function<void(std::unique_ptr<CapnpClient>&, TestServer& other)> end;
    };
    const std::vector<Case> cases = {
        {"disconnect", [](auto& client, auto&) { client->disconnect(); }},
        {"client destroyed", [](auto& client, auto&) { client.reset(); }},
        // The thread's event loop lives on for the new connection.
        {"connected elsewhere", [](auto& client, auto& other) { connect(*client, other); }},
    };
    TestServer server;
    TestServer other;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = std::make_unique<CapnpClient>();
        connect(*client, server);
        auto handles = std::make_unique<AllHandles>(*client);
        ASSERT_TRUE(handles->complete());
        c.end(client, other);

        EXPECT_EQ(failure_of([&] { handles->trace.context(1); }), disconnected);
        EXPECT_EQ(failure_of([&] { handles->context.read_virtual(VirtualAddress(0x402000), 1); }), disconnected);
        // Moving and assigning still work; destroying touches nothing of the closed connection.
        trace::Trace moved = std::move(handles->trace);
        trace::Context detached = std::move(handles->context);
        detached = std::move(handles->context);  // disposes of the detached one
        handles.reset();
        EXPECT_EQ(failure_of([&] { moved.context(1); }), disconnected);
    }
}

TEST(Handles, OtherThreadsGetAClearErrorAndMayDestroyHandles)
{
    const std::string wrong_thread = std::string("runtime_error: ") + network::wrong_thread_message;
    TestServer server;
    CapnpClient client;
    connect(client, server);
    trace::Trace traced = client.trace();
    const trace::Context context = traced.context(2);

    std::string failures[2];
    std::thread([&] {
        failures[0] = failure_of([&] { traced.context(1); });
        failures[1] = failure_of([&] { context.read_virtual(VirtualAddress(0x402000), 1); });
    }).join();
    EXPECT_EQ(failures[0], wrong_thread);
    EXPECT_EQ(failures[1], wrong_thread);

    // Destroyed elsewhere while connected: the connection releases it when it closes.
    std::thread([moved = std::move(traced)]() mutable { trace::Trace taken = std::move(moved); }).join();
    client.ping();
    EXPECT_EQ(server.control().calls("Trace", "contextAt").size(), 1u);
    EXPECT_EQ(server.control().releases("Trace"), 0u);
    EXPECT_TRUE(client.ping());

    // Destroyed elsewhere after the connection closed: nothing is left to release.
    std::optional<trace::Trace> late = client.trace();
    client.disconnect();
    EXPECT_TRUE(server.control().wait_for_releases("Trace", 2));
    std::thread([&] { late.reset(); }).join();
}

TEST(Handles, ARawAnswerStaysReadableAfterItsConnectionClosed)
{
    TestServer server;
    auto client = std::make_unique<CapnpClient>();
    connect(*client, server);
    const auto answer = client->trace().context(1).read_virtual(VirtualAddress(0x402000), 5);
    client.reset();  // and with it the thread's event loop
    const auto data = answer.getData();
    EXPECT_EQ(std::string(data.begin(), data.end()), "Hello");
}

}  // namespace
}  // namespace kavel::test
