// A connection belongs to the thread that opened it: other threads get a clear error, and
// destroying it elsewhere closes it at once, neither aborting nor disturbing the owner thread.
#include <capnp/ez-rpc.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capnp/client/src/client_impl.hpp"
#include "capnp/client/src/memory_watcher_impl.hpp"
#include "capnp/client/src/push.hpp"
#include "capnp/client/src/search_in_memory.hpp"
#include "capnp/client/src/trace.hpp"
#include "capnp/client/src/trace/context.hpp"
#include "support.hpp"

namespace kavel::test {
namespace {

using network::CapnpClient;

const std::string wrong_thread =
    std::string("runtime_error: ") + network::wrong_thread_message;

std::string on_other_thread(const std::function<void()>& action)
{
    std::string result;
    std::thread([&] { result = failure_of(action); }).join();
    return result;
}

TEST(Threads, OtherThreadsGetAClearError)
{
    TestServer server;
    TestServer other;
    CapnpClient client;
    connect(client, server);
    auto& impl = client.checked_impl("");

    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"ping", [&] { client.ping(); }},
        {"is_trace_server", [&] { client.is_trace_server(); }},
        {"is_vmi_server", [&] { client.is_vmi_server(); }},
        {"poll", [&] { client.poll(); }},
        {"disconnect", [&] { client.disconnect(); }},
        {"connect elsewhere", [&] { connect(client, other); }},
        {"checked_impl", [&] { client.checked_impl("disconnected"); }},
        {"wait helper",
         [&] {
             // A promise of no request: the helper must refuse before touching it.
             kj::Promise<capnp::Response<network::gen::KavelServer::PingResults>> never =
                 kj::NEVER_DONE;
             network::wait(std::move(never), impl.wait_scope());
         }},
        {"owner check of a handle",
         [&] { network::require_owner_thread(impl.wait_scope()); }},
    };
    for (const auto& [what, operation] : operations) {
        SCOPED_TRACE(what);
        EXPECT_EQ(on_other_thread(operation), wrong_thread);
    }
    // Nothing was sent, and the owner thread goes on as before.
    EXPECT_EQ(server.control().calls("KavelServer", "ping").size(), 0u);
    EXPECT_TRUE(other.control().calls().empty());
    EXPECT_TRUE(client.ping());
}

TEST(Threads, AConnectionOpenedOnAnotherThreadBelongsToThatThread)
{
    TestServer server;
    CapnpClient client;
    std::optional<network::trace::Trace> trace;
    std::thread([&] {
        connect(client, server);
        EXPECT_TRUE(client.ping());
        trace = client.trace();
    }).join();
    // Its thread's end closed it; it stays behind, closed.
    EXPECT_FALSE(client.is_connected());
    EXPECT_EQ(failure_of([&] { client.ping(); }), wrong_thread);
    // A thread started now usually gets the std::thread::id of the one that ended; it is
    // another thread all the same, and must not run (or destroy) the ended thread's loop.
    EXPECT_EQ(on_other_thread([&] { client.ping(); }), wrong_thread);
    EXPECT_EQ(on_other_thread([&] { trace->context_before(0); }), wrong_thread);
    EXPECT_EQ(on_other_thread([&] { trace.reset(); }), "nothing");
    EXPECT_EQ(on_other_thread([&] { client.disconnect(); }), "nothing");
    EXPECT_FALSE(client.is_connected());
}

TEST(Threads, DestroyingFromAnotherThreadDoesNotAbort)
{
    TestServer server;
    {
        CapnpClient client;
        connect(client, server);
        std::thread([moved = std::move(client)]() mutable {
            CapnpClient taken = std::move(moved);
        }).join();
        EXPECT_FALSE(client.is_connected());
    }
    {
        // Move assignment on a foreign thread disposes of the previous connection the same way.
        CapnpClient client;
        connect(client, server);
        std::thread([&] { client = CapnpClient(); }).join();
        EXPECT_FALSE(client.is_connected());
    }
    // The owner thread's event loop still serves new connections.
    CapnpClient again;
    connect(again, server);
    EXPECT_TRUE(again.ping());
}

// The open descriptors of the process, but the in-process server's sockets (its listening
// socket and its side of each connection, all on `server_port`), which its thread closes when
// it likes.
std::size_t client_side_descriptors(std::uint16_t server_port)
{
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        const int fd = std::stoi(entry.path().filename().string());
        const bool closed_since = ::fcntl(fd, F_GETFD) == -1;
        if (closed_since || (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
                             address.sin_family == AF_INET && ntohs(address.sin_port) == server_port)) {
            continue;
        }
        ++count;
    }
    return count;
}

