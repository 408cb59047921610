// The life of service handles: moves, the release of their capabilities, handles that outlive
// their connection, raw answers and unsent requests that outlive it, and handles on other
// threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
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
#include "capnp/client/src/typeinfo.hpp"
#include "capnp/client/src/vmi_debugger.hpp"
#include "capnp/client/src/wait.hpp"
#include "debugger.capnp.h"
#include "prototypes.capnp.h"
#include "support.hpp"

namespace kavel::test {
namespace {

using extracted::VirtualAddress;
using network::CapnpClient;
using testserver::ServerKind;
namespace trace = network::trace;
namespace watcher = network::watcher;

// The exact text failure_of yields for a call through a handle whose connection has closed. The
// tests expect it after a disconnect, a destroyed client or a reconnect, and the child process of
// the last test accepts it as the outcome of sending a kept request.
const std::string disconnected = "runtime_error: Attempt to call service on disconnected client";

// One handle of every kind a connection makes.
struct AllHandles {
    // Members are initialized in declaration order, and trace is declared before context. That
    // order lets the context initializer call trace.context(3) on an already built Trace.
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

    // Only the members held in std::optional are tested. trace, context and search are plain
    // handles, so there is nothing to check for them here.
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

// A moved-from handle is refused locally. Move assignment drops the target's old capability. A
// self-move keeps the capability, and a move into an empty handle has nothing to drop.
TEST(Handles, MovesTakeTheImplementation)
{
    TestServer server;
    CapnpClient client;
    connect(client, server);

    trace::Trace first = client.trace();
    trace::Trace second = std::move(first);
    EXPECT_FALSE(first.has_impl());
    EXPECT_TRUE(second.has_impl());
    // An empty handle fails with its own message, which differs from the disconnected one, so the
    // two failures can be told apart.
    EXPECT_EQ(failure_of([&] { first.context(0); }), "runtime_error: Attempt to use an empty service handle");
    second.context(0);

    // Move assignment releases the capability held before.
    trace::Trace third = client.trace();
    // third's own capability is dropped here. The release only reaches the server once the event
    // loop turns, which is why poll runs before the wait.
    third = std::move(second);
    EXPECT_FALSE(second.has_impl());
    client.poll();
    EXPECT_TRUE(server.control().wait_for_releases("Trace", 1));
    third.context(0);

    // The move goes through a reference to the same object. third must still hold its capability
    // afterwards: the next call succeeds, and the Trace release count stays at 1.
    trace::Trace& same = third;
    third = std::move(same);
    third.context(0);

    // first was emptied by the earlier move, so this assignment releases nothing.
    first = std::move(third);  // into an empty handle
    first.context(0);
    // The ping gives the event loop a turn and a round trip before the count is read. The count
    // stays 1, because only the capability that third first held was ever dropped.
    client.ping();
    EXPECT_EQ(server.control().releases("Trace"), 1u);
}

TEST(Handles, DestroyingAHandleReleasesItsCapability)
{
    struct Case {
        const char* what;
        // The handle (or optional) returned by the accessor is a temporary, so it is destroyed at
        // the end of the statement. That destruction is what should produce the release.
        std::function<void(const CapnpClient&)> make_and_drop;
        const char* interface;  // of the served object released
    };
    // The context case also makes and drops a Trace, but only the Context count is checked for it.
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
        // Release counts accumulate over the whole loop on one server, so each case compares
        // against the count read just before its own drop.
        const std::size_t before = server.control().releases(c.interface);
        c.make_and_drop(client);
        // The release leaves during the next turn of the event loop.
        client.poll();
        // Waits until the server has counted one more release of this interface than before.
        EXPECT_TRUE(server.control().wait_for_releases(c.interface, before + 1));
    }
}

TEST(Handles, HandlesOutliveTheirConnection)
{
    struct Case {
        const char* what;
        // end takes the client by unique_ptr reference so that a case can destroy it. It also
        // takes a second server so that a case can reconnect the same client elsewhere.
        std::function<void(std::unique_ptr<CapnpClient>&, TestServer& other)> end;
    };
    const std::vector<Case> cases = {
        {"disconnect", [](auto& client, auto&) { client->disconnect(); }},
        {"client destroyed", [](auto& client, auto&) { client.reset(); }},
        // The thread's event loop lives on for the new connection.
        {"connected elsewhere", [](auto& client, auto& other) { connect(*client, other); }},
    };
    // other serves only the reconnect case. It is never used after that, so it can be shared
    // across iterations.
    TestServer server;
    TestServer other;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh client each time, because every case leaves its client closed or destroyed.
        auto client = std::make_unique<CapnpClient>();
        connect(*client, server);
        // The handles live on the heap so that handles.reset() destroys them at a chosen point,
        // after the connection has ended.
        auto handles = std::make_unique<AllHandles>(*client);
        // ASSERT rather than EXPECT, because the steps below use the handles as if every one had
        // been handed out.
        ASSERT_TRUE(handles->complete());
        c.end(client, other);

        // Even in the reconnect case, where the client is connected again, handles from the old
        // connection stay bound to it and fail.
        EXPECT_EQ(failure_of([&] { handles->trace.context(1); }), disconnected);
        EXPECT_EQ(failure_of([&] { handles->context.read_virtual(VirtualAddress(0x402000), 1); }), disconnected);
        // Moving and assigning still work; destroying touches nothing of the closed connection.
        trace::Trace moved = std::move(handles->trace);
        trace::Context detached = std::move(handles->context);
        // handles->context was already moved from, so this assigns an empty handle into detached
        // and disposes of the closed-connection capability that detached held.
        detached = std::move(handles->context);  // disposes of the detached one
        handles.reset();
        // A handle moved after the close keeps reporting the disconnect.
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
    // Made on the connection's thread, so it reaches the server as one contextAt call. Both calls
    // from the other thread are refused before sending, which keeps that count at exactly 1.
    const trace::Context context = traced.context(2);

    std::string failures[2];
    // Captures by reference. join() runs before failures is read, so the writes are visible to
    // this thread.
    std::thread([&] {
        failures[0] = failure_of([&] { traced.context(1); });
        failures[1] = failure_of([&] { context.read_virtual(VirtualAddress(0x402000), 1); });
    }).join();
    EXPECT_EQ(failures[0], wrong_thread);
    EXPECT_EQ(failures[1], wrong_thread);

    // Destroyed elsewhere while connected: the connection's thread releases it after its next
    // call, and the release leaves with the call after.
    std::thread([moved = std::move(traced)]() mutable { trace::Trace taken = std::move(moved); }).join();
    // Nothing has gone out yet: the destroying thread does not send the release itself.
    EXPECT_EQ(server.control().releases("Trace"), 0u);
    // The first ping lets the connection's thread pick up the deferred release after the call. The
    // second ping carries it to the server.
    client.ping();
    EXPECT_TRUE(client.ping());
    EXPECT_TRUE(server.control().wait_for_releases("Trace", 1));
    EXPECT_EQ(server.control().calls("Trace", "contextAt").size(), 1u);

    // Destroyed elsewhere after the connection closed: nothing is left to release.
    std::optional<trace::Trace> late = client.trace();
    client.disconnect();
    // Closing the connection releases late's capability on the server's side. That brings Trace
    // releases to 2: the one destroyed on the other thread, plus this one.
    EXPECT_TRUE(server.control().wait_for_releases("Trace", 2));
    // Destroying the handle on another thread after the close must neither throw nor touch the
    // connection.
    std::thread([&] { late.reset(); }).join();
}

TEST(Handles, ARawAnswerStaysReadableAfterItsConnectionClosed)
{
    TestServer server;
    auto client = std::make_unique<CapnpClient>();
    connect(*client, server);
    // The Trace and Context are temporaries dropped at the end of this statement. Only the answer
    // survives past the client.
    const auto answer = client->trace().context(1).read_virtual(VirtualAddress(0x402000), 5);
    // Destroys the client, and with it the connection, while the answer is still held.
    client.reset();
    const auto data = answer.getData();
    // The test server's memory at 0x402000 in context 1 holds the five bytes compared here.
    EXPECT_EQ(std::string(data.begin(), data.end()), "Hello");
}

// An object taken from a connection, kept past the close: `use` uses it and tells how that went.
using Kept = std::function<std::string()>;

// A whole answer: it reads as it did before the close.
template <typename Results>
Kept answer(capnp::Response<Results>&& taken)
{
    // std::function must be copyable, so the move-only Response is held through a shared_ptr. The
    // closure then shares it rather than copying it.
    auto kept = std::make_shared<capnp::Response<Results>>(std::move(taken));
    // The whole result struct is rendered as text while the connection is still open. This is the
    // reference that the later reading is compared against.
    const std::string before = kj::str(typename Results::Reader(*kept)).cStr();
    return [kept, before] {
        // Renders the result again after the close. The caller accepts only "read as before".
        return kj::str(typename Results::Reader(*kept)).cStr() == before ? "read as before" : "read otherwise";
    };
}

// An unsent request that `make` of `handle` made: used, it goes to `send` of the same handle.
template <typename Handle, typename Make, typename Send>
Kept request(Handle&& handle, Make make, Send send)
{
    // The handle that made the request is kept alive in the closure, so send can later be called
    // on that same handle.
    auto kept_handle = std::make_shared<Handle>(std::move(handle));
    // The request is built right away, while connected. Its type is whatever the member function
    // pointed to by make returns.
    auto kept = std::make_shared<decltype(((*kept_handle).*make)())>(((*kept_handle).*make)());
    // The request is moved into send when the closure runs. failure_of turns the outcome into the
    // string that the caller compares against disconnected.
    return [kept_handle, kept, send] { return failure_of([&] { ((*kept_handle).*send)(std::move(*kept)); }); };
}

watcher::Edit locked_watcher(CapnpClient& client)
{
    // Opens an edit of watcher 0 and moves the Edit handle out of the result's edit field.
    return std::move(*client.memory_watcher()->edit(0).edit);
}

TEST(Handles, AnswersAndRequestsMayOutliveTheLastConnectionOfTheirThread)
{
    struct Case {
        const char* operation;
        std::function<Kept(CapnpClient&)> take;
    };
    // Every operation that hands out a whole answer or an unsent request.
    const std::vector<Case> on_trace = {
        {"Context::read_virtual",
         [](CapnpClient& c) { return answer(c.trace().context(1).read_virtual(VirtualAddress(0x402000), 5)); }},
        {"Context::write_virtual",
         [](CapnpClient& c) { return answer(c.trace().context(1).write_virtual(VirtualAddress(0x402000), {1})); }},
        {"Context::write_physical", [](CapnpClient& c) { return answer(c.trace().context(1).write_physical(0, {1})); }},
        {"OssiContext::current_thread",
         [](CapnpClient& c) { return answer(c.trace().context(150).ossi().current_thread()); }},
        {"OssiContext::owner_process_of_current_thread",
         [](CapnpClient& c) { return answer(c.trace().context(150).ossi().owner_process_of_current_thread()); }},
        {"Ossi::executed_binaries", [](CapnpClient& c) { return answer(c.ossi()->executed_binaries("demo")); }},
        {"Ossi::all_executed_binaries", [](CapnpClient& c) { return answer(c.ossi()->all_executed_binaries()); }},
        {"Binary::function_symbols",
         [](CapnpClient& c) { return answer(c.ossi()->binary("/usr/bin/demo").function_symbols("MA", false, 0, 9)); }},
        {"Binary::all_function_symbols",
         [](CapnpClient& c) { return answer(c.ossi()->binary("/usr/bin/demo").all_function_symbols(0, 9)); }},
        {"Binary::data_symbols",
         [](CapnpClient& c) { return answer(c.ossi()->binary("/usr/bin/demo").data_symbols("MA", true, 0, 9)); }},
        {"Binary::all_data_symbols",
         [](CapnpClient& c) { return answer(c.ossi()->binary("/usr/bin/demo").all_data_symbols(0, 9)); }},
        {"BinaryTypeRegistry::parse_types",
         [](CapnpClient& c) { return answer(c.ossi()->binary("/boot/vmlinuz").type_registry().parse_types(1000)); }},
        {"BinaryTypeRegistry::find_named",
         [](CapnpClient& c) { return answer(c.ossi()->binary("/boot/vmlinuz").type_registry().find_named("task")); }},
        {"BinaryTypeRegistry::resolve",
         [](CapnpClient& c) { return answer(c.ossi()->binary("/boot/vmlinuz").type_registry().resolve("task")); }},
        {"Prototypes::parse", [](CapnpClient& c) { return answer(c.prototypes()->parse("int f(void);")); }},
        {"TraceDebugger::add_breakpoint",
         [](CapnpClient& c) { return answer(c.trace_debugger()->add_breakpoint(0x4010c0)); }},
        {"TraceDebugger::remove_breakpoint",
         [](CapnpClient& c) { return answer(c.trace_debugger()->remove_breakpoint(0)); }},
        {"TraceDebugger::breakpoints", [](CapnpClient& c) { return answer(c.trace_debugger()->breakpoints()); }},
        {"CallTree::tree", [](CapnpClient& c) { return answer(c.call_tree()->tree(8, 1, 1, 0)); }},
        {"CallTree::all_children_between",
         [](CapnpClient& c) { return answer(c.call_tree()->all_children_between(0, 5, 50)); }},
        {"CallTree::children_between",
         [](CapnpClient& c) { return answer(c.call_tree()->children_between(0, 0, 70, 2, true)); }},
        {"CallTree::children", [](CapnpClient& c) { return answer(c.call_tree()->children(9, 5)); }},
        {"CallTree::ancestors", [](CapnpClient& c) { return answer(c.call_tree()->ancestors(11, 5, 0)); }},
        {"MemoryWatchers::add_watcher",
         [](CapnpClient& c) {
             // The handle is copied into a local so that the request is built on, and sent
             // through, the same handle.
             auto watchers = *c.memory_watcher();
             return answer(watchers.add_watcher(watchers.add_watcher_request()));
         }},
        {"MemoryWatchers::watcher", [](CapnpClient& c) { return answer(c.memory_watcher()->watcher(0)); }},
        {"MemoryWatchers::watchers", [](CapnpClient& c) { return answer(c.memory_watcher()->watchers()); }},
        {"MemoryWatchers::add_watcher_request",
         [](CapnpClient& c) {
             // The MemoryWatchers handle is taken out of the optional and moved into request,
             // which keeps it alive for the later send.
             return request(*c.memory_watcher(), &watcher::MemoryWatchers::add_watcher_request,
                            &watcher::MemoryWatchers::add_watcher);
         }},
        {"Edit::edit_memory_range_request",
         [](CapnpClient& c) {
             return request(locked_watcher(c), &watcher::Edit::edit_memory_range_request,
                            &watcher::Edit::edit_memory_range);
         }},
        {"Edit::edit_type_request",
         [](CapnpClient& c) {
             return request(locked_watcher(c), &watcher::Edit::edit_type_request, &watcher::Edit::edit_type);
         }},
        {"Edit::edit_all_request",
         [](CapnpClient& c) {
             return request(locked_watcher(c), &watcher::Edit::edit_all_request, &watcher::Edit::edit_all);
         }},
    };
    // The VMI debugger needs a server of another kind, so its cases run in a separate child
    // process.
    const std::vector<Case> on_vmi = {
        {"VmiDebugger::status", [](CapnpClient& c) { return answer(c.vmi_debugger()->status()); }},
        {"VmiDebugger::pause", [](CapnpClient& c) { return answer(c.vmi_debugger()->pause()); }},
        {"VmiDebugger::add_breakpoint",
         [](CapnpClient& c) { return answer(c.vmi_debugger()->add_breakpoint(0x401000)); }},
        {"VmiDebugger::remove_breakpoint",
         [](CapnpClient& c) { return answer(c.vmi_debugger()->remove_breakpoint(1)); }},
        {"VmiDebugger::breakpoints", [](CapnpClient& c) { return answer(c.vmi_debugger()->breakpoints()); }},
    };

    // In a child process, so that an abort fails this test only. Each case on a connection of its
    // own, the only one of the thread; the object goes after the close, and with it the thread's
    // event loop.
    const auto run = [](ServerKind kind, const std::vector<Case>& cases) {
        // Collects a line for each case that behaved otherwise. The exit code is derived from this
        // text.
        std::string wrong;
        {
            // The server sits in an inner scope so that it is torn down before exit is called.
            TestServer server(of_kind(kind));
            for (const Case& c : cases) {
                // The name is printed before the case runs, so that if the child aborts, its
                // output shows which case was running.
                std::cerr << c.operation << std::endl;
                CapnpClient client;
                connect(client, server);
                Kept kept = c.take(client);
                client.disconnect();
                // Uses the kept answer or request only after the close.
                const std::string used = kept();
                // Destroys the kept object while the client still exists but is disconnected. The
                // client itself then goes at the end of the iteration.
                kept = nullptr;
                // An answer reads as before; a request is refused.
                if (used != "read as before" && used != disconnected) {
                    wrong += std::string(c.operation) + " used after the close: " + used + "\n";
                }
            }
        }
        std::cerr << wrong;
        // EXPECT_EXIT needs the child to exit. Code 0 means no case misbehaved; otherwise the
        // collected lines have already been printed to stderr.
        std::exit(wrong.empty() ? 0 : 1);
    };
    // Under the threadsafe style, Google Test re-runs the test binary for the child instead of
    // forking the running process, which already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern matches any stderr, so only the exit code decides the result.
    EXPECT_EXIT(run(ServerKind::trace, on_trace), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run(ServerKind::vmi, on_vmi), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kavel::test
