// Searches in memory against the stand-in server: the events of the synthetic trace's marker,
// pipelined starts, the callback capability, and what a listener may and may not do.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "search_in_memory.capnp.h"

#include "capnp/client/src/classic.hpp"
#include "capnp/client/src/search_in_memory.hpp"
#include "capnp/client/src/wait.hpp"
#include "messages.hpp"
#include "support.hpp"

namespace kavel::test {
namespace {

using network::CapnpClient;
namespace sim = network::search_in_memory;

std::string address_text(const std::optional<extracted::VirtualAddress>& address)
{
    if (!address) {
        return "none";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%d:0x%llx", static_cast<int>(address->segment_register),
                  static_cast<unsigned long long>(address->offset));
    return text;
}

// "new 1 at 14 0x104018 1:0x404018": kind, match id, transition, then the start address (or the
// access's offset and size) and the virtual address as segment register:offset.
class Recorder final : public sim::OnEvent {
public:
    // Shared with the test: the listener belongs to the search.
    struct Log {
        std::vector<std::string> events;
        // Runs after each event is logged.
        std::function<void()> after_each;
        bool destroyed = false;
    };

    explicit Recorder(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    ~Recorder() override { log_->destroyed = true; }

    void on_event(const sim::event::New& event) override
    {
        add("new", event.match_id, event.transition_id, hex(event.start_address), event.virtual_address);
    }
    void on_event(const sim::event::FirstAccess& event) override
    {
        add("first", event.match_id, event.transition_id, hex(event.start_address), event.virtual_address);
    }
    void on_event(const sim::event::Access& event) override
    {
        add("access", event.match_id, event.transition_id,
            "+" + std::to_string(event.access_offset) + "/" + std::to_string(event.access_size),
            event.virtual_address);
    }
    void on_event(const sim::event::Del& event) override
    {
        add("del", event.match_id, event.transition_id, "-", event.virtual_address);
    }

private:
    static std::string hex(std::uint64_t value)
    {
        char text[24];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
        return text;
    }

    void add(const char* kind, std::uint64_t match, std::uint64_t transition, const std::string& where,
             const std::optional<extracted::VirtualAddress>& address)
    {
        log_->events.push_back(std::string(kind) + " " + std::to_string(match) + " at " +
                               std::to_string(transition) + " " + where + " " + address_text(address));
        if (log_->after_each) {
            log_->after_each();
        }
    }

    std::shared_ptr<Log> log_;
};

class SearchInMemoryTest : public ::testing::Test {
protected:
    SearchInMemoryTest() { connect(client, server); }

    // A search of the marker over [begin, end), whose events go to `log`.
    sim::Query search(std::uint64_t begin, std::uint64_t end, const std::string& pattern = "MARKER42")
    {
        sim::SearchView view = client.search_view();
        view.filter_by_transition(begin, end);
        return view.query(pattern, std::make_unique<Recorder>(log));
    }

