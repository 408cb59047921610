// The connection to the analysis server.
//
// This header stays free of Cap'n Proto and KJ: the Python binding units include it, and
// Boost.Python cannot bind classes whose destructors may throw (KJ style). Everything KJ lives
// in CapnpClientImpl (client_impl.hpp), which the service handles include.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace kavel::network {

class CapnpClientImpl;

// The server connection was lost while waiting for an answer. what() is the description of the
// Cap'n Proto failure, unchanged. Thrown only by rethrow_kj_exception (wait.hpp).
class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One Cap'n Proto two-party connection to an analysis server, or none (disconnected).
//
// The connection, its event loop and every capability obtained from it belong to the thread
// that called connect(): the event loop only turns inside a wait on that thread. Any operation
// that would send or wait from another thread throws std::runtime_error instead. Destroying a
// connected client from another thread cannot close the connection safely; the connection is
// then left open and its memory kept (see the destructor).
class CapnpClient {
public:
    CapnpClient() noexcept;
    CapnpClient(CapnpClient&& other) noexcept;
    // Takes other's connection; the connection held before is closed afterwards.
    CapnpClient& operator=(CapnpClient&& other) noexcept;
    CapnpClient(const CapnpClient&) = delete;
    CapnpClient& operator=(const CapnpClient&) = delete;
    // Closes the connection. On a thread other than the owner the connection is leaked on
    // purpose: destroying KJ objects off their thread can abort the process.
    ~CapnpClient();

    // Opens a new connection to host:port, bootstraps the server, and waits for its debugger
    // and bookmarks answers. The previous connection is replaced only once the new one is open;
    // if opening fails, the Cap'n Proto exception propagates unchanged and the client keeps the
    // connection it had (or stays disconnected). A port outside 0..65535 is refused with
    // std::invalid_argument before anything is opened.
    void connect(const char* host, std::int32_t port);

    // Closes the connection; does nothing when disconnected.
    void disconnect();

    bool is_connected() const noexcept { return impl_ != nullptr; }

    // Turns the event loop without blocking until no work is left, so that releases of
    // capabilities leave at once. Does nothing when disconnected.
    void poll();

    // True when the server answers KavelServer.ping; false when that request fails for any
    // reason, including a lost connection.
    bool ping() const;

    // Server kind from a fresh KavelServer.serverInfo request; an answer without a record
    // counts as a trace server. Failures pass unchanged as Cap'n Proto exceptions.
    bool is_trace_server() const;
    bool is_vmi_server() const;

    // Sends one classic request (service id and payload in the classic byte format) and
    // returns the bytes of the answer, empty when the answer holds none. Waits through the
    // wait helper: a lost connection throws ConnectionError, a failure reported by the server
    // std::runtime_error with its description. When disconnected, throws std::runtime_error
    // "Attempt to call service on disconnected client" before anything is sent.
    std::string call_service(std::uint16_t service_id, std::string payload) const;

    // The typed classic operation Id: writes the arguments (given in payload order), calls
    // call_service and reads the reply, which it returns (nothing for the three operations
    // whose reply is not read). Defined in capnp/client/src/classic.hpp, which callers include.
    template <std::uint16_t Id, class... Args>
    auto call(const Args&... args) const;

    // The implementation for service getters and handles, after the checks every remote
    // operation makes: throws std::runtime_error(disconnected_text) when disconnected, and the
    // wrong-thread error when called off the connection's thread.
    CapnpClientImpl& checked_impl(const char* disconnected_text) const;

private:
    // Destroys an implementation, or parks it when the caller is not its owner thread.
    static void dispose(std::unique_ptr<CapnpClientImpl> impl) noexcept;

    std::unique_ptr<CapnpClientImpl> impl_;
};

}  // namespace kavel::network
