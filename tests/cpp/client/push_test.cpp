// Push notifications: the push thread's subscriptions and callbacks, its commands, and how it
// stops, also against a server that never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "capnp/client/src/memory_watcher.hpp"
#include "capnp/client/src/push.hpp"
#include "messages.hpp"
#include "session.capnp.h"
#include "support.hpp"

namespace kavel::test {
namespace {

using extracted::SegmentRegister;
using extracted::VirtualAddress;
using network::CapnpClient;
using network::NetworkPushCallbacks;
using network::SessionCallbacks;
using testserver::Notification;
namespace wire = network::gen;

// What the push thread's callbacks saw, one line each, read on the test's thread. Declare it
// before the connection whose callbacks write to it: the push thread may still notify it until
// the connection's destructor has joined that thread.
class Inbox {
public:
    // The line is appended under the lock, and waiters are notified after the lock is released so
    // that they can take it at once.
    void add(std::string line)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::move(line));
        }
        arrived_.notify_all();
    }

    // Waits until `count` lines arrived (20 s at most) and returns the first `count` (or what
    // arrived).
    std::vector<std::string> first(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for with a predicate tolerates spurious wakeups. On timeout it returns with fewer
        // lines, so a failing test shows what did arrive instead of hanging.
        arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= count; });
        // The end is clamped to the lines present. For example, asking for 3 after a timeout with
        // 2 arrived returns those 2.
        return {lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(std::min(count, lines_.size()))};
    }

    std::size_t size()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }

private:
    // mutex_ guards lines_, and arrived_ is signalled on it after each add.
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> lines_;
};

std::string text_of(const VirtualAddress& address)
{
    std::ostringstream text;
    // The address is printed with its own operator<<, so the expectations match the client's
    // rendering whatever form the address takes.
    text << address;
    return text.str();
}

// Callbacks that write every notification to `inbox`.
NetworkPushCallbacks recording(Inbox& inbox)
{
    // Every lambda captures the inbox by reference, so the inbox must outlive the push thread that
    // calls them.
    NetworkPushCallbacks callbacks;
    auto& bookmarks = callbacks.bookmark_callbacks;
    bookmarks.bookmark_added = [&inbox](const network::Bookmark& b) {
        inbox.add("bookmark added " + std::to_string(b.id) + " " + std::to_string(b.transition_id) + " " +
                  b.description);
    };
    bookmarks.description_edited = [&inbox](std::uint64_t id, const std::string& text) {
        inbox.add("bookmark described " + std::to_string(id) + " " + text);
    };
    bookmarks.bookmark_deleted = [&inbox](std::uint64_t id) { inbox.add("bookmark deleted " + std::to_string(id)); };
    bookmarks.bookmark_lock_released = [&inbox](std::uint64_t id) {
        inbox.add("bookmark released " + std::to_string(id));
    };
    auto& watchers = callbacks.memory_watcher_callbacks;
    watchers.watcher_added = [&inbox](wire::watcher::MemoryWatchers::MemoryWatcher::Reader w) {
        inbox.add("watcher added " + std::to_string(w.getId()) + " " + w.getData().getName().cStr());
    };
    watchers.name_edited = [&inbox](std::uint64_t id, const std::string& name) {
        inbox.add("watcher named " + std::to_string(id) + " '" + name + "'");
    };
    watchers.description_edited = [&inbox](std::uint64_t id, const std::string& text) {
        inbox.add("watcher described " + std::to_string(id) + " " + text);
    };
    watchers.memory_range_edited = [&inbox](std::uint64_t id, wire::trace::MemoryRange::Reader range) {
        inbox.add("watcher range " + std::to_string(id) + " " + std::to_string(range.getSizeInBits()));
    };
    watchers.type_edited = [&inbox](std::uint64_t id, wire::watcher::MemoryWatchers::Type::Reader type) {
        // The type is recorded as the numeric tag of its union, so a buffer type set in the test
        // shows as that tag.
        inbox.add("watcher type " + std::to_string(id) + " " + std::to_string(static_cast<int>(type.which())));
    };
    watchers.all_data_edited = [&inbox](std::uint64_t id, wire::watcher::MemoryWatchers::MemoryWatcherData::Reader d) {
        inbox.add("watcher data " + std::to_string(id) + " " + d.getName().cStr());
    };
    watchers.watcher_deleted = [&inbox](std::uint64_t id) { inbox.add("watcher deleted " + std::to_string(id)); };
    watchers.watcher_lock_released = [&inbox](std::uint64_t id) {
        inbox.add("watcher released " + std::to_string(id));
    };
    return callbacks;
}