TEST(Threads, ConnectionsDroppedOnAnotherThreadAreClosedAtOnce)
{
    enum class Owner {
        runs_a_call,   // its next call destroys what was dropped
        ends,          // its end does
        ended_before,  // gone before the drop: its end closed them
    };
    constexpr std::size_t count = 20;
    for (const Owner owner : {Owner::runs_a_call, Owner::ends, Owner::ended_before}) {
        SCOPED_TRACE(static_cast<int>(owner));
        TestServer server;
        const std::size_t start = client_side_descriptors(server.port());
        std::vector<CapnpClient> clients(count);
        std::promise<void> made;
        std::promise<void> dropped;
        std::promise<void> ran;
        std::promise<void> finish;
        std::thread thread([&] {
            for (CapnpClient& client : clients) {
                connect(client, server);
            }
            made.set_value();
            if (owner == Owner::ended_before) {
                return;
            }
            dropped.get_future().wait();
            if (owner == Owner::runs_a_call) {
                CapnpClient other;
                connect(other, server);
                other.disconnect();
                ran.set_value();
                finish.get_future().wait();
            }
        });
        made.get_future().wait();
        if (owner == Owner::ended_before) {
            thread.join();
        }
        clients.clear();
        // Before the owner thread runs again.
        EXPECT_TRUE(server.control().wait_for_calls("Connection", "closed", count));

        switch (owner) {
        case Owner::runs_a_call:
            dropped.set_value();
            ran.get_future().wait();
            EXPECT_EQ(client_side_descriptors(server.port()), start);
            finish.set_value();
            thread.join();
            break;
        case Owner::ends:
            dropped.set_value();
            thread.join();
            EXPECT_EQ(client_side_descriptors(server.port()), start);
            break;
        case Owner::ended_before:
            EXPECT_EQ(client_side_descriptors(server.port()), start);
            break;
        }
    }
}

