// What the stand-in server records and how its behaviours answer, seen through a client.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capnp/client/src/client_impl.hpp"
#include "testserver/server.hpp"

namespace kavel::testserver {
namespace {

using network::CapnpClient;
namespace gen = network::gen;

// Runs the action and returns the what() text of any std::exception it throws, or "nothing" if it
// returns normally. A test can then compare a failure message as a plain string, and a call that
// wrongly succeeds shows up as a mismatch. Exceptions not derived from std::exception pass
// through.
std::string failure_text(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "nothing";
}

TEST(Served, ClassicCallsAreRecordedWithServiceIdAndPayload)
{
    TestServer server;
    CapnpClient client;
    client.connect("127.0.0.1", server.port());
    auto& impl = client.checked_impl("");

    const std::vector<std::uint8_t> payload = {0x01, 0x00, 0xff, 0x7f};
    auto request = impl.network_service.callRequest();
    // 0xfffe is 65534 in decimal, the id the remote exception names below.
    request.setServiceId(0xfffe);
    request.setService(kj::arrayPtr(payload.data(), payload.size()));
    // No handler is served for this id.
    EXPECT_EQ(failure_text([&] { network::wait(request.send(), impl.wait_scope()); }),
              "remote exception: Unknown classic service id 65534");

    // The call is recorded even though it failed, because the test expects exactly one entry for
    // it.
    const auto calls = server.control().calls("NetworkService", "call");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].connection, 1u);
    EXPECT_EQ(calls[0].service_id, 0xfffe);
    EXPECT_EQ(calls[0].payload, payload);
}

TEST(Served, CallsOnHandedOutObjectsAreRecordedUnderTheServedInterface)
{
    Options vmi;
    vmi.kind = ServerKind::vmi;
    TestServer server(vmi);
    CapnpClient client;
    client.connect("127.0.0.1", server.port());
    auto& impl = client.checked_impl("");
    auto debugger = impl.debugger_answer.getResult().getVmi();

    // A method of the base interface, called on the VMI debugger.
    auto request = debugger.addBreakpointRequest();
    request.setPc(0x1000);
    EXPECT_EQ(network::wait(request.send(), impl.wait_scope()).getBreakpoint(), 1u);
    ASSERT_EQ(server.control().calls("VmiDebugger", "addBreakpoint").size(), 1u);

    // A behaviour set for a method replaces its answer (the machine starts paused).
    server.control().set_behaviour("VmiDebugger", "status", {Reply::empty, ""});
    auto status = network::wait(debugger.statusRequest().send(), impl.wait_scope());
    EXPECT_EQ(status.getStatus(), gen::VmiDebugger::Status::RUNNING);
}

TEST(Served, StopEndsAHangingCall)
{
    TestServer server;
    // The behaviour is set before the client connects, so the first ping already hangs.
    server.control().set_behaviour("KavelServer", "ping", {Reply::hang, ""});
    CapnpClient client;
    client.connect("127.0.0.1", server.port());

    // Waiting until the ping is recorded makes stop() land while the call is pending; without it,
    // stop could run before the ping arrives.
    std::thread stopper([&] {
        ASSERT_TRUE(server.control().wait_for_calls("KavelServer", "ping", 1));
        server.stop();
    });
    EXPECT_FALSE(client.ping());
    stopper.join();
    // A second stop() after the server has stopped must return without throwing.
    server.stop();  // again: nothing left to do
}

TEST(Served, ListeningFailureIsReported)
{
    TestServer first;
    Options taken;
    // The second server asks for the port the first one holds, so listening fails in its
    // constructor.
    taken.port = first.port();
    EXPECT_THROW(TestServer{taken}, std::runtime_error);
}

}  // namespace
}  // namespace kavel::testserver