SessionCallbacks session_recording(Inbox& inbox, const std::string& name)
{
    SessionCallbacks callbacks;
    // name is captured by value, so each subscription tags its lines with its own name even after
    // the caller's string is gone.
    callbacks.on_publish_transition = [&inbox, name](std::uint64_t transition) {
        inbox.add(name + " transition " + std::to_string(transition));
    };
    callbacks.on_publish_address = [&inbox, name](const VirtualAddress& address, std::uint64_t size,
                                                  const char* address_name) {
        inbox.add(name + " address " + text_of(address) + " " + std::to_string(size) + " " + address_name);
    };
    return callbacks;
}

// Returns once `pushes` push threads have asked for their bookmark and memory-watcher
// subscriptions (the server records a call as it serves it, and serves in order).
void wait_until_subscribed(TestServer& server, std::size_t pushes)
{
    // A failed ASSERT here returns from this helper only. The calling test goes on, but the
    // failure is still recorded.
    ASSERT_TRUE(server.control().wait_for_calls("Bookmarks", "subscribe", pushes));
    ASSERT_TRUE(server.control().wait_for_calls("MemoryWatchers", "subscribe", pushes));
}

Notification session_address(const std::string& session, bool physical)
{
    // The notification names the interface and method, its parameters and, last, the session it is
    // pushed to. Only the virtual form is expected to reach on_publish_address; the physical one
    // leaves no line in the tests below.
    return {"Sessions.Subscriber", "onPublishAddress",
            message_of<wire::Sessions::Subscriber::OnPublishAddressParams>([&](auto params) {
                if (physical) {
                    params.initAddress().setPhysical(0x1000);
                } else {
                    params.initAddress().initVirtual().setLinear(0x2000);
                }
                params.setSize(4);
                params.setAddressName(physical ? "physical" : "virtual");
            }),
            session};
}

TEST(Push, ChangesOfBookmarksAndWatchersReachTheCallbacks)
{
    TestServer server;
    Inbox inbox;
    CapnpClient client;
    connect(client, server);
    client.enable_push(recording(inbox));
    // Changes are made only once both subscriptions are served, so none of their notifications can
    // be missed.
    wait_until_subscribed(server, 1);

    const network::Bookmark added = client.add_bookmark(7, "note");
    {
        // Taking the edit holds the bookmark's lock. Deleting it consumes the edit, and the lock
        // is released afterwards, which is why "released" comes after "deleted".
        network::BookmarkEditResult locked = client.edit_bookmark(added.id);
        locked.edit.edit_description("renamed");
        std::move(locked.edit).delete_bookmark();
    }
    std::optional<network::watcher::MemoryWatchers> watchers = client.memory_watcher();
    auto request = watchers->add_watcher_request();
    request.initData().setName("fresh");
    watchers->add_watcher(std::move(request));
    {
        // This edits watcher 0, one the server already holds, while the watcher added above came
        // back with id 2.
        auto locked = watchers->edit(0);
        network::watcher::Edit& edit = *locked.edit;
        // An empty name is still sent and notified; it shows as '' in the expected line.
        edit.edit_name("");
        edit.edit_description("the counter");
        auto range = edit.edit_memory_range_request();
        range.initMemoryRange().setSizeInBits(32);
        edit.edit_memory_range(std::move(range));
        auto type = edit.edit_type_request();
        type.initType().initBuffer();
        edit.edit_type(std::move(type));
        auto all = edit.edit_all_request();
        all.initData().setName("whole");
        edit.edit_all(std::move(all));
        std::move(edit).delete_watcher();
    }

    const std::string id = std::to_string(added.id);
    // All twelve lines are expected in the order the changes were made, which checks that the push
    // thread delivers them in that order.
    EXPECT_EQ(inbox.first(12), (std::vector<std::string>{
                                   "bookmark added " + id + " 7 note",
                                   "bookmark described " + id + " renamed",
                                   "bookmark deleted " + id,
                                   "bookmark released " + id,
                                   "watcher added 2 fresh",
                                   "watcher named 0 ''",
                                   "watcher described 0 the counter",
                                   "watcher range 0 32",
                                   "watcher type 0 2",
                                   "watcher data 0 whole",
                                   "watcher deleted 0",
                                   "watcher released 0",
                               }));
}

