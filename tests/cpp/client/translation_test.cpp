// How a failure becomes an exception: rethrow_kj_exception, the wait helper, and the direct
// waits that pass the Cap'n Proto exception on unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capnp/client/src/client_impl.hpp"
#include "support.hpp"

namespace kavel::test {
namespace {

using network::CapnpClient;
using Type = kj::Exception::Type;

// The prefix a remote description carries when the server threw a std::exception; the rethrow
// drops it only when it opens the description and is complete.
const std::string prefix = "remote exception: std::exception: ";

TEST(Translation, RethrowKeepsTheTypeAndDropsTheStdExceptionPrefix)
{
    // The case built with substr(0, 33) relies on this length: one character short of the full
    // prefix, it must be left in the text.
    ASSERT_EQ(prefix.size(), 34u);
    struct Case {
        Type type;
        std::string description;
        std::string expected;
    };
    // FAILED, OVERLOADED and UNIMPLEMENTED become runtime_error with a leading full prefix
    // removed, so prefix + "boom" gives "runtime_error: boom", while "boom " + prefix keeps
    // everything; DISCONNECTED becomes ConnectionError with the description untouched, prefix
    // included.
    const std::vector<Case> cases = {
        {Type::FAILED, prefix + "boom", "runtime_error: boom"},
        {Type::FAILED, prefix, "runtime_error: "},
        {Type::FAILED, prefix.substr(0, 33), "runtime_error: " + prefix.substr(0, 33)},
        {Type::FAILED, "remote exception: plain", "runtime_error: remote exception: plain"},
        {Type::FAILED, "boom " + prefix, "runtime_error: boom " + prefix},
        {Type::FAILED, "", "runtime_error: "},
        {Type::OVERLOADED, prefix + "busy", "runtime_error: busy"},
        {Type::UNIMPLEMENTED, prefix + "no", "runtime_error: no"},
        {Type::DISCONNECTED, prefix + "gone", "ConnectionError: " + prefix + "gone"},
        {Type::DISCONNECTED, "Peer disconnected.", "ConnectionError: Peer disconnected."},
        {Type::DISCONNECTED, "", "ConnectionError: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // The description is copied by its length into a kj string, so the empty case really
        // produces an empty description.
        const kj::Exception exception(c.type, __FILE__, __LINE__,
                                      kj::heapString(c.description.data(),
                                                     c.description.size()));
        EXPECT_EQ(failure_of([&] { network::rethrow_kj_exception(exception); }), c.expected);
    }
}

TEST(Translation, WaitHelperTranslatesRemoteFailures)
{
    struct Case {
        const char* what;
        Behaviour ping;
        std::string expected;  // empty: any ConnectionError
    };
    // A server-side description "std::exception: boom" arrives as prefix + "boom" and is stripped;
    // a plain "boom" arrives as "remote exception: boom" and is kept; the disconnected type keeps
    // the prefix.
    const std::vector<Case> cases = {
        {"answer", {}, "nothing"},
        {"server-side std::exception", {Reply::error, "std::exception: boom"},
         "runtime_error: boom"},
        {"other remote failure", {Reply::error, "boom"}, "runtime_error: remote exception: boom"},
        {"disconnected-typed failure", {Reply::disconnected, "std::exception: gone"},
         "ConnectionError: " + prefix + "gone"},
        {"connection closed during the call", {Reply::close, {}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh server and client for each case, so a connection closed by one case cannot
        // affect the next.
        TestServer server;
        server.control().set_behaviour("KavelServer", "ping", c.ping);
        CapnpClient client;
        connect(client, server);
        auto& impl = client.checked_impl("");
        // The request is sent raw and waited on through network::wait, so the translation under
        // test is the helper's rather than that of a client method.
        const std::string failure = failure_of(
            [&] { network::wait(impl.server.pingRequest().send(), impl.wait_scope()); });
        // An empty expectation checks only the kind: rfind at position 0 returning 0 means the
        // text starts with "ConnectionError: ".
        if (c.expected.empty()) {
            EXPECT_EQ(failure.rfind("ConnectionError: ", 0), 0u) << failure;
        } else {
            EXPECT_EQ(failure, c.expected);
        }
    }
}

TEST(Translation, DirectWaitsPassTheCapnpException)
{
    struct Case {
        const char* what;
        Behaviour server_info;
        Type type;
        std::string description;
    };
    // These waits hand over the kj::Exception untranslated: FAILED keeps the full prefix, and
    // DISCONNECTED keeps both its type and the "remote exception: " text.
    const std::vector<Case> cases = {
        {"std::exception", {Reply::error, "std::exception: boom"}, Type::FAILED,
         prefix + "boom"},
        {"disconnected-typed", {Reply::disconnected, "gone"}, Type::DISCONNECTED,
         "remote exception: gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server;
        server.control().set_behaviour("KavelServer", "serverInfo", c.server_info);
        CapnpClient client;
        connect(client, server);
        using Question = bool (CapnpClient::*)() const;
        for (const Question question :
             {&CapnpClient::is_trace_server, &CapnpClient::is_vmi_server}) {
            const auto failure = kj_failure([&] { (client.*question)(); });
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->getType(), c.type);
            EXPECT_EQ(std::string(failure->getDescription().cStr()), c.description);
        }
    }
}

}  // namespace
}  // namespace kavel::test
