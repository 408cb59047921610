// A call that waits runs the connection's interrupt check: what the check throws cancels the
// call and leaves it unchanged, and the connection goes on serving afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capnp/client/src/classic.hpp"
#include "capnp/client/src/search_in_memory.hpp"
#include "capnp/client/src/trace.hpp"
#include "capnp/client/src/trace/context.hpp"
#include "support.hpp"

namespace kavel::test {
namespace {

using network::CapnpClient;

struct Interrupted {
    int runs;
};

// An interrupt check that throws Interrupted once it has found `method` in the server's log
// on two runs in a row: the run that returned in between let the call wait on.
network::InterruptCheck interrupt_after_logged(TestServer& server, std::string interface, std::string method)
{
    return [&server, interface, method, runs = 0, seen = 0]() mutable {
        ++runs;
        if (!server.control().calls(interface, method).empty() && ++seen == 2) {
            throw Interrupted{runs};
        }
    };
}

std::uint64_t transition_count(const CapnpClient& client)
{
    return client.call<network::classic_id::run_get_transition_count>();
}

TEST(Interrupt, TheCheckCancelsAWaitingCallAndTheConnectionServesOn)
{
    struct Case {
        const char* what;
        std::string interface;
        std::string method;
        std::function<void(CapnpClient&, TestServer&)> call;
    };
    std::optional<network::trace::Trace> trace;
    const std::vector<Case> cases = {
        {"classic call, translating wait", "NetworkService", "call",
         [](CapnpClient& client, TestServer&) { transition_count(client); }},
        {"ping, direct wait", "KavelServer", "ping", [](CapnpClient& client, TestServer&) { client.ping(); }},
        {"service handle", "Trace", "contextBefore",
         [&](CapnpClient&, TestServer&) { trace->context_before(5); }},
        // Accepted but never read: the opening waits for the debugger answer, and the client
        // keeps the connection it had.
        {"opening a connection", "Connection", "accept",
         [](CapnpClient& client, TestServer& server) { connect(client, server); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server;
        CapnpClient client;
        connect(client, server);
        trace = client.trace();
        server.control().clear_calls();
        server.control().set_behaviour(c.interface, c.method, {Reply::hang, ""});
        client.set_interrupt_check(interrupt_after_logged(server, c.interface, c.method));

        try {
            c.call(client, server);
            ADD_FAILURE() << "the call returned";
        } catch (const Interrupted& interrupted) {
            EXPECT_GE(interrupted.runs, 2);
        }

        server.control().clear_behaviours();
        client.set_interrupt_check({});
        EXPECT_TRUE(client.ping());
        EXPECT_EQ(transition_count(client), 100000u);
        EXPECT_TRUE(trace->context_before(5).has_value());
        trace.reset();
    }
}

TEST(Interrupt, TheCheckMayCallTheConnectionButNotCloseIt)
{
    TestServer server;
    CapnpClient client;
    connect(client, server);
    server.control().set_behaviour("NetworkService", "call", {Reply::hang, ""});
    std::vector<std::string> seen;
    bool inside = false;  // the nested ping waits with this check too
    client.set_interrupt_check([&] {
        if (inside) {
            return;
        }
        inside = true;
        seen.push_back(client.ping() ? "ping answered" : "ping failed");
        seen.push_back(failure_of([&] { client.disconnect(); }));
        seen.push_back(failure_of([&] { connect(client, server); }));
        throw Interrupted{0};
    });
    EXPECT_THROW(transition_count(client), Interrupted);
    const std::string refused = std::string("runtime_error: ") + network::closing_while_waiting_message;
    EXPECT_EQ(seen, (std::vector<std::string>{"ping answered", refused, refused}));
    // Nothing was torn down; closing works once no call waits.
    EXPECT_TRUE(client.ping());
    client.disconnect();
    EXPECT_FALSE(client.is_connected());
}

// Asks for a check at its first event, as a listener does that has an interruption for the call
// that waits.
class AsksForACheck final : public network::search_in_memory::OnEvent {
public:
    explicit AsksForACheck(bool& asked) : asked_(asked) {}

    void on_event(const network::search_in_memory::event::New&) override { ask(); }
    void on_event(const network::search_in_memory::event::FirstAccess&) override { ask(); }
    void on_event(const network::search_in_memory::event::Access&) override { ask(); }
    void on_event(const network::search_in_memory::event::Del&) override { ask(); }

private:
    void ask()
    {
        if (!asked_) {
            asked_ = true;
            network::request_interrupt_check();
        }
    }
    bool& asked_;
};

TEST(Interrupt, ACallbackThatAsksForACheckHasItRunRightAfterItsTurnAnswerOrNot)
{
    TestServer server;
    CapnpClient client;
    connect(client, server);
    bool asked = false;
    client.set_interrupt_check([&asked] {
        if (asked) {
            throw Interrupted{0};
        }
    });
    // The advance's one event and its answer come well within the interval; the check that the
    // listener asked for at the event still ends the wait. The answer stays with the search.
    network::search_in_memory::Query search =
        client.search_view().query("MARKER42", std::make_unique<AsksForACheck>(asked));
    EXPECT_THROW(search.advance(1), Interrupted);
    client.set_interrupt_check({});
    EXPECT_FALSE(search.advance(1));
    // Asked outside a wait, the check runs at the start of the next one.
    int runs = 0;
    client.set_interrupt_check([&runs] { throw Interrupted{++runs}; });
    network::request_interrupt_check();
    EXPECT_THROW(transition_count(client), Interrupted);
    EXPECT_EQ(runs, 1);
    client.set_interrupt_check({});
    EXPECT_EQ(transition_count(client), 100000u);
}

}  // namespace
}  // namespace kavel::test