TEST(Push, ASessionSubscriptionIsReplacedByTheNextOne)
{
    TestServer server;
    Inbox inbox;
    CapnpClient client;
    connect(client, server);

    // Without a push thread nothing is kept or sent.
    client.subscribe("early", session_recording(inbox, "early"));
    // Neither the earlier subscribe nor this unsubscribe reaches the server: the subscribe count
    // below starts with "first".
    client.unsubscribe();

    client.enable_push({});
    wait_until_subscribed(server, 1);
    // Two at once: the push thread makes both, each with its own name and callbacks.
    client.subscribe("first", session_recording(inbox, "first"));
    client.subscribe("second", session_recording(inbox, "second"));
    ASSERT_TRUE(server.control().wait_for_releases("Sessions.Subscription", 1));
    const auto subscribed = server.control().calls("Sessions", "subscribe");
    ASSERT_EQ(subscribed.size(), 2u);
    EXPECT_EQ(subscribed[0].detail, "session=first");
    EXPECT_EQ(subscribed[1].detail, "session=second");

    // Only the session in force publishes. "first" was replaced, and "early" was never sent.
    EXPECT_FALSE(client.publish_transition("first", 5));
    EXPECT_FALSE(client.publish_transition("early", 5));
    EXPECT_TRUE(client.publish_transition("second", 6));
    EXPECT_TRUE(client.publish_address("second", VirtualAddress(SegmentRegister::fs, 0x10), 16, "dump"));
    // Both notifications are expected to report 1 from push, yet only the virtual address becomes
    // an inbox line.
    EXPECT_EQ(server.control().push(session_address("second", true)), 1u);
    EXPECT_EQ(server.control().push(session_address("second", false)), 1u);
    EXPECT_EQ(inbox.first(3), (std::vector<std::string>{
                                  "second transition 6",
                                  "second address " + text_of(VirtualAddress(SegmentRegister::fs, 0x10)) + " 16 dump",
                                  "second address " + text_of(VirtualAddress(0x2000)) + " 4 virtual",
                              }));

    // Unsubscribing releases the "second" subscription, after which pinging that session gives 0.
    client.unsubscribe();
    ASSERT_TRUE(server.control().wait_for_releases("Sessions.Subscription", 2));
    EXPECT_EQ(client.ping_session("second"), 0u);

    // A new push thread replaces the old one and starts without a session subscription.
    client.subscribe("third", session_recording(inbox, "third"));
    ASSERT_TRUE(server.control().wait_for_calls("Sessions", "subscribe", 3));
    client.enable_push({});
    wait_until_subscribed(server, 2);
    EXPECT_TRUE(server.control().wait_for_releases("Sessions.Subscription", 3));
    EXPECT_EQ(client.ping_session("third"), 0u);
    // The new push thread does not subscribe again by itself, so the count stays at the three made
    // explicitly.
    EXPECT_EQ(server.control().calls("Sessions", "subscribe").size(), 3u);
}

TEST(Push, EmptyCallbacksIgnoreOrFailTheirNotificationsOnly)
{
    TestServer server;
    Inbox inbox;
    CapnpClient client;
    connect(client, server);
    NetworkPushCallbacks callbacks;
    callbacks.bookmark_callbacks.description_edited = [&inbox](std::uint64_t id, const std::string& text) {
        inbox.add("bookmark described " + std::to_string(id) + " " + text);
    };
    callbacks.memory_watcher_callbacks.name_edited = [&inbox](std::uint64_t id, const std::string& name) {
        inbox.add("watcher named " + std::to_string(id) + " '" + name + "'");
    };
    client.enable_push(callbacks);
    wait_until_subscribed(server, 1);
    // The session callbacks keep the address callback and drop the transition callback, which is
    // set to null.
    SessionCallbacks addresses_only = session_recording(inbox, "s");
    addresses_only.on_publish_transition = nullptr;
    client.subscribe("s", addresses_only);
    ASSERT_TRUE(server.control().wait_for_calls("Sessions", "subscribe", 1));

    // Each fails on the push thread (std::bad_function_call back to the server) or is ignored;
    // the subscriptions stay.
    client.add_bookmark(1, "no callback");
    // No callback is set for watcherDeleted, and the parameters are empty. The test only requires
    // that the push goes through and the thread stays alive.
    EXPECT_EQ(server.control().push({"MemoryWatchers.Subscriber", "watcherDeleted", {}, ""}), 1u);
    EXPECT_TRUE(client.publish_transition("s", 9));
    EXPECT_EQ(server.control().push(session_address("s", true)), 1u);

    // Parameters the call does not hold read as 0 and empty.
    EXPECT_EQ(server.control().push({"MemoryWatchers.Subscriber", "nameEdited", {}, ""}), 1u);
    // The edit result is a temporary, so its lock is released at the end of this statement. No
    // lock-released callback is set, so that notification is dropped or fails quietly.
    client.edit_bookmark(0).edit.edit_description("seen");
    EXPECT_EQ(server.control().push(session_address("s", false)), 1u);
    // In the order sent: what was ignored or failed would stand among them.
    EXPECT_EQ(inbox.first(3), (std::vector<std::string>{
                                  "watcher named 0 ''",
                                  "bookmark described 0 seen",
                                  "s address " + text_of(VirtualAddress(0x2000)) + " 4 virtual",
                              }));
}