TEST(Threads, AnswersAndRequestsDroppedOnAnotherThreadGoBackToTheirs)
{
    enum class Owner {
        runs_a_call,   // its next call destroys what was dropped
        ends,          // its end does
        ended_before,  // gone before the drop, its connection kept (its end closed it): what was
                       // dropped is kept
    };
    struct Taken {
        const char* what;
        std::function<std::shared_ptr<void>(CapnpClient&)> take;
    };
    const std::vector<Taken> taken = {
        {"answer",
         [](CapnpClient& c) {
             return std::make_shared<capnp::Response<network::gen::trace::Context::ReadVirtualResults>>(
                 c.trace().context(1).read_virtual(extracted::VirtualAddress(0x402000), 5));
         }},
        {"request",
         [](CapnpClient& c) {
             return std::make_shared<network::watcher::MemoryWatchers::AddRequest>(
                 c.memory_watcher()->add_watcher_request());
         }},
    };
    // In a child process, so that a crash fails this test only; the child's end runs the leak
    // check of the sanitizer build.
    const auto run = [&taken] {
        TestServer server;
        for (const Taken& t : taken) {
            for (const Owner owner : {Owner::runs_a_call, Owner::ends, Owner::ended_before}) {
                std::cerr << t.what << " " << static_cast<int>(owner) << std::endl;
                std::shared_ptr<void> object;
                CapnpClient left;  // the connection of an owner that ended
                std::promise<void> made;
                std::promise<void> dropped;
                std::thread thread([&] {
                    CapnpClient client;
                    connect(client, server);
                    object = t.take(client);
                    if (owner == Owner::ended_before) {
                        left = std::move(client);
                        return;
                    }
                    made.set_value();
                    dropped.get_future().wait();
                    if (owner == Owner::runs_a_call && !client.ping()) {
                        std::exit(2);
                    }
                });
                if (owner == Owner::ended_before) {
                    thread.join();
                } else {
                    made.get_future().wait();
                }
                object.reset();
                dropped.set_value();
                if (thread.joinable()) {
                    thread.join();
                }
            }
        }
        std::exit(0);
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

TEST(Threads, TheLoopOfAThreadGoesWithItsLastAnswerWhereverThatGoes)
{
    TestServer server;
    const std::size_t start = client_side_descriptors(server.port());
    constexpr int rounds = 10;
    std::promise<std::size_t> counted;
    std::thread owner([&] {
        for (int round = 0; round < rounds; ++round) {
            std::shared_ptr<void> answer;
            {
                CapnpClient client;
                connect(client, server);
                answer = std::make_shared<capnp::Response<network::gen::trace::Context::ReadVirtualResults>>(
                    client.trace().context(1).read_virtual(extracted::VirtualAddress(0x402000), 5));
                client.disconnect();
            }
            // The last holder of the thread's loop, let go of elsewhere.
            std::thread([dropped = std::move(answer)]() mutable { dropped.reset(); }).join();
        }
        // Its next call lets the loop go, here, while the thread lives.
        CapnpClient client;
        connect(client, server);
        client.ping();
        client.disconnect();
        counted.set_value(client_side_descriptors(server.port()));
    });
    EXPECT_EQ(counted.get_future().get(), start);
    owner.join();
}

// The client-side descriptors that `count` connections with push, left open by the end of their
// thread (their owner closes them itself then), keep once let go of: the thread's event loop,
// whatever the count.
std::size_t kept_by_connections_left_behind(TestServer& server, std::size_t count)
{
    const std::size_t start = client_side_descriptors(server.port());
    const std::size_t subscribed = server.control().calls("MemoryWatchers", "subscribe").size();
    std::vector<CapnpClient> clients(count);
    std::thread([&] {
        for (CapnpClient& client : clients) {
            client.set_closed_at_thread_end(false);
            connect(client, server);
            client.enable_push({});
        }
    }).join();
    EXPECT_TRUE(server.control().wait_for_calls("MemoryWatchers", "subscribe", subscribed + count));
    clients.clear();
    return client_side_descriptors(server.port()) - start;
}

TEST(Threads, AConnectionLeftBehindByItsThreadStopsItsPushThreadAndClosesItsPipe)
{
    TestServer server;
    const std::size_t one = kept_by_connections_left_behind(server, 1);
    EXPECT_EQ(kept_by_connections_left_behind(server, 100), one);
}

// A worker per job, its connection kept on the job's object past the thread's end and dropped
// later, elsewhere (the usual pattern): each thread's end closes its connection, so nothing of
// the thread stays.
TEST(Threads, AConnectionKeptPastItsThreadsEndIsClosedAsTheThreadEnds)
{
    TestServer server;
    const std::size_t start = client_side_descriptors(server.port());
    struct Job {
        CapnpClient client;
        std::optional<network::trace::Trace> trace;
    };
    constexpr std::size_t jobs = 300;
    for (std::size_t done = 1; done <= jobs; ++done) {
        auto job = std::make_unique<Job>();
        std::thread([&server, &job = *job] {
            connect(job.client, server);
            job.trace = job.client.trace();
        }).join();
        ASSERT_TRUE(server.control().wait_for_calls("Connection", "closed", done));
        EXPECT_FALSE(job->client.is_connected());
        job.reset();
    }
    EXPECT_EQ(client_side_descriptors(server.port()), start);
}

// What other threads let go of goes at the owner's next wait, whether that wait ends with an
// answer or not.
TEST(Threads, EveryWaitReleasesWhatOtherThreadsLetGoOf)
{
    enum class Check { none, throws, throws_as_asked_before_the_call };
    struct Ending {
        const char* what;
        Behaviour call;
        Check check;
        std::string failure;
    };
    const std::vector<Ending> endings = {
        {"remote failure", {Reply::error, "std::exception: boom"}, Check::none, "runtime_error: boom"},
        {"lost connection", {Reply::close, ""}, Check::none, "ConnectionError: *"},
        {"interruption", {Reply::hang, ""}, Check::throws, "runtime_error: interrupted"},
        // A check asked for outside any wait runs first at the next: the wait ends before it
        // turned the loop.
        {"interruption asked for before the call", {Reply::hang, ""}, Check::throws_as_asked_before_the_call,
         "runtime_error: interrupted"},
    };
    constexpr std::size_t count = 20;
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.what);
        TestServer server;
        CapnpClient owner;
        connect(owner, server);
        const std::size_t start = client_side_descriptors(server.port());
        std::vector<CapnpClient> others(count);
        for (CapnpClient& other : others) {
            connect(other, server);
        }
        std::thread([dropped = std::move(others)]() mutable { dropped.clear(); }).join();
        ASSERT_TRUE(server.control().wait_for_calls("Connection", "closed", count));

        server.control().set_behaviour("NetworkService", "call", ending.call);
        if (ending.check != Check::none) {
            owner.set_interrupt_check([] { throw std::runtime_error("interrupted"); });
        }
        if (ending.check == Check::throws_as_asked_before_the_call) {
            network::request_interrupt_check();
        }
        expect_outcome(failure_of([&] { owner.call_service(1, ""); }), ending.failure);
        EXPECT_EQ(client_side_descriptors(server.port()), start);
    }
}

// Runs `body` on a thread of its own with a stack of `stack_size` bytes; false if the thread
// could not be made.
bool run_with_stack(std::size_t stack_size, std::function<void()> body)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread;
    const auto trampoline = [](void* argument) -> void* {
        (*static_cast<std::function<void()>*>(argument))();
        return nullptr;
    };
    const bool made = ::pthread_create(&thread, &attributes, trampoline, &body) == 0;
    pthread_attr_destroy(&attributes);
    if (made) {
        ::pthread_join(thread, nullptr);
    }
    return made;
}

