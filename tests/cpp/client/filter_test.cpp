// The filter views against the stand-in server: their process policies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter.capnp.h"

#include "capnp/client/src/filter.hpp"
#include "messages.hpp"
#include "support.hpp"

namespace kavel::test {
namespace {

using network::CapnpClient;
using network::filter::ProcessPolicy;
namespace wire = network::gen::filter;

std::string dump(const std::vector<ProcessPolicy>& policies)
{
    std::string text;
    for (const ProcessPolicy& entry : policies) {
        text += std::to_string(entry.id) + " " + entry.process.name + " " + std::to_string(entry.process.pid) + " " +
                std::to_string(entry.process.ppid) + " " + std::to_string(entry.process.asid) +
                (entry.policy == ProcessPolicy::Policy::hidden ? " hidden" : " shown") + "; ";
    }
    return text;
}

TEST(FilterView, ProcessPoliciesInTheAnswersOrder)
{
    TestServer server;
    CapnpClient client;
    connect(client, server);
    const network::filter::View view = *client.default_filter_view();
    EXPECT_EQ(dump(view.process_policies()), "0 init 1 0 4096 shown; 1 demo 42 1 8192 shown; 2 worker 43 42 12288 shown; ");

    // Every wire policy but 0 hides; an entry without process has an empty one.
    server.control().set_canned_results(
        "View", "processPolicies", message_of<wire::View::ProcessPoliciesResults>([](auto results) {
            auto entries = results.initProcessPolicies().initEntries(3);
            entries[0].setId(7);
            entries[0].setPolicy(static_cast<wire::ProcessFilterPolicy>(2));
            entries[1].setPolicy(wire::ProcessFilterPolicy::HIDDEN);
            auto process = entries[2].initProcess();
            process.setName("a");
            process.setPid(5);
        }));
    EXPECT_EQ(dump(view.process_policies()), "7  0 0 0 hidden; 0  0 0 0 hidden; 0 a 5 0 0 shown; ");
}

}  // namespace
}  // namespace kavel::test
