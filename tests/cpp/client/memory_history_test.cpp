// The memory history against the stand-in server: pipelined filters, queries and their pages,
// and what a failed page leaves of a query.
#include <gtest/gtest.h>

#include <capnp/any.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "memory_history.capnp.h"

#include "capnp/client/src/memory_history.hpp"
#include "messages.hpp"
#include "support.hpp"
#include "testserver/trace_data.hpp"

namespace kavel::test {
namespace {

using network::CapnpClient;
namespace mh = network::memhist;
namespace wire = network::gen::memhist;
using NextNResults = wire::Query::NextNResults;

// Keeps the order of the accesses, so the tests can compare row sequences directly.
std::vector<std::uint64_t> rows_of(const std::vector<mh::MemoryAccess>& accesses)
{
    std::vector<std::uint64_t> rows;
    for (const mh::MemoryAccess& access : accesses) {
        rows.push_back(access.row_id);
    }
    return rows;
}

// A page of `count` accesses that hold only a row id (the first row id is `first`, the next
// ones follow): 8 bytes each, so that full pages of 500000 stay small.
std::vector<std::uint8_t> page_of_rows(std::uint64_t first, unsigned count)
{
    // A results struct with no data words and one pointer. Pointer 0 becomes a list of count
    // structs of one data word each, and the row id is copied into that word. For example,
    // first=1000000 and count=3 give rows 1000000, 1000001 and 1000002.
    return message_of_sizes(0, 1, [&](capnp::AnyStruct::Builder results) {
        auto list = results.getPointerSection()[0].initAsListOfAnyStruct(1, 0, count);
        for (unsigned i = 0; i < count; ++i) {
            const std::uint64_t row = first + i;
            std::memcpy(list[i].getDataSection().begin(), &row, sizeof row);
        }
    });
}

// Writes the operation as a raw number, so that a value outside the enum can reach the client.
std::vector<std::uint8_t> page_with_operation(std::uint16_t operation)
{
    return message_of<NextNResults>([&](NextNResults::Builder results) {
        auto access = results.initAccesses(1)[0];
        access.setRowid(7);
        access.setOperation(static_cast<wire::MemoryAccess::Operation>(operation));
    });
}

// Members are built in declaration order. server, client and trace exist before view's initializer
// calls connected(), which needs the first two.
class MemoryHistoryTest : public ::testing::Test {
protected:
    // The n of every nextN call so far.
    std::vector<std::uint64_t> asked()
    {
        std::vector<std::uint64_t> sizes;
        for (const auto& call : server.control().calls("Query", "nextN")) {
            // Decodes the recorded parameters of each nextN call to recover the n that was asked
            // for.
            ReadMessage params(call.params);
            sizes.push_back(params.root<wire::Query::NextNParams>().getN());
        }
        return sizes;
    }

    // The view each call of the method reached.
    std::vector<std::string> views_of(const char* interface, const char* method)
    {
        std::vector<std::string> objects;
        for (const auto& call : server.control().calls(interface, method)) {
            objects.push_back(call.object);
        }
        return objects;
    }

    // Assumes the accessor returned a view, and takes it out of the optional.
    mh::MemoryHistoryView fresh_view() { return *client.memory_history_view(); }

    void queue(const std::vector<std::uint8_t>& page)
    {
        // Queued replies answer the next nextN calls in order, instead of the trace.
        server.control().queue_reply("Query", "nextN", {Reply::answer, ""}, page);
    }

