// bench_release_burst: what a burst of released handles costs a connection, and that it ends on
// the default stack. Each case runs in a child process of its own, so that its peak memory is
// its own:
//
//   bench_release_burst [--port P] [--count N] [--case K]   (N: 100,000 by default)
//
// - elsewhere, disconnect: N search views made (their requests sent by a call every 1000),
//   moved to another thread and dropped there; the owner's next call releases them all, then
//   disconnect();
// - elsewhere, thread end: the same, then the owner thread ends with its connection kept;
// - owner, destruction: N search views asked for and dropped one by one on the owner with no
//   wait between, then the connection destroyed;
// - owner, next call: the same, then the owner's next call.
//
// One line per case: the seconds of each step and the child's peak resident memory. Against a
// running kavel_test_server with --port (its memory apart), else an in-process stand-in server.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capnp/client/src/client.hpp"
#include "capnp/client/src/search_in_memory.hpp"
#include "testserver/server.hpp"

namespace {

using kavel::network::CapnpClient;
using kavel::network::search_in_memory::SearchView;

using Clock = std::chrono::steady_clock;

// Runs one step, printing how long it took since `start`.
void step_from(Clock::time_point start, const char* name, const std::function<void()>& run)
{
    run();
    std::printf("  %s %.3f s", name, std::chrono::duration<double>(Clock::now() - start).count());
    std::fflush(stdout);
}

void step(const char* name, const std::function<void()>& run) { step_from(Clock::now(), name, run); }

void must(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "\n%s failed\n", what);
        std::exit(2);
    }
}

void dropped_elsewhere(CapnpClient& client, std::size_t count, bool thread_end)
{
    std::vector<SearchView> views;
    step("make", [&] {
        // A call now and then sends what was asked for: each request waiting to leave holds a
        // message of 8 KiB, Cap'n Proto's first segment.
        views.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            views.push_back(client.search_view());
            if (i % 1000 == 999) {
                must(client.ping(), "ping");
            }
        }
        must(client.ping(), "ping");
    });
    step("drop elsewhere", [&] { std::thread([dropped = std::move(views)]() mutable { dropped.clear(); }).join(); });
    step("next call", [&] { must(client.ping(), "ping"); });
    if (!thread_end) {
        step("disconnect", [&] { client.disconnect(); });
    }
}

void dropped_on_owner(CapnpClient& client, std::size_t count, bool next_call)
{
    step("ask and drop", [&] {
        for (std::size_t i = 0; i < count; ++i) {
            client.search_view();
        }
    });
    if (next_call) {
        step("next call", [&] { must(client.ping(), "ping"); });
    }
}

struct Case {
    const char* name;
    std::function<void(const std::string& host, std::uint16_t port, std::size_t count)> run;
};

}  // namespace

int main(int argc, char** argv)
{
    std::optional<std::uint16_t> port;
    std::size_t count = 100000;
    std::optional<std::size_t> only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--port") {
            port = static_cast<std::uint16_t>(std::stoul(argv[i + 1]));
        } else if (option == "--count") {
            count = std::stoul(argv[i + 1]);
        } else if (option == "--case") {
            only = std::stoul(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: %s [--port P] [--count N] [--case K]\n", argv[0]);
            return 2;
        }
    }
    const std::string host = "127.0.0.1";
    const std::vector<Case> cases = {
        {"elsewhere, disconnect",
         [](const std::string& h, std::uint16_t p, std::size_t n) {
             CapnpClient client;
             client.connect(h.c_str(), p);
             dropped_elsewhere(client, n, false);
         }},
        {"elsewhere, thread end",
         [](const std::string& h, std::uint16_t p, std::size_t n) {
             CapnpClient kept;
             Clock::time_point ending;
             std::thread owner([&] {
                 CapnpClient client;
                 client.connect(h.c_str(), p);
                 dropped_elsewhere(client, n, true);
                 kept = std::move(client);
                 ending = Clock::now();
             });
             owner.join();
             step_from(ending, "thread end", [] {});
             must(!kept.is_connected(), "close at the thread's end");
         }},
        {"owner, destruction",
         [](const std::string& h, std::uint16_t p, std::size_t n) {
             auto client = std::make_unique<CapnpClient>();
             client->connect(h.c_str(), p);
             dropped_on_owner(*client, n, false);
             step("destruction", [&] { client.reset(); });
         }},
        {"owner, next call",
         [](const std::string& h, std::uint16_t p, std::size_t n) {
             CapnpClient client;
             client.connect(h.c_str(), p);
             dropped_on_owner(client, n, true);
         }},
    };
    std::printf("%zu handles per case\n", count);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        if (only && *only != k) {
            continue;
        }
        const Case& c = cases[k];
        std::printf("%s:", c.name);
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            if (port) {
                c.run(host, *port, count);
            } else {
                kavel::testserver::TestServer server;
                c.run(host, server.port(), count);
            }
            std::fflush(stdout);
            std::_Exit(0);
        }
        int status = 0;
        rusage usage{};
        ::wait4(child, &status, 0, &usage);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            std::printf("  peak %.0f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024);
        } else {
            std::printf("  FAILED (status %d)\n", status);
        }
    }
    return 0;
}