// Tens of thousands of releases or pipelined calls queued at once, then the connection closed:
// the messages left in the queue unwind one by one, whatever the stack.
TEST(Threads, BurstsOfReleasesEndWithoutOverflowingTheStack)
{
    constexpr std::size_t count = 5000;
    // Several times what the code needs, a small part of what one recursive step per queued
    // message takes.
    constexpr std::size_t stack_size = 256 * 1024;
    using network::search_in_memory::SearchView;
    const auto views = [](CapnpClient& client) {
        std::vector<SearchView> made;
        made.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            made.push_back(client.search_view());
        }
        return made;
    };
    enum class End { disconnect, destruction, thread_end };
    struct Burst {
        const char* what;
        bool dropped_elsewhere;  // else dropped on the owner with no wait between
        End end;
    };
    const std::vector<Burst> bursts = {
        {"dropped elsewhere, then a call and disconnect()", true, End::disconnect},
        {"dropped elsewhere, then a call and the thread's end", true, End::thread_end},
        {"dropped on the owner, then the destruction", false, End::destruction},
        {"dropped on the owner, then the thread's end", false, End::thread_end},
    };
    const auto run = [&] {
        TestServer server;
        for (const Burst& burst : bursts) {
            std::cerr << burst.what << std::endl;
            CapnpClient kept;
            const bool ran = run_with_stack(stack_size, [&] {
                CapnpClient client;
                connect(client, server);
                std::vector<SearchView> made = views(client);
                if (burst.dropped_elsewhere) {
                    std::thread([dropped = std::move(made)]() mutable { dropped.clear(); }).join();
                    if (!client.ping()) {
                        std::exit(2);
                    }
                } else {
                    made.clear();
                }
                switch (burst.end) {
                case End::disconnect:
                    client.disconnect();
                    break;
                case End::destruction:
                    break;
                case End::thread_end:
                    kept = std::move(client);
                    break;
                }
            });
            if (!ran || kept.is_connected()) {
                std::exit(3);
            }
        }
        std::exit(0);
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

// Set in a child made by fork(): the leak check of the sanitizer build at the child's end would
// take what the parent's threads, which are not in the child, hold on their stacks for leaks.
bool in_forked_child = false;

// Runs `child` in a child process made by fork(), which ends with _exit(the status `child`
// returns), unless `child` ends it otherwise; its exit status, or -1 when it did not exit (an
// alarm kills a child that hangs).
int exit_status_of_forked_child(const std::function<int()>& child)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        in_forked_child = true;
        ::alarm(30);
        ::_exit(child());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process made by fork() inherits the connections open at the fork, whose sockets and
// event loops it shares with the parent: whatever it does with them, the parent's connection,
// its push thread, a handle and an answer go on as before. The child's use is refused with a
// clear error, and a connection of its own works.
TEST(Threads, AForkedChildLeavesTheParentsConnectionsAlone)
{
    struct Inherited {
        CapnpClient client;
        std::optional<network::trace::Trace> trace;
        std::shared_ptr<capnp::Response<network::gen::trace::Context::ReadVirtualResults>> answer;
    };
    const std::string refused = std::string("runtime_error: ") + network::forked_child_message;
    struct Child {
        const char* what;
        std::function<int(Inherited&, TestServer&)> run;
    };
    const std::vector<Child> children = {
        // The end of the process ends the forking thread: what it had is the parent's.
        {"ends normally", [](Inherited&, TestServer&) -> int { std::exit(0); }},
        {"destroys them, then ends normally",
         [](Inherited& inherited, TestServer&) -> int {
             inherited.answer.reset();
             inherited.trace.reset();
             inherited.client = CapnpClient();
             std::exit(0);
         }},
        {"disconnects it",
         [](Inherited& inherited, TestServer&) {
             inherited.client.disconnect();
             inherited.client.disconnect();
             return inherited.client.is_connected() ? 1 : 0;
         }},
        {"uses them, then opens its own",
         [&refused](Inherited& inherited, TestServer& server) {
             CapnpClient& client = inherited.client;
             const std::vector<std::pair<const char*, std::function<void()>>> uses = {
                 {"ping", [&] { client.ping(); }},
                 {"call_service", [&] { client.call_service(1, ""); }},
                 {"poll", [&] { client.poll(); }},
                 {"disable_push", [&] { client.disable_push(); }},
                 {"a handle", [&] { inherited.trace->context_before(1); }},
             };
             for (const auto& [what, use] : uses) {
                 if (failure_of(use) != refused) {
                     std::cerr << what << ": " << failure_of(use) << std::endl;
                     return 2;
                 }
             }
             CapnpClient own;
             connect(own, server);
             return own.ping() && own.trace().context_before(1).has_value() ? 0 : 3;
         }},
    };
    TestServer server;
    for (const Child& child : children) {
        SCOPED_TRACE(child.what);
        // Before the connection: its push thread may reach the promise until the connection has gone.
        std::promise<void> pushed;
        Inherited inherited;
        connect(inherited.client, server);
        network::NetworkPushCallbacks callbacks;
        callbacks.bookmark_callbacks.bookmark_added = [&pushed](const network::Bookmark&) { pushed.set_value(); };
        inherited.client.enable_push(callbacks);
        ASSERT_TRUE(server.control().wait_for_calls("Bookmarks", "subscribe", 1));
        inherited.trace = inherited.client.trace();
        inherited.answer = std::make_shared<capnp::Response<network::gen::trace::Context::ReadVirtualResults>>(
            inherited.trace->context(1).read_virtual(extracted::VirtualAddress(0x402000), 5));
        const auto read_of = [](const auto& answer) {
            const auto data = answer.getData();
            return std::string(data.asChars().begin(), data.size());
        };
        const std::string read = read_of(*inherited.answer);

        EXPECT_EQ(exit_status_of_forked_child([&] { return child.run(inherited, server); }), 0);
        EXPECT_TRUE(inherited.client.ping());
        EXPECT_TRUE(inherited.trace->context_before(1).has_value());
        EXPECT_EQ(read_of(*inherited.answer), read);
        inherited.client.add_bookmark(7, "after the fork");
        EXPECT_EQ(pushed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        server.control().clear_calls();
    }
}

// The descriptor numbers the process holds open (below 1024), found without opening any.
std::vector<int> open_descriptors()
{
    std::vector<int> numbers;
    for (int number = 0; number < 1024; ++number) {
        if (::fcntl(number, F_GETFD) != -1) {
            numbers.push_back(number);
        }
    }
    return numbers;
}

std::vector<int> freed_since(const std::vector<int>& before)
{
    const std::vector<int> after = open_descriptors();
    std::vector<int> freed;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(freed));
    return freed;
}

// Waits (20 s at most) until every other thread of the process sleeps: under the sanitizers, a lock
// of their allocator that another thread held at a fork stays taken in the child.
void let_the_other_threads_rest()
{
    const std::string self = std::to_string(::gettid());
    for (int round = 0; round < 20000; ++round) {
        bool resting = true;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const std::size_t state = line.rfind(')') + 2;
            if (task.path().filename() != self && state < line.size() && line[state] != 'S') {
                resting = false;
                break;
            }
        }
        if (resting) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Puts a fresh, empty file under `number`, in place of what was there; false when it cannot.
bool put_a_file_under(int number)
{
    char path[] = "/tmp/kavel-forked-XXXXXX";
    const int file = ::mkstemp(path);
    if (file < 0) {
        return false;
    }
    ::unlink(path);
    if (file == number) {
        return true;
    }
    const bool moved = ::dup2(file, number) == number;
    ::close(file);
    return moved;
}

// What `fd`, a file, holds from its start.
std::string contents_of(int fd)
{
    std::string contents;
    char buffer[256];
    for (ssize_t got; (got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(contents.size()))) > 0;) {
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    return contents;
}

// A child that lets go of a connection it inherited frees the numbers of its socket and push
// pipe; whatever the child then opens under them gets only what the child itself writes there,
// and its own connections work whatever numbers they take.
TEST(Threads, WhatAForkedChildOpensUnderTheNumbersOfALetGoConnectionIsItsOwn)
{
    struct Case {
        const char* what;
        // False when it went wrong.
        std::function<bool(CapnpClient&)> let_go;
        bool files_take_the_numbers;
    };
    TestServer server;
    const auto disconnect = [](CapnpClient& client) { return client.disconnect(), true; };
    const auto destroy = [](CapnpClient& client) { return client = CapnpClient(), true; };
    // Its KJ objects are of the forking thread's loop: they go, and free its numbers, at the next
    // wait there.
    const auto destroy_on_another_thread = [&server](CapnpClient& client) {
        const std::vector<int> before = open_descriptors();
        CapnpClient waiting;
        connect(waiting, server);
        std::thread([&client] { client = CapnpClient(); }).join();
        const bool held = freed_since(before).empty();
        return waiting.ping() && held;
    };
    const std::vector<Case> cases = {
        {"disconnected, files take the numbers", disconnect, true},
        {"destroyed, files take the numbers", destroy, true},
        {"destroyed on another thread, files take the numbers", destroy_on_another_thread, true},
        {"disconnected, fresh connections take the numbers", disconnect, false},
        {"destroyed, fresh connections take the numbers", destroy, false},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.what);
        CapnpClient inherited;
        connect(inherited, server);
        inherited.enable_push({});
        ASSERT_TRUE(server.control().wait_for_calls("Bookmarks", "subscribe", 1));
        const std::optional<network::trace::Trace> trace = inherited.trace();
        let_the_other_threads_rest();
        const int status = exit_status_of_forked_child([&] {
            // What KJ would print, under the child's standard error stream's own number.
            if (!put_a_file_under(STDERR_FILENO)) {
                return 1;
            }
            const std::vector<int> before = open_descriptors();
            if (!one.let_go(inherited)) {
                return 8;
            }
            const std::vector<int> freed = freed_since(before);
            std::vector<int> files;
            if (one.files_take_the_numbers) {
                for (const int number : freed) {
                    if (!put_a_file_under(number) || ::write(number, "mine\n", 5) != 5) {
                        return 3;
                    }
                    files.push_back(number);
                }
            }
            // Until the fresh sockets hold every freed number but one: each connect holds the
            // lowest free number for a moment, and keeps the next.
            std::vector<CapnpClient> own;
            do {
                connect(own.emplace_back(), server);
            } while (freed_since(before).size() > 1 && own.size() < 16);
            for (CapnpClient& client : own) {
                if (!client.ping() || !client.trace().context_before(1).has_value()) {
                    return 4;
                }
            }
            if (freed_since(before).size() > 1) {
                return 5;
            }
            for (const int file : files) {
                if (contents_of(file) != "mine\n") {
                    std::cout << "descriptor " << file << " holds " << contents_of(file).size() << " bytes" << std::endl;
                    return 6;
                }
            }
            const std::string printed = contents_of(STDERR_FILENO);
            std::cout << printed;
            if (!printed.empty()) {
                return 7;
            }
            // The socket, both ends of the push thread's pipe, and the push thread's socket and
            // dead end: that thread is not in the child.
            return freed.size() == 5 ? 0 : 2;
        });
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(inherited.ping());
        EXPECT_TRUE(trace->context_before(1).has_value());
        server.control().clear_calls();
    }
}

// A fork() from a push callback: the child goes on in the push thread, which shares its socket,
// pipe and event loop with the parent's. The child's push thread ends there, quietly, taking none
// of the parent's publications, and the parent's go on arriving.
TEST(Threads, AChildForkedInsideAPushCallbackLeavesTheParentsPushThreadAlone)
{
    TestServer server;
    // Declared before the client, whose push thread adds to them until the client stops it.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::uint64_t> transitions;
    // The fork waits for the main thread to wait, and the server's thread to rest: under the
    // sanitizers a lock of their allocator that another thread held at the fork stays taken in
    // the child.
    bool main_thread_waits = false;
    pid_t child = -1;
    int childs_error = -1;  // the read end of a pipe that the child's standard error goes to
    CapnpClient client;
    connect(client, server);
    network::SessionCallbacks callbacks;
    callbacks.on_publish_transition = [&](std::uint64_t transition) {
        if (transition == 1) {
            int error_pipe[2];
            if (::pipe(error_pipe) != 0) {
                return;
            }
            {
                std::unique_lock<std::mutex> lock(mutex);
                arrived.wait_for(lock, std::chrono::seconds(20), [&] { return main_thread_waits; });
            }
            let_the_other_threads_rest();
            const pid_t pid = ::fork();
            if (pid == 0) {
                in_forked_child = true;
                ::alarm(30);
                ::dup2(error_pipe[1], 2);
                ::close(error_pipe[0]);
                ::close(error_pipe[1]);
                return;
            }
            ::close(error_pipe[1]);
            const std::lock_guard<std::mutex> lock(mutex);
            child = pid;
            childs_error = error_pipe[0];
        }
        {
            const std::lock_guard<std::mutex> lock(mutex);
            transitions.push_back(transition);
        }
        arrived.notify_all();
    };
    client.enable_push({});
    client.subscribe("forks", callbacks);
    ASSERT_TRUE(server.control().wait_for_calls("Sessions", "subscribe", 1));
    const std::vector<std::uint64_t> published = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(client.publish_transition("forks", published[0]));
    std::unique_lock<std::mutex> lock(mutex);
    main_thread_waits = true;
    arrived.notify_all();
    arrived.wait_for(lock, std::chrono::seconds(20), [&] { return child != -1; });
    lock.unlock();
    for (std::size_t at = 1; at < published.size(); ++at) {
        EXPECT_TRUE(client.publish_transition("forks", published[at]));
    }
    lock.lock();
    arrived.wait_for(lock, std::chrono::seconds(20), [&] { return transitions.size() >= published.size(); });
    EXPECT_EQ(transitions, published);
    ASSERT_GT(child, 0);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    // Its push thread, the child's only one, ended, and with it the child.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string error;
    char buffer[256];
    for (ssize_t got; (got = ::read(childs_error, buffer, sizeof buffer)) > 0;) {
        error.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(childs_error);
    EXPECT_EQ(error, "");
}

// The process's descriptors, filled but for a number left free, under a lowered limit: for a
// process of its own (a forked child), whose limit it changes for good.
class DescriptorFiller {
public:
    DescriptorFiller()
    {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 256;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    DescriptorFiller(const DescriptorFiller&) = delete;
    DescriptorFiller& operator=(const DescriptorFiller&) = delete;
    ~DescriptorFiller() { leave_free(256); }

    // Fills the table, then closes fillers until `count` descriptors are free (or none is left).
    void leave_free(int count)
    {
        for (int filler; (filler = ::dup(2)) >= 0;) {
            fillers_.push_back(filler);
        }
        for (; count > 0 && !fillers_.empty(); --count) {
            ::close(fillers_.back());
            fillers_.pop_back();
        }
    }

private:
    std::vector<int> fillers_;
};

// A port that nobody listens on.
std::uint16_t closed_port()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener, reinterpret_cast<const sockaddr*>(&address), size);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(listener);
    return ntohs(address.sin_port);
}

// Under the sanitizers, the first check of an object's dynamic type of each kind probes memory
// through a pipe, and reports a fault when it cannot make one: a process about to run short of
// descriptors meets the kinds of a connection first, with all of them: a refused connection, and
// one that calls, with a push thread that a publication reaches.
void meet_the_types_of_a_connection(TestServer& server)
{
    CapnpClient client;
    failure_of([&] { client.connect("127.0.0.1", closed_port()); });
    connect(client, server);
    client.enable_push({});
    network::SessionCallbacks callbacks;
    callbacks.on_publish_transition = [](std::uint64_t) {};
    client.subscribe("types", callbacks);
    while (!client.publish_transition("types", 0)) {
    }
    client.disconnect();
}

// A process that starts a push thread with no more descriptors free than it needs, and forks from
// its callback with `free` left: the child's push thread must end, quietly, and the parent's miss
// nothing. An exit status of its own.
int fork_from_a_push_thread_short_of_descriptors(TestServer& server, int free)
{
    // Its pipe, its loop, a dead end and its socket.
    constexpr int push_thread_needs = 7;
    int error_pipe[2];  // the child's standard error
    if (::pipe(error_pipe) != 0) {
        return 10;
    }
    meet_the_types_of_a_connection(server);
    DescriptorFiller filler;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::uint64_t> transitions;
    // The fork waits for the main thread to wait: under the sanitizers a lock of their allocator
    // that another thread held at the fork stays taken in the child.
    bool main_thread_waits = false;
    pid_t child = -1;
    CapnpClient client;
    connect(client, server);
    network::SessionCallbacks callbacks;
    callbacks.on_publish_transition = [&](std::uint64_t transition) {
        if (transition == 1) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                arrived.wait_for(lock, std::chrono::seconds(20), [&] { return main_thread_waits; });
            }
            filler.leave_free(free);
            const pid_t pid = ::fork();
            // The fork handler has made the child's loop its own, or cut it: what follows may
            // have descriptors again, in both processes.
            filler.leave_free(256);
            if (pid == 0) {
                ::alarm(30);
                ::dup2(error_pipe[1], 2);
                return;
            }
            const std::lock_guard<std::mutex> lock(mutex);
            child = pid;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex);
            transitions.push_back(transition);
        }
        arrived.notify_all();
    };
    filler.leave_free(push_thread_needs);
    client.enable_push({});
    client.subscribe("forks", callbacks);
    // Published until the subscription holds: the server's call log is another process's.
    while (!client.publish_transition("forks", 0)) {
    }
    const std::vector<std::uint64_t> published = {1, 2, 3, 4, 5, 6};
    client.publish_transition("forks", 1);
    std::unique_lock<std::mutex> lock(mutex);
    main_thread_waits = true;
    arrived.notify_all();
    arrived.wait_for(lock, std::chrono::seconds(20), [&] { return child != -1; });
    lock.unlock();
    for (std::size_t at = 1; at < published.size(); ++at) {
        client.publish_transition("forks", published[at]);
    }
    lock.lock();
    arrived.wait_for(lock, std::chrono::seconds(20), [&] { return !transitions.empty() && transitions.back() == 6; });
    transitions.erase(std::remove(transitions.begin(), transitions.end(), 0), transitions.end());
    if (transitions != published || child <= 0) {
        std::cerr << "the parent got " << transitions.size() << " of the publications" << std::endl;
        return 11;
    }
    lock.unlock();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    ::close(error_pipe[1]);
    std::string error;
    char buffer[256];
    for (ssize_t got; (got = ::read(error_pipe[0], buffer, sizeof buffer)) > 0;) {
        error.append(buffer, static_cast<std::size_t>(got));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !error.empty()) {
        std::cerr << "the child's status: " << status << "; it said: " << error << std::endl;
        return 12;
    }
    return 0;
}