    TestServer server;
    CapnpClient client;
    std::shared_ptr<Recorder::Log> log = std::make_shared<Recorder::Log>();
};

// What the stand-in reports for the marker over [0, 200): init's iterations store it into slots
// 3 to 5 (#14, #35, #56) and read and clear the slots the trace began with (first accesses);
// from demo's second iteration on (#140), the reads meet matches written before (accesses).
const std::vector<std::string> marker_until_200 = {
    "new 1 at 14 0x104018 1:0x404018",    "first 2 at 16 0x104038 1:0x404038", "del 2 at 17 - 1:0x404038",
    "new 3 at 35 0x104020 1:0x404020",    "first 4 at 37 0x104000 1:0x404000", "del 4 at 38 - 1:0x404000",
    "new 5 at 56 0x104028 1:0x404028",    "first 6 at 58 0x104008 1:0x404008", "del 6 at 59 - 1:0x404008",
    "new 7 at 119 0x104030 1:0x404030",   "first 8 at 121 0x104010 1:0x404010", "del 8 at 122 - 1:0x404010",
    "new 9 at 140 0x104038 1:0x404038",   "access 1 at 142 +0/8 1:0x404018",    "del 1 at 143 - 1:0x404018",
    "new 10 at 161 0x104000 1:0x404000",  "access 3 at 163 +0/8 1:0x404020",    "del 3 at 164 - 1:0x404020",
    "new 11 at 182 0x104008 1:0x404008",  "access 5 at 184 +0/8 1:0x404028",    "del 5 at 185 - 1:0x404028",
};

TEST_F(SearchInMemoryTest, EventsComeInTheTracesOrderWithinEachAdvancesBudget)
{
    sim::Query query = search(0, 200);
    // The stand-in counts time in events: 5 ms, 5 events.
    EXPECT_FALSE(query.advance(5));
    EXPECT_EQ(log->events, std::vector<std::string>(marker_until_200.begin(), marker_until_200.begin() + 5));
    EXPECT_EQ(query.progress(), 38u);
    EXPECT_TRUE(query.advance(1000));
    EXPECT_EQ(log->events, marker_until_200);
    EXPECT_EQ(query.progress(), 200u);
}

TEST_F(SearchInMemoryTest, ASecondFilterNarrowsTheFirst)
{
    sim::SearchView view = client.search_view();
    view.filter_by_transition(0, 60).filter_by_transition(30, 1000);
    sim::Query query = view.query("MARKER42", std::make_unique<Recorder>(log));
    EXPECT_TRUE(query.advance(1000));
    EXPECT_EQ(log->events, (std::vector<std::string>{
                               "new 1 at 35 0x104020 1:0x404020", "first 2 at 37 0x104000 1:0x404000",
                               "del 2 at 38 - 1:0x404000", "new 3 at 56 0x104028 1:0x404028",
                               "first 4 at 58 0x104008 1:0x404008", "del 4 at 59 - 1:0x404008"}));
}

TEST_F(SearchInMemoryTest, FailuresOfThePipelinedStartShowAtTheFirstWait)
{
    struct Case {
        const char* interface;
        const char* method;
        std::string pattern;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"KavelServer", "searchInMemory", "MARKER42", "runtime_error: no search"},
        {"SearchView", "filterByTransition", "MARKER42", "runtime_error: no search"},
        {"SearchView", "query", "MARKER42", "runtime_error: no search"},
        {"", "", "", "runtime_error: A pattern holds 1 to 4096 bytes, not 0"},
        {"", "", std::string(4097, 'x'), "runtime_error: A pattern holds 1 to 4096 bytes, not 4097"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure + " " + c.method);
        server.control().clear_behaviours();
        if (*c.interface != '\0') {
            server.control().set_behaviour(c.interface, c.method, {Reply::error, "std::exception: no search"});
        }
        std::optional<sim::Query> query;
        EXPECT_EQ(failure_of([&] { query = search(0, 200, c.pattern); }), "nothing");
        EXPECT_EQ(failure_of([&] { query->advance(10); }), c.failure);
        EXPECT_EQ(failure_of([&] { query->progress(); }), c.failure);
        EXPECT_TRUE(log->events.empty());
    }
}

TEST_F(SearchInMemoryTest, AnAdvanceWithoutEventsGivesTheAnswersFlag)
{
    struct Case {
        const char* what;
        std::optional<std::vector<std::uint8_t>> answer;  // canned; none: the stand-in's own
        std::uint64_t begin;
        bool finished;
    };
    const std::vector<Case> cases = {
        {"no data section", message_of_sizes(0, 0, [](auto) {}), 0, false},
        {"finished", message_of<network::gen::search_in_memory::Query::AdvanceResults>([](auto r) { r.setFinished(true); }),
         0, true},
        {"a range beyond the trace", std::nullopt, 200000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.control().clear_behaviours();
        if (c.answer) {
            server.control().set_canned_results("Query", "advance", *c.answer);
        }
        EXPECT_EQ(search(c.begin, 300000).advance(1000), c.finished);
        EXPECT_TRUE(log->events.empty());
    }
}

TEST_F(SearchInMemoryTest, TheVirtualAddressMayBeNoneOrMissing)
{
    struct Case {
        const char* options;
        std::string first_event;
    };
    const std::vector<Case> cases = {
        {"", "new 1 at 14 0x104018 1:0x404018"},
        {"no-address", "new 1 at 14 0x104018 none"},
        // An absent record reads as its default: `some`, the linear address 0.
        {"null-address", "new 1 at 14 0x104018 1:0x0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        log->events.clear();
        server.control().set_behaviour("Query", "advance", {Reply::answer, c.options});
        search(0, 200).advance(1);
        EXPECT_EQ(log->events, std::vector<std::string>{c.first_event});
    }
}

TEST_F(SearchInMemoryTest, ADroppedSearchIsReleasedAtTheNextWait)
{
    search(0, 200);
    // The client held the only reference to the callback capability.
    EXPECT_TRUE(log->destroyed);
    client.poll();
    EXPECT_TRUE(server.control().wait_for_releases("Query", 1));

    // The advance gave the server references of its own; it drops them with the call.
    auto second_log = std::make_shared<Recorder::Log>();
    {
        sim::SearchView view = client.search_view();
        sim::Query query = view.query("MARKER42", std::make_unique<Recorder>(second_log));
        query.advance(1);
    }
    EXPECT_TRUE(client.ping());
    EXPECT_TRUE(server.control().wait_for_releases("Query", 2));
    EXPECT_TRUE(second_log->destroyed);
}

TEST_F(SearchInMemoryTest, AListenerCannotWaitOrCloseItsConnectionAndItsFailureReachesTheServer)
{
    sim::Query query = search(0, 200);
    std::vector<std::string> seen;
    log->after_each = [&] {
        seen.push_back(failure_of([&] { query.progress(); }));
        seen.push_back(failure_of([&] { client.disconnect(); }));
    };
    EXPECT_FALSE(query.advance(1));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].find("wait() is not allowed from within event callbacks"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[1], std::string("runtime_error: ") + network::closing_while_waiting_message);
    EXPECT_EQ(query.progress(), 16u);

    log->after_each = [] { throw std::runtime_error("listener broke"); };
    EXPECT_EQ(failure_of([&] { query.advance(1); }),
              "runtime_error: Event callback failed: remote exception: std::exception: listener broke");
    EXPECT_TRUE(client.ping());
}

// Every connection of a thread turns the same event loop: an event that one connection's server
// sends after its answer can be delivered during another connection's wait. The listener still
// cannot close its own connection there.
TEST_F(SearchInMemoryTest, ALateEventMayArriveDuringAnotherConnectionsWait)
{
    CapnpClient other;
    connect(other, server);
    server.control().set_behaviour("Query", "advance", {Reply::answer, "late"});
    sim::Query query = search(0, 200);
    EXPECT_FALSE(query.advance(3));
    EXPECT_EQ(log->events.size(), 2u);

    std::string closing;
    log->after_each = [&] { closing = failure_of([&] { client.disconnect(); }); };
    struct Delivered {};
    server.control().set_behaviour("NetworkService", "call", {Reply::hang, ""});
    other.set_interrupt_check([&] {
        if (log->events.size() == 3) {
            throw Delivered{};
        }
    });
    // Sent without a wait: the next call of the search's connection lets the late event go.
    const sim::SearchView trigger = client.search_view();
    EXPECT_THROW(other.call_service(network::classic_id::run_get_transition_count, {}), Delivered);
    EXPECT_EQ(log->events, std::vector<std::string>(marker_until_200.begin(), marker_until_200.begin() + 3));
    EXPECT_EQ(closing, std::string("runtime_error: ") + network::closing_while_waiting_message);
    EXPECT_TRUE(client.ping());
}

// The connection goes at once for the server; its objects in use by the wait go after it.
TEST_F(SearchInMemoryTest, AListenerMayLetGoOfItsConnection)
{
    CapnpClient other;
    connect(other, server);
    sim::Query query = search(0, 200);
    log->after_each = [&] { client = CapnpClient(); };
    EXPECT_EQ(failure_of([&] { query.advance(1000); }).rfind("ConnectionError: ", 0), 0u);
    EXPECT_EQ(log->events.size(), 1u);
    EXPECT_TRUE(server.control().wait_for_calls("Connection", "closed", 1));
    EXPECT_FALSE(client.is_connected());
    // Any wait of the thread ends it.
    EXPECT_TRUE(other.ping());
    EXPECT_EQ(failure_of([&] { query.advance(1000); }),
              "runtime_error: Attempt to call service on disconnected client");
}

// A fork() from a search's listener, inside the advance's wait (one without an interrupt check):
// the child goes on in that wait, on the parent's loop, with the descriptors left at the fork. The
// wait fails there with the fork error, on a loop made the child's own or, without the three
// descriptors that takes, cut; the parent's advance goes on with every event.
TEST(SearchInMemory, AChildForkedInsideAListenerLeavesTheParentsSearchAlone)
{
    class Forks final : public sim::OnEvent {
    public:
        explicit Forks(std::function<void()> forking) : forking_(std::move(forking)) {}
        void on_event(const sim::event::New&) override { seen(); }
        void on_event(const sim::event::FirstAccess&) override { seen(); }
        void on_event(const sim::event::Access&) override { seen(); }
        void on_event(const sim::event::Del&) override { seen(); }
        int events = 0;

    private:
        void seen()
        {
            if (events++ == 0) {
                forking_();
            }
        }
        std::function<void()> forking_;
    };
    const std::string forked = std::string("runtime_error: ") + network::forked_child_message;
    TestServer server;
    // The sanitizers check memory through a pipe of their own: with no descriptor left, they report
    // errors that are not there. Two left are still too few to make the loop the child's own.
#if defined(__SANITIZE_ADDRESS__)
    const std::vector<int> counts = {2, 3};
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    const std::vector<int> counts = {2, 3};
#else
    const std::vector<int> counts = {0, 2, 3};
#endif
#else
    const std::vector<int> counts = {0, 2, 3};
#endif
    for (const int free_descriptors : counts) {
        SCOPED_TRACE(std::to_string(free_descriptors) + " descriptors free at the fork");
        CapnpClient client;
        connect(client, server);
        sim::SearchView view = client.search_view();
        view.filter_by_transition(0, 200);
        pid_t child = -1;
        auto listener = std::make_unique<Forks>([&] {
            // Fills the descriptor table but for `free_descriptors`, forks, and empties it again.
            std::vector<int> fillers;
            for (int fd; (fd = ::dup(2)) >= 0;) {
                fillers.push_back(fd);
            }
            for (int left = 0; left < free_descriptors && !fillers.empty(); ++left) {
                ::close(fillers.back());
                fillers.pop_back();
            }
            child = ::fork();
            for (const int fd : fillers) {
                ::close(fd);
            }
            if (child == 0) {
                ::alarm(30);
            }
        });
        Forks& forks = *listener;
        sim::Query query = view.query("MARKER42", std::move(listener));
        const std::string outcome = failure_of([&] { query.advance(10000); });
        if (child == 0) {
            ::_exit(outcome == forked ? 0 : 1);
        }
        EXPECT_EQ(outcome, "nothing");
        EXPECT_EQ(forks.events, 21);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0) {
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(client.ping());
    }
}

}  // namespace
}  // namespace kavel::test
