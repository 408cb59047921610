// Helpers shared by the connection tests: catching each kind of failure and reading the
// stand-in server's call log.
#pragma once

#include <gtest/gtest.h>
#include <kj/exception.h>

#include <optional>
#include <string>
#include <vector>

#include "capnp/client/src/client.hpp"
#include "testserver/server.hpp"

namespace kavel::test {

using testserver::Behaviour;
using testserver::Reply;
using testserver::TestServer;

// The Cap'n Proto exception thrown by `action`, if any. Other exceptions propagate.
template <typename Action>
std::optional<kj::Exception> kj_failure(Action&& action)
{
    try {
        action();
    } catch (const kj::Exception& exception) {
        return exception;
    }
    return std::nullopt;
}

// What `action` threw, as "<kind>: <what>" with kind ConnectionError, runtime_error,
// invalid_argument, kj:<TYPE> or "nothing".
template <typename Action>
std::string failure_of(Action&& action)
{
    try {
        action();
    } catch (const network::ConnectionError& error) {
        return std::string("ConnectionError: ") + error.what();
    } catch (const kj::Exception& exception) {
        return std::string("kj:") + kj::str(exception.getType()).cStr() + ": " +
               exception.getDescription().cStr();
    } catch (const std::invalid_argument& error) {
        return std::string("invalid_argument: ") + error.what();
    } catch (const std::runtime_error& error) {
        return std::string("runtime_error: ") + error.what();
    }
    return "nothing";
}

// Expects the outcome `got` (see failure_of) to be `expected`, or, when that ends with '*', to
// begin with what precedes the '*'.
inline void expect_outcome(const std::string& got, const std::string& expected)
{
    if (!expected.empty() && expected.back() == '*') {
        EXPECT_EQ(got.rfind(expected.substr(0, expected.size() - 1), 0), 0u) << got;
    } else {
        EXPECT_EQ(got, expected);
    }
}

// "Interface.method" of each call of one connection, in order.
inline std::vector<std::string> calls_of(TestServer& server, std::uint64_t connection)
{
    std::vector<std::string> names;
    for (const auto& call : server.control().calls()) {
        if (call.connection == connection) {
            names.push_back(call.interface + "." + call.method);
        }
    }
    return names;
}

// The last call of a method, read back: its object and its parameters. A failure of the test
// (and an empty record) when there is none.
inline testserver::RecordedCall last_call(TestServer& server, const char* interface, const char* method)
{
    const auto calls = server.control().calls(interface, method);
    if (calls.empty()) {
        ADD_FAILURE() << "no call of " << interface << "." << method;
        return {};
    }
    return calls.back();
}

// The options of a stand-in server of the given kind, the others as they default.
inline testserver::Options of_kind(testserver::ServerKind kind)
{
    testserver::Options options;
    options.kind = kind;
    return options;
}

inline void connect(network::CapnpClient& client, TestServer& server)
{
    client.connect("127.0.0.1", server.port());
}

}  // namespace kavel::test