    TestServer server;
    CapnpClient client;
    const testserver::SyntheticTrace trace = testserver::synthetic_trace();
    mh::MemoryHistoryView view = connected();

private:
    mh::MemoryHistoryView connected()
    {
        connect(client, server);
        return fresh_view();
    }
};

TEST_F(MemoryHistoryTest, FiltersTravelBehindEachOtherAndNarrowTheView)
{
    // The calls travel pipelined: each filter targets the view promised by the one before it, and
    // nothing waits until query.
    view.filter_by_transition(0, 400)
        .filter_by_physical_address(0x103000, 0x103008)
        .filter_by_operation(true, false, true)
        .order_by_transition(mh::Order::descending);
    mh::Query query = view.query();

    // Each request reached the view that the one before it promised.
    const std::string unfiltered = "view transitions [0, -) physical [0x0, -) operations rwx order unordered";
    EXPECT_EQ(views_of("MemoryHistoryView", "filterByTransition"), std::vector<std::string>{unfiltered});
    EXPECT_EQ(views_of("MemoryHistoryView", "filterByPhysicalAddress"),
              std::vector<std::string>{"view transitions [0, 400) physical [0x0, -) operations rwx order unordered"});
    EXPECT_EQ(views_of("MemoryHistoryView", "query"),
              std::vector<std::string>{
                  "view transitions [0, 400) physical [0x103000, 0x103008) operations r-x order descending"});
    // The three flags are bits 0 to 2 of one word.
    const auto calls = server.control().calls("MemoryHistoryView", "filterByOperation");
    ASSERT_EQ(calls.size(), 1u);
    ReadMessage params(calls[0].params);
    const auto operations = params.root<wire::MemoryHistoryView::FilterByOperationParams>().getOperations();
    EXPECT_EQ(capnp::AnyStruct::Reader(operations).getDataSection()[0], 5);

    // The reads of the counter (physical 0x103000) before #400, last first.
    std::vector<std::uint64_t> expected;
    // Inserting each match at the front turns the ascending walk over rows into the descending
    // order asked for.
    for (std::size_t row = 0; row < trace.accesses().size(); ++row) {
        const auto& access = trace.accesses()[row];
        if (access.transition < 400 && access.physical == 0x103000 &&
            access.type == extracted::memory_access::access_type::read) {
            expected.insert(expected.begin(), row);
        }
    }
    // Ensures the filter really selects several rows, so that the comparison below shows the
    // order.
    ASSERT_GT(expected.size(), 3u);
    EXPECT_EQ(rows_of(query.next_n(1000)), expected);
}

TEST_F(MemoryHistoryTest, AQueryKeepsTheViewItWasMadeFrom)
{
    // whole is taken before the filter. Narrowing view afterwards must not change it.
    mh::Query whole = view.query();
    view.filter_by_transition(11, 14);
    mh::Query narrowed = view.query();
    EXPECT_EQ(rows_of(whole.next_n(3)), (std::vector<std::uint64_t>{0, 1, 2}));

    // #11 takes a page fault: the processor pushes the interrupt frame (no virtual address); the
    // iretq of #13 pops it (ss:offset). #12 makes no access.
    const auto accesses = narrowed.next_n(100);
    // 11 accesses fall in transitions [11, 14). The first is the write that pushes the frame at
    // #11, and the last is the pop at #13.
    ASSERT_EQ(accesses.size(), 11u);
    EXPECT_EQ(accesses[0].transition, 11u);
    EXPECT_EQ(accesses[0].operation, mh::MemoryAccess::Operation::write);
    EXPECT_FALSE(accesses[0].virtual_address);
    const mh::MemoryAccess& pop = accesses.back();
    EXPECT_EQ(pop.transition, 13u);
    EXPECT_EQ(pop.operation, mh::MemoryAccess::Operation::read);
    EXPECT_EQ(pop.size, 8u);
    ASSERT_TRUE(pop.virtual_address);
    EXPECT_EQ(pop.virtual_address->segment_register, extracted::SegmentRegister::ss);
    EXPECT_EQ(pop.virtual_address->offset, trace.accesses()[pop.row_id].linear);
    EXPECT_EQ(pop.physical_address, trace.accesses()[pop.row_id].physical);

    // whole picks up after its first three rows, at row 3.
    const auto first = whole.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->row_id, 3u);
    ASSERT_TRUE(first->virtual_address);
    EXPECT_EQ(first->virtual_address->segment_register, extracted::SegmentRegister::none);
    EXPECT_EQ(first->virtual_address->offset, trace.accesses()[3].linear);
}

TEST_F(MemoryHistoryTest, RefusalsOfTheView)
{
    // A filter that the server refuses fails nothing itself, only the next call that waits.
    mh::MemoryHistoryView refused = fresh_view();
    // The invalid range is only sent here. Its refusal surfaces at the next call that waits.
    refused.filter_by_transition(20, 10);
    const auto failure = kj_failure([&] { refused.query(); });
    ASSERT_TRUE(failure);
    EXPECT_NE(std::string(failure->getDescription().cStr()).find("Invalid transition range [20, 10)"),
              std::string::npos);

    // Orders that the enum does not name never leave.
    for (const int order : {3, -1}) {
        EXPECT_EQ(failure_of([&] { view.order_by_transition(static_cast<mh::Order>(order)); }),
                  "runtime_error: Unexpected order");
    }
    // The refused orders left the view unchanged, so this query reaches the unfiltered view.
    view.query();
    EXPECT_TRUE(server.control().calls("MemoryHistoryView", "orderByTransition").empty());
    EXPECT_EQ(views_of("MemoryHistoryView", "query").back(),
              "view transitions [0, -) physical [0x0, -) operations rwx order unordered");
}

TEST_F(MemoryHistoryTest, PagesAreAskedForInChunksOfAtMost500000)
{
    const std::uint64_t all = trace.accesses().size();
    struct Case {
        std::uint64_t n;
        std::vector<std::uint64_t> asked;
    };
    // Chunks of at most 500000 go out in waves of up to three. For example, 1200000 splits into
    // 500000, 500000 and 200000. Only a wave whose answers are all full leads to another, so for
    // the huge n the trace's short first answer stops it after three.
    const std::vector<Case> cases = {
        {0, {}},
        {1, {1}},
        {500000, {500000}},
        {500001, {500000, 1}},
        {1000000, {500000, 500000}},
        {1200000, {500000, 500000, 200000}},
        // Three at a time: the first answer is short, so nothing more is asked.
        {10000000000000, {500000, 500000, 500000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        mh::Query query = view.query();
        server.control().clear_calls();
        const auto accesses = query.next_n(c.n);
        EXPECT_EQ(asked(), c.asked);
        EXPECT_EQ(accesses.size(), std::min(c.n, all));
        if (!accesses.empty()) {
            // Row ids start at 0, so the last id equals the count minus one.
            EXPECT_EQ(accesses.back().row_id, accesses.size() - 1);
        }
    }
}

TEST_F(MemoryHistoryTest, FullAnswersAreFollowedByTheNextWaveAndAnEmptyOneEndsThePage)
{
    mh::Query query = view.query();
    server.control().clear_calls();
    for (unsigned chunk = 0; chunk < 3; ++chunk) {
        // Queued pages start at row 1000000, which keeps them apart from the trace's own rows.
        queue(page_of_rows(1000000 + chunk * 500000, 500000));
    }
    // The fourth request is the first of the next wave, answered from the trace.
    const auto accesses = query.next_n(1500002);
    // 1500002 = 3 × 500000 + 2. The full first wave leads to a second wave asking for 2, which the
    // trace answers with rows 0 and 1.
    EXPECT_EQ(asked(), (std::vector<std::uint64_t>{500000, 500000, 500000, 2}));
    ASSERT_EQ(accesses.size(), 1500002u);
    EXPECT_EQ(accesses[0].row_id, 1000000u);
    EXPECT_EQ(accesses[1499999].row_id, 2499999u);
    EXPECT_EQ(accesses[1500000].row_id, 0u);
    EXPECT_EQ(accesses[1500001].row_id, 1u);

    // An empty answer ends the page, whatever the answers after it hold.
    queue(page_of_rows(10, 500000));
    queue(page_of_rows(0, 0));
    queue(page_of_rows(20, 5));
    const auto ended = query.next_n(1200000);
    ASSERT_EQ(ended.size(), 500000u);
    EXPECT_EQ(ended.back().row_id, 500009u);
}

TEST_F(MemoryHistoryTest, AFailedPageLosesTheQueryOnlyOnceTheServerHadMovedIt)
{
    const Behaviour boom{Reply::error, "boom"};
    struct Case {
        const char* what;
        std::uint64_t n;
        std::function<void()> script;
        std::string failure;
        bool lost;
    };
    // lost is true only where the server had already moved the query before the failure: after a
    // partial answer, or when a reply arrives but cannot be decoded. Refusals before any answer
    // leave the position intact.
    const std::vector<Case> cases = {
        {"its one request refused", 10,
         [&] { server.control().queue_reply("Query", "nextN", boom); }, "kj:failed: remote exception: boom", false},
        {"all three refused", 1200000,
         [&] {
             for (int i = 0; i < 3; ++i) {
                 server.control().queue_reply("Query", "nextN", boom);
             }
         },
         "kj:failed: remote exception: boom", false},
        {"the second refused after the first answered", 500001,
         [&] {
             queue(page_of_rows(0, 2));
             server.control().queue_reply("Query", "nextN", boom);
         },
         "kj:failed: remote exception: boom", true},
        {"an access of an unknown operation", 10, [&] { queue(page_with_operation(4)); },
         "runtime_error: Unknown memory access operation", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mh::Query query = view.query();
        c.script();
        EXPECT_EQ(failure_of([&] { query.next_n(c.n); }), c.failure);
        EXPECT_EQ(query.position_lost(), c.lost);
        if (c.lost) {
            server.control().clear_calls();
            // A lost query is refused locally, without asking the server anything.
            EXPECT_EQ(failure_of([&] { query.next_n(1); }),
                      "runtime_error: The memory history query lost its position on the server in a failed "
                      "call; it cannot go on");
            EXPECT_TRUE(asked().empty());
        } else {
            // An intact query starts again from the first rows.
            EXPECT_EQ(rows_of(query.next_n(2)), (std::vector<std::uint64_t>{0, 1}));
        }
    }
}

TEST_F(MemoryHistoryTest, NextGivesOneAccessOrNone)
{
    mh::Query query = view.query();
    EXPECT_EQ(query.next()->row_id, 0u);
    EXPECT_EQ(query.next()->row_id, 1u);

    using NextResults = wire::Query::NextResults;
    // Queues one raw reply for next and returns what the client makes of it.
    const auto next_answering = [&](std::vector<std::uint8_t> answer) {
        server.control().queue_reply("Query", "next", {Reply::answer, ""}, std::move(answer));
        return query.next();
    };
    EXPECT_FALSE(next_answering(message_of<NextResults>([](auto results) { results.initAccess().setNone(); })));
    // An answer without the access is empty too, not an access of zeros.
    EXPECT_FALSE(next_answering(message_of_sizes(0, 1, [](auto) {})));
    // With the union tag set to 5 and no field written, the client still returns an access, and
    // its row id reads as the default 0.
    EXPECT_EQ(next_answering(message_of<NextResults>([](auto results) {
                  set_union_tag(results.initAccess(), 5);
              }))->row_id,
              0u);

    // #12 makes no access, so transitions [12, 13) hold nothing. next returns empty without losing
    // the position.
    mh::Query end = fresh_view().filter_by_transition(12, 13).query();
    EXPECT_FALSE(end.next());
    EXPECT_FALSE(end.position_lost());
}

TEST_F(MemoryHistoryTest, DroppingAQueryReleasesIt)
{
    {
        mh::Query first = view.query();
        mh::Query moved = std::move(first);
        // Neither the moved-from handle nor the moved one has released anything while in scope.
        EXPECT_EQ(server.control().releases("Query"), 0u);
    }
    // Leaving the scope drops moved. The release goes out during this turn of the event loop, and
    // only one is expected.
    client.poll();
    EXPECT_TRUE(server.control().wait_for_releases("Query", 1));
}

}  // namespace
}  // namespace kavel::test
