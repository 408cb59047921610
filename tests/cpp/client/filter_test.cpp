// The filter views and queries against the stand-in server: process policies, the filters, the
// ranges, and the odd answers a server may give.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "filter.capnp.h"

#include "capnp/client/src/filter.hpp"
#include "messages.hpp"
#include "support.hpp"

namespace kavel::test {
namespace {

using network::CapnpClient;
using network::filter::FilterRange;
using network::filter::ProcessPolicy;
using network::filter::RingFilterPolicy;
namespace wire = network::gen::filter;

// Prints each entry as "id name pid ppid asid shown|hidden; " so a whole list compares as one
// string. Any policy other than hidden prints as shown.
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

// Ranges print half-open, begin included and end excluded: {105, 117} gives "[105, 117)".
std::string dump(const std::optional<FilterRange>& range)
{
    return range ? "[" + std::to_string(range->begin) + ", " + std::to_string(range->end) + ")" : "none";
}

// Shows demo alone (entry 1), hides the others.
std::vector<ProcessPolicy> demo_only(std::vector<ProcessPolicy> policies)
{
    // Matches on the entry's id, not its position, so the list may come in any order.
    for (ProcessPolicy& entry : policies) {
        entry.policy = entry.id == 1 ? ProcessPolicy::Policy::shown : ProcessPolicy::Policy::hidden;
    }
    return policies;
}

TEST(FilterView, ProcessPoliciesInTheAnswersOrder)
{
    TestServer server;
    CapnpClient client;
    connect(client, server);
    // Each process_policies call sends a new request, which is why the canned answer below changes
    // the second dump of the same view.
    const network::filter::View view = *client.default_filter_view();
    // Before any filter is set, every process of the default trace is shown.
    EXPECT_EQ(dump(view.process_policies()), "0 init 1 0 4096 shown; 1 demo 42 1 8192 shown; 2 worker 43 42 12288 shown; ");

    // Every wire policy but 0 hides; an entry without process has an empty one.
    server.control().set_canned_results(
        "View", "processPolicies", message_of<wire::View::ProcessPoliciesResults>([](auto results) {
            // Entry 0 gets the undeclared policy 2 and entry 1 gets HIDDEN; both read as hidden.
            // Entry 2 keeps the wire default and reads as shown. Entries 0 and 1 set no process,
            // so their name reads as empty and their numbers as 0.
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

TEST(FilterView, FiltersNarrowTheHandlesViewAndQueriesAnswerItsRanges)
{
    TestServer server;
    CapnpClient client;
    connect(client, server);
    network::filter::View view = *client.default_filter_view();
    // A new default view starts with every ring.
    EXPECT_EQ(view.ring_policy(), RingFilterPolicy::AllRings);

    // A policy that is neither shown nor hidden goes out as shown.
    std::vector<ProcessPolicy> policies = demo_only(view.process_policies());
    // Forces policy 2 on worker to check how a client value outside the enum is sent.
    policies[2].policy = static_cast<ProcessPolicy::Policy>(2);
    view.filter_by_process(policies);
    // The server records the request as "entries=" followed by id:policy pairs in list order.
    EXPECT_EQ(last_call(server, "View", "filterByProcess").detail, "entries=0:hidden,1:shown,2:shown");
    policies[2].policy = ProcessPolicy::Policy::hidden;
    // filter_by_process returns the view, so the ring filter chains on the same handle. R3Only
    // goes out as ring 1.
    view.filter_by_process(policies).filter_by_ring(RingFilterPolicy::R3Only);
    EXPECT_EQ(last_call(server, "View", "filterByRing").detail, "ring=1");
    EXPECT_EQ(view.ring_policy(), RingFilterPolicy::R3Only);
    // The policies read back from the server now show the filter.
    EXPECT_EQ(dump(view.process_policies()), "0 init 1 0 4096 hidden; 1 demo 42 1 8192 shown; 2 worker 43 42 12288 hidden; ");

    // demo runs in ring 3 over [105, 117), [119, 281), [441, 615), ...
    const network::filter::Query query = view.query();
    // The query is made from the view's current filters, which the server describes as the shown
    // processes and the ring.
    EXPECT_EQ(last_call(server, "View", "query").object, "view shown demo ring r3Only");
    EXPECT_EQ(query.ring_policy(), RingFilterPolicy::R3Only);
    EXPECT_EQ(dump(query.process_policies()), dump(view.process_policies()));
    // range gives the range holding the context: 105 is in [105, 117) and 117 is not. next gives
    // the first range after the context, and previous gives the last range ending by it. So
    // previous from 116, still inside the first range, gives none.
    const struct {
        const char* ask;
        std::uint64_t context;
        const char* expected;
    } cases[] = {
        {"range", 110, "[105, 117)"},      {"range", 105, "[105, 117)"},     {"range", 117, "none"},
        {"range", 0, "none"},              {"next", 116, "[119, 281)"},      {"next", 0, "[105, 117)"},
        {"next", 100000, "none"},          {"previous", 119, "[105, 117)"},  {"previous", 441, "[119, 281)"},
        {"previous", 116, "none"},
    };
    for (const auto& c : cases) {
        const std::string ask = c.ask;
        const auto range = ask == "range" ? query.range(c.context)
                           : ask == "next" ? query.next_range(c.context)
                                           : query.previous_range(c.context);
        EXPECT_EQ(dump(range), c.expected) << c.ask << " " << c.context;
    }
    // The last case sent context 116, which is the value the server records.
    EXPECT_EQ(last_call(server, "Query", "previousRange").detail, "context=116");

    // The query keeps the view it was made from; an empty list hides every process.
    view.filter_by_process({});
    // An empty list goes out as "entries=-".
    EXPECT_EQ(last_call(server, "View", "filterByProcess").detail, "entries=-");
    // A query made now sees no process and finds no range. The query made earlier still answers
    // with its own filters.
    EXPECT_EQ(dump(view.query().next_range(0)), "none");
    EXPECT_EQ(dump(query.next_range(0)), "[105, 117)");
}

TEST(FilterView, RingPoliciesOutOfRangeAndFailedFilters)
{
    TestServer server;
    CapnpClient client;
    connect(client, server);
    network::filter::View view = *client.default_filter_view();
    // This is the only filterByRing request of the test, as the count below checks.
    view.filter_by_ring(RingFilterPolicy::R0Only);

    // Refused before anything is sent; the handle keeps its view. The other direction has a text
    // of its own.
    for (const int ring : {3, -1}) {
        EXPECT_EQ(failure_of([&] { view.filter_by_ring(static_cast<RingFilterPolicy>(ring)); }),
                  "runtime_error: Unknown ring filter policy")
            << ring;
    }
    EXPECT_EQ(server.control().calls("View", "filterByRing").size(), 1u);
    server.control().set_canned_results("View", "ringPolicy",
                                        message_of<wire::View::RingPolicyResults>([](auto results) {
                                            // A wire value of 3 coming back is refused with a
                                            // different text, one naming the capnproto enum.
                                            results.setRingPolicy(static_cast<wire::RingFilterPolicy>(3));
                                        }));
    EXPECT_EQ(failure_of([&] { view.ring_policy(); }), "runtime_error: Unknown capnproto ring filter policy");
    // A data section too short to hold the policy reads as every ring.
    server.control().set_canned_results("View", "ringPolicy", message_of_sizes(0, 0, [](auto) {}));
    EXPECT_EQ(view.ring_policy(), RingFilterPolicy::AllRings);
    // Also drops the canned ringPolicy answer, since the ring policy below is read from the server
    // again.
    server.control().clear_behaviours();

    // A filter the server refuses passes its failure on and leaves the handle as it was.
    server.control().set_behaviour("View", "filterByProcess", {Reply::error, "refused"});
    // The server error passes on unchanged, with its kj prefix.
    EXPECT_EQ(failure_of([&] { view.filter_by_process(demo_only(view.process_policies())); }),
              "kj:failed: remote exception: refused");
    // After the failed filter, the ring is still R0Only and all three processes are still shown,
    // per the server's description of the view.
    EXPECT_EQ(view.ring_policy(), RingFilterPolicy::R0Only);
    EXPECT_EQ(last_call(server, "View", "ringPolicy").object, "view shown init,demo,worker ring r0Only");
}

TEST(FilterQuery, OddRangeAnswersReadAsNoRange)
{
    TestServer server;
    CapnpClient client;
    connect(client, server);
    const network::filter::Query query = client.default_filter_view()->query();
    using Results = wire::Query::RangeResults;
    // Each case is a raw range answer. Anything but the declared some branch with its range reads
    // as no range.
    const struct {
        const char* name;
        std::vector<std::uint8_t> message;
        const char* expected;
    } cases[] = {
        {"none", message_of<Results>([](auto results) { results.initRange().setNone(); }), "none"},
        {"no range field", message_of<Results>([](auto) {}), "none"},
        {"some without its range",
         message_of<Results>([](auto results) { set_union_tag(results.initRange(), 1); }), "none"},
        {"an undeclared tag",
         message_of<Results>([](auto results) {
             // The bounds are set under some and the tag is then moved to 2, which the client
             // reads as no range even though the bounds are there.
             auto some = results.initRange().initSome();
             some.setBegin(3);
             some.setEnd(9);
             set_union_tag(results.getRange(), 2);
         }),
         "none"},
        {"some", message_of<Results>([](auto results) {
             auto some = results.initRange().initSome();
             some.setBegin(3);
             some.setEnd(9);
         }),
         "[3, 9)"},
    };
    for (const auto& c : cases) {
        // Each canned answer replaces the previous one, so the context 1 sent does not shape the
        // reply.
        server.control().set_canned_results("Query", "range", c.message);
        EXPECT_EQ(dump(query.range(1)), c.expected) << c.name;
    }
}

TEST(FilterRangeRecord, EqualWhenBothBoundsAre)
{
    // Equality compares both bounds; a difference in either one makes the ranges unequal.
    EXPECT_EQ((FilterRange{10, 20}), (FilterRange{10, 20}));
    EXPECT_NE((FilterRange{10, 20}), (FilterRange{10, 21}));
    EXPECT_NE((FilterRange{11, 20}), (FilterRange{10, 20}));
}

}  // namespace
}  // namespace kavel::test