TEST(Push, DisablePushEndsWhileThePushThreadWaitsOnAServerThatNeverAnswers)
{
    struct Case {
        const char* interface;
        const char* method;
        // reached counts every call of the method the server has seen by the time the push thread
        // hangs in it, including any made by the main connection.
        std::size_t reached;  // calls of the method once the push thread waits on it
    };
    for (const Case& hung : {Case{"Connection", "accept", 2}, Case{"KavelServer", "bookmarks", 2},
                             Case{"KavelServer", "memoryWatchers", 1}}) {
        SCOPED_TRACE(std::string(hung.interface) + "." + hung.method);
        TestServer server;
        CapnpClient client;
        connect(client, server);
        // The hung method never answers, so the push thread stays blocked in its setup.
        server.control().set_behaviour(hung.interface, hung.method, {Reply::hang, ""});
        client.enable_push({});
        ASSERT_TRUE(server.control().wait_for_calls(hung.interface, hung.method, hung.reached));
        // A command is sent to the blocked thread. disable_push must still end it, and a second
        // disable_push must do nothing.
        client.subscribe("s", {});
        client.disable_push();
        client.disable_push();
        // The main connection is unaffected by the hung push thread.
        EXPECT_TRUE(client.ping());

        // And as the connection goes.
        client.enable_push({});
        // The thread hangs again, this time ended by disconnect instead of disable_push.
        ASSERT_TRUE(server.control().wait_for_calls(hung.interface, hung.method, hung.reached + 1));
        client.disconnect();
    }
}

TEST(Push, DestroyingTheConnectionJoinsThePushThreadFirst)
{
    TestServer server;
    const auto token = std::make_shared<int>(0);
    {
        CapnpClient client;
        connect(client, server);
        NetworkPushCallbacks callbacks;
        // The lambda copies the shared pointer, so use_count counts the test's handle plus the
        // push thread's copy of the callbacks.
        callbacks.bookmark_callbacks.bookmark_deleted = [token](std::uint64_t) {};
        client.enable_push(std::move(callbacks));
        wait_until_subscribed(server, 1);
        EXPECT_EQ(token.use_count(), 2);
    }
    // The push thread's copy of the callbacks went with the thread, before the destructor returned.
    EXPECT_EQ(token.use_count(), 1);
    // Both connections, the main one and the push thread's, are closed by the time the destructor
    // returns.
    EXPECT_TRUE(server.control().wait_for_calls("Connection", "closed", 2));
}

