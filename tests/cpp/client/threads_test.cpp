// A connection belongs to the thread that opened it: other threads get a clear error, and
// destroying it elsewhere neither aborts nor disturbs the owner thread.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capnp/client/src/client_impl.hpp"
#include "capnp/client/src/trace.hpp"
#include "capnp/client/src/trace/context.hpp"
#include "support.hpp"

namespace kavel::test {
namespace {

using network::CapnpClient;

const std::string wrong_thread =
    std::string("runtime_error: ") + network::wrong_thread_message;

std::string on_other_thread(const std::function<void()>& action)
{
    std::string result;
    std::thread([&] { result = failure_of(action); }).join();
    return result;
}

TEST(Threads, OtherThreadsGetAClearError)
{
    TestServer server;
    TestServer other;
    CapnpClient client;
    connect(client, server);
    auto& impl = client.checked_impl("");

    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"ping", [&] { client.ping(); }},
        {"is_trace_server", [&] { client.is_trace_server(); }},
        {"is_vmi_server", [&] { client.is_vmi_server(); }},
        {"poll", [&] { client.poll(); }},
        {"disconnect", [&] { client.disconnect(); }},
        {"connect elsewhere", [&] { connect(client, other); }},
        {"checked_impl", [&] { client.checked_impl("disconnected"); }},
        {"wait helper",
         [&] {
             // A promise of no request: the helper must refuse before touching it.
             kj::Promise<capnp::Response<network::gen::KavelServer::PingResults>> never =
                 kj::NEVER_DONE;
             network::wait(std::move(never), impl.wait_scope());
         }},
        {"owner check of a handle",
         [&] { network::require_owner_thread(impl.wait_scope()); }},
    };
    for (const auto& [what, operation] : operations) {
        SCOPED_TRACE(what);
        EXPECT_EQ(on_other_thread(operation), wrong_thread);
    }
    // Nothing was sent, and the owner thread goes on as before.
    EXPECT_EQ(server.control().calls("KavelServer", "ping").size(), 0u);
    EXPECT_TRUE(other.control().calls().empty());
    EXPECT_TRUE(client.ping());
}

TEST(Threads, AConnectionOpenedOnAnotherThreadBelongsToThatThread)
{
    TestServer server;
    CapnpClient client;
    std::optional<network::trace::Trace> trace;
    std::thread([&] {
        connect(client, server);
        EXPECT_TRUE(client.ping());
        trace = client.trace();
    }).join();
    EXPECT_EQ(failure_of([&] { client.ping(); }), wrong_thread);
    // A thread started now usually gets the std::thread::id of the one that ended; it is
    // another thread all the same, and must not run (or destroy) the ended thread's loop.
    EXPECT_EQ(on_other_thread([&] { client.ping(); }), wrong_thread);
    EXPECT_EQ(on_other_thread([&] { client.disconnect(); }), wrong_thread);
    EXPECT_EQ(on_other_thread([&] { trace->context_before(0); }), wrong_thread);
    EXPECT_EQ(on_other_thread([&] { trace.reset(); }), "nothing");
    // Its thread is gone: destroying it here leaves it open rather than abort.
}

TEST(Threads, DestroyingFromAnotherThreadDoesNotAbort)
{
    TestServer server;
    {
        CapnpClient client;
        connect(client, server);
        std::thread([moved = std::move(client)]() mutable {
            CapnpClient taken = std::move(moved);
        }).join();
        EXPECT_FALSE(client.is_connected());
    }
    {
        // Move assignment on a foreign thread disposes of the previous connection the same way.
        CapnpClient client;
        connect(client, server);
        std::thread([&] { client = CapnpClient(); }).join();
        EXPECT_FALSE(client.is_connected());
    }
    // The owner thread's event loop still serves new connections.
    CapnpClient again;
    connect(again, server);
    EXPECT_TRUE(again.ping());
}

}  // namespace
}  // namespace kavel::test