// The same, in a process short of descriptors. With fewer free at the fork than the three that
// making the push thread's loop the child's own takes, the loop is cut: the child's push thread
// ends all the same, as quietly.
TEST(Threads, AChildForkedInsideTheCallbackOfAPushThreadShortOfDescriptorsEndsQuietly)
{
    TestServer server;
    for (const int free : {0, 1, 2, 3}) {
        SCOPED_TRACE(std::to_string(free) + " free at the fork");
        const auto program = [&] { return fork_from_a_push_thread_short_of_descriptors(server, free); };
        EXPECT_EQ(exit_status_of_forked_child(program), 0);
    }
}

// A thread's first connection, short of descriptors, fails with a Cap'n Proto exception at every
// count, as each of its steps fails, and leaves nothing that keeps the thread from connecting once
// they are back.
TEST(Threads, AConnectionShortOfDescriptorsFailsWithTheCapnpExceptionAndTheThreadConnectsLater)
{
    TestServer server;
    const auto program = [&] {
        int failed = 0;
        std::thread([&] {
            meet_the_types_of_a_connection(server);
            DescriptorFiller filler;
            for (int free = 0; free <= 5; ++free) {
                filler.leave_free(free);
                CapnpClient client;
                const std::string outcome = failure_of([&] { connect(client, server); });
                if (outcome.rfind("kj:", 0) != 0) {
                    std::cerr << free << " free: " << outcome << std::endl;
                    ++failed;
                }
                filler.leave_free(256);
                connect(client, server);
                failed += client.ping() ? 0 : 1;
            }
        }).join();
        return failed;
    };
    EXPECT_EQ(exit_status_of_forked_child(program), 0);
}