TEST(Push, EveryChangeIsMadeInOrderAlsoWhileACallbackHoldsThePushThread)
{
    TestServer server;
    Inbox inbox;
    CapnpClient client;
    connect(client, server);
    // Destroyed before the client on any exit, which lets the callback go on.
    std::promise<void> go_on;
    client.enable_push({});
    wait_until_subscribed(server, 1);
    const auto entered = std::make_shared<std::promise<void>>();
    SessionCallbacks slow;
    slow.on_publish_transition = [entered, released = go_on.get_future().share()](std::uint64_t) {
        entered->set_value();
        released.wait();
    };
    client.subscribe("slow", slow);
    ASSERT_TRUE(server.control().wait_for_calls("Sessions", "subscribe", 1));
    ASSERT_TRUE(client.publish_transition("slow", 1));
    // From here the push thread is blocked inside the callback and reads no commands.
    ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // Several times what the push thread's pipe holds while the callback keeps it from reading.
    constexpr std::size_t count = 2000;
    // 2000 subscribes are sent while the thread cannot read. None may block for good or report
    // anything on stderr.
    testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "s" + std::to_string(i);
        client.subscribe(name, session_recording(inbox, name));
    }
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reported.empty()) << reported.substr(0, 200);
    go_on.set_value();

    // Each subscription replaced the one before, once held: only the last is in force.
    ASSERT_TRUE(server.control().wait_for_releases("Sessions.Subscription", count));
    const auto subscribed = server.control().calls("Sessions", "subscribe");
    ASSERT_EQ(subscribed.size(), count + 1);
    std::size_t in_order = 0;
    // Entry 0 is "slow", so entry i+1 must be s<i> for every i.
    while (in_order < count && subscribed[in_order + 1].detail == "session=s" + std::to_string(in_order)) {
        ++in_order;
    }
    EXPECT_EQ(in_order, count) << subscribed[in_order + 1].detail;
    // s1998 was replaced by s1999, so only s1999 publishes and reaches its callback.
    EXPECT_FALSE(client.publish_transition("s1998", 7));
    EXPECT_TRUE(client.publish_transition("s1999", 8));
    EXPECT_EQ(inbox.first(1), (std::vector<std::string>{"s1999 transition 8"}));
}

TEST(Push, ACallbackCannotOpenAConnection)
{
    TestServer server;
    Inbox inbox;
    CapnpClient client;
    connect(client, server);
    NetworkPushCallbacks callbacks;
    callbacks.bookmark_callbacks.bookmark_added = [&inbox, &server](const network::Bookmark&) {
        CapnpClient other;
        // Connecting from inside a push callback throws. The callback records the failure instead
        // of letting it escape.
        inbox.add(failure_of([&] { connect(other, server); }));
    };
    client.enable_push(std::move(callbacks));
    wait_until_subscribed(server, 1);
    client.add_bookmark(1, "seen");
    EXPECT_EQ(inbox.first(1),
              (std::vector<std::string>{std::string("runtime_error: ") + network::connect_from_push_callback_message}));
    // The push thread goes on.
    client.add_bookmark(2, "seen again");
    EXPECT_EQ(inbox.first(2).size(), 2u);
}

TEST(Push, APushThreadThatFailedReportsItAndRefusesLaterChanges)
{
    TestServer server;
    CapnpClient client;
    connect(client, server);
    // The push thread's bookmark subscription fails, and the thread ends with it.
    server.control().set_behaviour("Bookmarks", "subscribe", {Reply::error, "no subscriptions here"});
    testing::internal::CaptureStderr();
    client.enable_push({});
    // The push thread's connection closes as the thread ends.
    ASSERT_TRUE(server.control().wait_for_calls("Connection", "closed", 1));
    // Once the thread has ended, commands that need it throw this refusal instead of being queued.
    const std::string refused = "runtime_error: Could not hand the command to the push thread: the push thread has ended";
    EXPECT_EQ(failure_of([&] { client.subscribe("s", {}); }), refused);
    EXPECT_EQ(failure_of([&] { client.unsubscribe(); }), refused);
    // disable_push still succeeds on an ended thread. The failure reaches stderr, and unsubscribe
    // is accepted once push is disabled.
    client.disable_push();
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("remote exception: no subscriptions here\n"), std::string::npos) << reported;
    client.unsubscribe();

    // After disconnect, every call throws the client's disconnected error, naming push for
    // enable_push and disable_push and service for subscribe and unsubscribe.
    client.disconnect();
    EXPECT_EQ(failure_of([&] { client.enable_push({}); }),
              "runtime_error: Attempt to enable push on disconnected client");
    EXPECT_EQ(failure_of([&] { client.disable_push(); }),
              "runtime_error: Attempt to disable push on disconnected client");
    EXPECT_EQ(failure_of([&] { client.subscribe("s", {}); }),
              "runtime_error: Attempt to call service on disconnected client");
    EXPECT_EQ(failure_of([&] { client.unsubscribe(); }),
              "runtime_error: Attempt to call service on disconnected client");
}

}  // namespace
}  // namespace kavel::test
