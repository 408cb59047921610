// The stand-in analysis server, run in-process on a thread of its own with its own KJ event
// loop. Tests use it through this header only; no Cap'n Proto header is needed to drive it.
//
//     kavel::testserver::TestServer server;                       // listening on return
//     client.connect("127.0.0.1", server.port());
//     server.control().set_behaviour("KavelServer", "ping", {Reply::error, "boom"});
//     server.control().calls("KavelServer", "ping");               // what arrived
#pragma once

#include <cstdint>
#include <memory>

#include "testserver/control.hpp"
#include "testserver/options.hpp"

namespace kavel::testserver {

class TestServer {
public:
    // Starts the server thread and returns once it listens. A failure to listen (bad host,
    // port in use) is rethrown here.
    explicit TestServer(Options options = Options());
    // Stops the server.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // The port it listens on (the one chosen by the system when Options::port was 0).
    std::uint16_t port() const;
    const Options& options() const;
    // Behaviours and the call log; usable from any thread, also while clients are connected.
    Control& control();

    // Closes every connection and the listener and joins the server thread. Idempotent; may
    // be called while calls hang.
    void stop();

private:
    struct Runtime;
    std::unique_ptr<Runtime> runtime_;
};

}  // namespace kavel::testserver