// The program's own Cap'n Proto clients (capnp::EzRpcClient) share the thread's event loop with its
// connections, whichever comes first, and each goes on without the other. A child forked from
// there makes that loop its own; one forked from a thread that has only clients of the program's
// own, whose loop stays the parent's, opens no connection on that thread.
TEST(Threads, TheProgramsOwnCapnpClientsShareTheThreadWithItsConnections)
{
    TestServer server;
    const auto answers = [](capnp::EzRpcClient& own) {
        auto ping = own.getMain<network::gen::KavelServer>().pingRequest().send();
        return (ping.wait(own.getWaitScope()), true);
    };
    for (const bool own_first : {true, false}) {
        SCOPED_TRACE(own_first ? "the program's client first" : "the connection first");
        std::thread([&] {
            std::optional<capnp::EzRpcClient> own;
            CapnpClient client;
            if (own_first) {
                own.emplace("127.0.0.1", server.port());
            }
            connect(client, server);
            if (!own_first) {
                own.emplace("127.0.0.1", server.port());
            }
            EXPECT_TRUE(answers(*own));
            EXPECT_TRUE(client.ping());
            EXPECT_EQ(exit_status_of_forked_child([&] {
                          CapnpClient childs;
                          connect(childs, server);
                          capnp::EzRpcClient childs_own("127.0.0.1", server.port());
                          return childs.ping() && answers(childs_own) ? 0 : 1;
                      }),
                      0);
            EXPECT_TRUE(answers(*own));
            EXPECT_TRUE(client.ping());
            if (own_first) {
                own.reset();
                EXPECT_TRUE(client.ping());
            } else {
                client.disconnect();
                EXPECT_TRUE(answers(*own));
            }
        }).join();
    }
    std::thread([&] {
        capnp::EzRpcClient own("127.0.0.1", server.port());
        EXPECT_TRUE(answers(own));
        const std::string refused = std::string("runtime_error: ") + network::inherited_loop_message;
        EXPECT_EQ(exit_status_of_forked_child([&] {
                      CapnpClient childs;
                      return failure_of([&] { connect(childs, server); }) == refused ? 0 : 1;
                  }),
                  0);
        EXPECT_TRUE(answers(own));
    }).join();
}

// A thread-local object made before the library's own (touched first on its thread) is destroyed
// after it: a connection that it opens then is refused, rather than left to a loop and a list
// that are gone.
TEST(Threads, AConnectionOpenedAfterTheEndOfItsThreadIsRefused)
{
    struct OpensAtItsEnd {
        TestServer* server = nullptr;
        std::string* outcome = nullptr;
        ~OpensAtItsEnd()
        {
            CapnpClient late;
            *outcome = failure_of([&] {
                connect(late, *server);
                late.ping();
            });
        }
    };
    // In a child process, under a time limit: the fault was a use after free, or a hang.
    const auto run = [] {
        ::alarm(30);
        TestServer server;
        std::string outcome;
        std::thread([&] {
            thread_local OpensAtItsEnd opener;
            opener.server = &server;
            opener.outcome = &outcome;
            CapnpClient client;
            connect(client, server);
            client.ping();
        }).join();
        std::cerr << outcome << std::endl;
        std::exit(outcome == std::string("runtime_error: ") + network::connect_at_thread_end_message ? 0 : 1);
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kavel::test

// Read by the leak check of the sanitizer build before it runs.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off()
{
    return kavel::test::in_forked_child ? 1 : 0;
}
