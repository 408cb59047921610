// The service getters of the connection: what each sends, what it makes of a missing service,
// its text on a disconnected client, and which waits translate failures.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kavel.capnp.h"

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
#include "messages.hpp"
#include "support.hpp"

namespace kavel::test {
namespace {

using extracted::VirtualAddress;
using network::CapnpClient;
using testserver::ServerKind;

// "handle" when a handle with an implementation came back, "none" for an empty optional.
template <typename Handle>
std::string made(const Handle& handle)
{
    // Some getters return a handle directly; has_impl tells a real handle from an empty one.
    return handle.has_impl() ? "handle" : "empty handle";
}

template <typename Handle>
std::string made(const std::optional<Handle>& handle)
{
    // Chosen for getters that return an optional, as the more specialised template. An empty
    // optional gives "none"; otherwise the handle is judged by the overload above.
    return handle ? made(*handle) : "none";
}

// Every getter, by name, as "what it made".
const std::vector<std::pair<std::string, std::function<std::string(const CapnpClient&)>>>& getters()
{
    // Built once, on first use. The table lists the eleven getters by name, and the
    // disconnected-client test checks that it has a text for each.
    static const std::vector<std::pair<std::string, std::function<std::string(const CapnpClient&)>>> all = {
        {"trace", [](const CapnpClient& c) { return made(c.trace()); }},
        {"ossi", [](const CapnpClient& c) { return made(c.ossi()); }},
        {"prototypes", [](const CapnpClient& c) { return made(c.prototypes()); }},
        {"stack_events", [](const CapnpClient& c) { return made(c.stack_events()); }},
        {"call_tree", [](const CapnpClient& c) { return made(c.call_tree()); }},
        {"memory_history_view", [](const CapnpClient& c) { return made(c.memory_history_view()); }},
        {"default_filter_view", [](const CapnpClient& c) { return made(c.default_filter_view()); }},
        {"search_view", [](const CapnpClient& c) { return made(c.search_view()); }},
        {"trace_debugger", [](const CapnpClient& c) { return made(c.trace_debugger()); }},
        {"vmi_debugger", [](const CapnpClient& c) { return made(c.vmi_debugger()); }},
        {"memory_watcher", [](const CapnpClient& c) { return made(c.memory_watcher()); }},
    };
    return all;
}

const std::function<std::string(const CapnpClient&)>& getter(const std::string& name)
{
    // Looks a name up by linear search. An unknown name throws invalid_argument, so no other
    // getter runs in its place.
    for (const auto& [known, get] : getters()) {
        if (known == name) {
            return get;
        }
    }
    throw std::invalid_argument("no getter " + name);
}

TEST(Getters, EachSendsItsRequestsAndMakesItsHandle)
{
    struct Case {
        const char* getter;
        std::vector<std::string> requests;  // sent, in order
    };
    // call_tree and default_filter_view each need two requests; the second is made on the object
    // the first returned.
    const std::vector<Case> cases = {
        {"trace", {"KavelServer.trace"}},
        {"ossi", {"KavelServer.ossi"}},
        {"prototypes", {"KavelServer.prototypes"}},
        {"stack_events", {"KavelServer.stackEvents"}},
        {"call_tree", {"KavelServer.stackEvents", "StackEvents.calltree"}},
        {"memory_history_view", {"KavelServer.memoryHistory"}},
        {"default_filter_view", {"KavelServer.filters", "Filters.all"}},
        {"search_view", {"KavelServer.searchInMemory"}},
        // Made from the debugger answer kept at connect.
        {"trace_debugger", {}},
        {"memory_watcher", {"KavelServer.memoryWatchers"}},
    };
    TestServer server;
    CapnpClient client;
    connect(client, server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.getter);
        // Cleared for every case, so each case's list starts empty.
        server.control().clear_calls();
        // Every getter here must give a real handle, not an empty one or none.
        EXPECT_EQ(getter(c.getter)(client), "handle");
        client.ping();  // a pipelined request has surely arrived once the ping is answered
        // Calls from connection 1, the only client here. The ping is the last call recorded
        // because it was answered after the getter's requests.
        std::vector<std::string> sent = calls_of(server, 1);
        sent.pop_back();  // the ping
        EXPECT_EQ(sent, c.requests);
    }
}

TEST(Getters, DebuggersFollowTheDebuggerAnswerKeptAtConnect)
{
    // Each case sets the server kind and may replace the debugger answer that connect receives.
    struct Case {
        const char* what;
        ServerKind kind;
        std::optional<Behaviour> debugger;  // instead of the normal answer
        bool canned_trace_without_capability;
        std::string trace;
        std::string vmi;
    };
    // A trace server gives only a trace debugger, and a vmi server only a VMI one. With no record
    // or no results, both getters give none.
    const std::vector<Case> cases = {
        {"trace server", ServerKind::trace, std::nullopt, false, "handle", "none"},
        {"vmi server", ServerKind::vmi, std::nullopt, false, "none", "handle"},
        {"no debugger record", ServerKind::trace, Behaviour{Reply::null, ""}, false, "none", "none"},
        {"no results", ServerKind::vmi, Behaviour{Reply::empty, ""}, false, "none", "none"},
        // A null capability is never wrapped as if it were there.
        {"trace member without its capability", ServerKind::trace, std::nullopt, true, "none", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server(of_kind(c.kind));
        // Set before connect, since connect is where the debugger answer is fetched and kept.
        if (c.debugger) {
            server.control().set_behaviour("KavelServer", "debugger", *c.debugger);
        }
        if (c.canned_trace_without_capability) {
            // The canned answer has a result record whose capability is null.
            server.control().set_canned_results(
                "KavelServer", "debugger",
                message_of<network::gen::KavelServer::DebuggerResults>([](auto results) { results.initResult(); }));
        }
        CapnpClient client;
        connect(client, server);
        // Cleared after connect, so only what the getters send counts. The check below expects
        // just the ping, which shows that both debugger getters send nothing.
        server.control().clear_calls();
        EXPECT_EQ(getter("trace_debugger")(client), c.trace);
        EXPECT_EQ(getter("vmi_debugger")(client), c.vmi);
        client.ping();
        EXPECT_EQ(calls_of(server, 1), std::vector<std::string>{"KavelServer.ping"});
    }
}

TEST(Getters, AMissingServiceGivesNoHandle)
{
    // Each case makes one request answer null or empty and names the getter to run and its
    // outcome: a failure text, or what made() printed.
    struct Case {
        const char* what;
        const char* interface;
        const char* method;
        Reply reply;
        const char* getter;
        std::string outcome;
    };
    // Only trace throws on a missing service; the other getters give none. The exceptions are
    // stack_events, which stays a handle when only its call tree is missing, and search_view,
    // which stays a handle because it does not wait for its answer.
    const std::vector<Case> cases = {
        {"trace", "KavelServer", "trace", Reply::null, "trace",
         "runtime_error: Could not get trace object. Is the server recent enough?"},
        {"trace, no results", "KavelServer", "trace", Reply::empty, "trace",
         "runtime_error: Could not get trace object. Is the server recent enough?"},
        {"ossi", "KavelServer", "ossi", Reply::null, "ossi", "none"},
        {"ossi, no results", "KavelServer", "ossi", Reply::empty, "ossi", "none"},
        {"prototypes", "KavelServer", "prototypes", Reply::null, "prototypes", "none"},
        {"stack events", "KavelServer", "stackEvents", Reply::null, "stack_events", "none"},
        {"call tree without stack events", "KavelServer", "stackEvents", Reply::null, "call_tree", "none"},
        {"call tree without its tree", "StackEvents", "calltree", Reply::null, "call_tree", "none"},
        {"stack events without a call tree", "StackEvents", "calltree", Reply::null, "stack_events", "handle"},
        {"memory history", "KavelServer", "memoryHistory", Reply::null, "memory_history_view", "none"},
        {"filters", "KavelServer", "filters", Reply::null, "default_filter_view", "none"},
        {"filters without a view", "Filters", "all", Reply::null, "default_filter_view", "none"},
        {"memory watchers", "KavelServer", "memoryWatchers", Reply::null, "memory_watcher", "none"},
        // Pipelined: the getter never sees the answer.
        {"search", "KavelServer", "searchInMemory", Reply::null, "search_view", "handle"},
    };
    TestServer server;
    CapnpClient client;
    connect(client, server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's behaviour, so only one request misbehaves at a time.
        server.control().clear_behaviours();
        server.control().set_behaviour(c.interface, c.method, {c.reply, ""});
        std::string made_now;
        std::string outcome = failure_of([&] { made_now = getter(c.getter)(client); });
        // failure_of returns "nothing" when no exception escaped; in that case the made text is
        // compared instead.
        EXPECT_EQ(outcome == "nothing" ? made_now : outcome, c.outcome);
    }
}

TEST(Getters, SearchViewNeverWaits)
{
    TestServer server;
    CapnpClient client;
    connect(client, server);
    // Neither a request that never answers nor one that fails stops search_view from giving a
    // handle at once.
    for (const Behaviour& behaviour : {Behaviour{Reply::hang, ""}, Behaviour{Reply::error, "no search"}}) {
        server.control().set_behaviour("KavelServer", "searchInMemory", behaviour);
        EXPECT_EQ(getter("search_view")(client), "handle");
    }
}

TEST(Getters, OnADisconnectedClientEachGetterHasItsText)
{
    // The first four getters and the two debugger getters name their service; the rest share one
    // generic text.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"trace", "Attempt to get trace service on disconnected client"},
        {"ossi", "Attempt to get ossi service on disconnected client"},
        {"prototypes", "Attempt to get prototypes service on disconnected client"},
        {"stack_events", "Attempt to get stack_events service on disconnected client"},
        {"call_tree", "Attempt to call service on disconnected client"},
        {"memory_history_view", "Attempt to call service on disconnected client"},
        {"default_filter_view", "Attempt to call service on disconnected client"},
        {"search_view", "Attempt to call service on disconnected client"},
        {"trace_debugger", "Attempt to get debugger service on disconnected client"},
        {"vmi_debugger", "Attempt to get debugger service on disconnected client"},
        {"memory_watcher", "Attempt to call service on disconnected client"},
    };
    // Keeps this table and the getter list the same size, so a new getter without a text fails
    // here.
    ASSERT_EQ(texts.size(), getters().size());
    TestServer server;
    // never is never connected; closed is connected and then disconnected. Both must give the same
    // text.
    CapnpClient never;
    CapnpClient closed;
    connect(closed, server);
    closed.disconnect();
    // Waits until the server has recorded the closure before clearing calls, so that call cannot
    // arrive later and be counted below.
    ASSERT_TRUE(server.control().wait_for_calls("Connection", "closed", 1));
    server.control().clear_calls();
    for (const auto& entry : texts) {
        const std::string& name = entry.first;
        const std::string& text = entry.second;
        SCOPED_TRACE(name);
        // The text comes with the runtime_error prefix and no kj part.
        EXPECT_EQ(failure_of([&] { getter(name)(never); }), "runtime_error: " + text);
        EXPECT_EQ(failure_of([&] { getter(name)(closed); }), "runtime_error: " + text);
    }
    // No getter sent anything to the server.
    EXPECT_TRUE(server.control().calls().empty());
}

// Which waits translate a failure (the wait helper) and which pass the Cap'n Proto exception
// on unchanged (direct waits), over every getter and operation that waits.
TEST(Getters, FailuresAreTranslatedOnlyWhereTheWaitHelperIsUsed)
{
    // Each case names the operation and the request made to fail. translated marks where the wait
    // rewrites failures, which here is only the trace and stack_events getters.
    struct Case {
        const char* what;
        const char* interface;
        const char* method;  // the request that fails
        bool translated;
    };
    // stack_events is translated but call_tree is not, even when call_tree fails in the same
    // stackEvents request.
    const std::vector<Case> cases = {
        {"trace", "KavelServer", "trace", true},
        {"ossi", "KavelServer", "ossi", false},
        {"prototypes", "KavelServer", "prototypes", false},
        {"stack_events", "KavelServer", "stackEvents", true},
        {"call_tree", "KavelServer", "stackEvents", false},
        {"call_tree", "StackEvents", "calltree", false},
        {"memory_history_view", "KavelServer", "memoryHistory", false},
        {"default_filter_view", "KavelServer", "filters", false},
        {"default_filter_view", "Filters", "all", false},
        {"memory_watcher", "KavelServer", "memoryWatchers", false},
        {"context", "Trace", "contextAt", false},
        {"context_before", "Trace", "contextBefore", false},
        {"context_after", "Trace", "contextAfter", false},
        {"transition_data", "Trace", "transition", false},
        {"transition_data", "Transition", "transitionData", false},
        {"read_virtual", "Context", "readVirtual", false},
        {"write_virtual", "Context", "writeVirtual", false},
        {"write_physical", "Context", "writePhysical", false},
    };
    // The operations of the trace and of a context, on handles made before the failure.
    const auto operation = [](const std::string& name, const CapnpClient& client,
                              const network::trace::Trace& trace,
                              const network::trace::Context& context) -> std::function<void()> {
        // Trace and context operations are built from the handles passed in; any other name falls
        // through to the getter table.
        if (name == "context") {
            return [&] { trace.context(1); };
        }
        if (name == "context_before") {
            return [&] { trace.context_before(1); };
        }
        if (name == "context_after") {
            return [&] { trace.context_after(1); };
        }
        if (name == "transition_data") {
            return [&] { trace.transition_data(1); };
        }
        if (name == "read_virtual") {
            return [&] { context.read_virtual(VirtualAddress(0x402000), 1); };
        }
        if (name == "write_virtual") {
            return [&] { context.write_virtual(VirtualAddress(0x402000), {1}); };
        }
        if (name == "write_physical") {
            return [&] { context.write_physical(0x100000, {1}); };
        }
        // name is copied because it binds to a string built from c.what for this one call, and
        // that string is gone before the returned function runs. client refers to the caller's
        // object, which outlives it.
        return [&client, name] { getter(name)(client); };
    };

    TestServer server;
    CapnpClient client;
    connect(client, server);
    // The trace and a context at transition 1 are made before any failure is set, so only the
    // operation's own request fails.
    const network::trace::Trace trace = client.trace();
    const network::trace::Context context = trace.context(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " failing in " + c.interface + "." + c.method);
        const auto run = operation(c.what, client, trace, context);
        // A translated failure keeps only the message, so "std::exception: refused" becomes
        // "runtime_error: refused". A direct wait gives the kj exception text as it arrived.
        server.control().set_behaviour(c.interface, c.method, {Reply::error, "std::exception: refused"});
        EXPECT_EQ(failure_of(run), c.translated ? "runtime_error: refused"
                                                : "kj:failed: remote exception: std::exception: refused");
        // A disconnect reply becomes ConnectionError with the remote text when translated, and
        // kj:disconnected otherwise.
        server.control().set_behaviour(c.interface, c.method, {Reply::disconnected, "gone"});
        EXPECT_EQ(failure_of(run), c.translated ? "ConnectionError: remote exception: gone"
                                                : "kj:disconnected: remote exception: gone");
        server.control().clear_behaviours();
    }

    // A connection that is really lost: ConnectionError, or the Cap'n Proto exception.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " lost in " + c.interface + "." + c.method);
        // A fresh client per case, since Reply::close ends its connection. Its trace and context
        // are made before the close is set.
        CapnpClient lost;
        connect(lost, server);
        const network::trace::Trace lost_trace = lost.trace();
        const network::trace::Context lost_context = lost_trace.context(1);
        server.control().set_behaviour(c.interface, c.method, {Reply::close, ""});
        const std::string failure = failure_of(operation(c.what, lost, lost_trace, lost_context));
        // The text before the first colon names the kind of failure: ConnectionError for
        // translated waits, kj for direct ones.
        EXPECT_EQ(failure.substr(0, failure.find(':')), c.translated ? "ConnectionError" : "kj") << failure;
        if (!c.translated) {
            // rfind at position 0 tests that the text starts with kj:disconnected, which rules out
            // kj:failed.
            EXPECT_EQ(failure.rfind("kj:disconnected: ", 0), 0u) << failure;
        }
        server.control().clear_behaviours();
    }
}

}  // namespace
}  // namespace kavel::test
