// bench_descriptors: what a thread's first connection, a push thread's start and a fork cost
// while the process holds many descriptors, next to a process that holds few:
//
//   bench_descriptors [--rounds R] [--batch B] [--port P]   (R: 15, B: 20 by default)
//
// Holdings: none, 1000 and 5000 files open (/dev/null), 500 epoll instances. Operations:
// - connect: connect, ping and disconnect as the thread's only connection, so that each makes the
//   thread's event loop anew;
// - push: enable_push and a session subscription on an open connection, until a publication to
//   the session reaches a follower, then disable_push;
// - fork: fork() with a connection open on the forking thread (its loop made the child's own), the
//   child's _exit(0), waitpid.
//
// Each round takes every holding in turn, in a rotating order, opens its descriptors and times B
// of each operation. One line per operation and holding: the median over rounds of the round's
// median in ms, the lowest and highest round, and the ratio to none taken per round. A stand-in
// server in a process of its own answers (a running one with --port), so that the fork copies
// only what the benchmark holds.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/server_process.hpp"
#include "capnp/client/src/client.hpp"
#include "capnp/client/src/push.hpp"

namespace {

using kavel::bench::must;
using kavel::bench::ServerProcess;
using kavel::network::CapnpClient;
using Clock = std::chrono::steady_clock;

struct Holding {
    const char* name;
    int files;
    int epolls;
};

const Holding holdings[] = {{"none", 0, 0}, {"1000 files", 1000, 0}, {"5000 files", 5000, 0}, {"500 epolls", 0, 500}};

std::vector<int> open_holding(const Holding& holding)
{
    std::vector<int> held;
    for (int i = 0; i < holding.files; ++i) {
        held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    for (int i = 0; i < holding.epolls; ++i) {
        held.push_back(::epoll_create1(EPOLL_CLOEXEC));
    }
    must(std::none_of(held.begin(), held.end(), [](int fd) { return fd < 0; }), "opening the descriptors");
    return held;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median of `batch` runs of `operation`, in ms.
double median_ms(int batch, const std::function<void()>& operation)
{
    std::vector<double> ms;
    for (int i = 0; i < batch; ++i) {
        const Clock::time_point start = Clock::now();
        operation();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median(ms);
}

struct Operation {
    const char* name;
    std::function<void()> run;
    // Run on a thread of its own, where no other connection keeps the thread's loop.
    bool on_a_fresh_thread = false;
};

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 15;
    int batch = 20;
    int port = 0;
    for (int at = 1; at + 1 < argc; at += 2) {
        if (std::strcmp(argv[at], "--rounds") == 0) {
            rounds = std::atoi(argv[at + 1]);
        } else if (std::strcmp(argv[at], "--batch") == 0) {
            batch = std::atoi(argv[at + 1]);
        } else if (std::strcmp(argv[at], "--port") == 0) {
            port = std::atoi(argv[at + 1]);
        } else {
            std::fprintf(stderr, "usage: %s [--rounds R] [--batch B] [--port P]\n", argv[0]);
            return 2;
        }
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 16384);
    must(::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= 6000, "raising the descriptor limit");

    std::optional<ServerProcess> server;
    if (port == 0) {
        port = server.emplace().port();
    }
    const auto connect = [port](CapnpClient& client) { client.connect("127.0.0.1", port); };
    CapnpClient kept;
    connect(kept);
    kavel::network::SessionCallbacks no_callbacks;
    const std::vector<Operation> operations = {
        {"connect",
         [&] {
             CapnpClient client;
             connect(client);
             must(client.ping(), "ping");
             client.disconnect();
         },
         true},
        {"push",
         [&] {
             kept.enable_push({});
             kept.subscribe("bench", no_callbacks);
             while (!kept.publish_transition("bench", 0)) {
             }
             kept.disable_push();
         }},
        {"fork",
         [&] {
             const pid_t pid = ::fork();
             if (pid == 0) {
                 ::_exit(0);
             }
             int status = 0;
             while (::waitpid(pid, &status, 0) < 0) {
             }
             must(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child");
         }},
    };
    const auto time = [batch](const Operation& operation) {
        double ms = 0;
        if (operation.on_a_fresh_thread) {
            std::thread([&] { ms = median_ms(batch, operation.run); }).join();
        } else {
            ms = median_ms(batch, operation.run);
        }
        return ms;
    };
    // Warm-up: the first connection of the process pays for what later ones share.
    for (const Operation& operation : operations) {
        time(operation);
    }

    const std::size_t count = std::size(holdings);
    // [operation][holding]: the median of each round.
    std::vector<std::vector<std::vector<double>>> ms(operations.size(), std::vector<std::vector<double>>(count));
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t turn = 0; turn < count; ++turn) {
            const std::size_t holding = (turn + static_cast<std::size_t>(round)) % count;
            std::vector<int> held = open_holding(holdings[holding]);
            for (std::size_t operation = 0; operation < operations.size(); ++operation) {
                ms[operation][holding].push_back(time(operations[operation]));
            }
            for (const int fd : held) {
                ::close(fd);
            }
        }
    }

    std::printf("%-8s %-11s %9s %21s %8s\n", "", "holding", "median ms", "rounds (low-high)", "/ none");
    for (std::size_t operation = 0; operation < operations.size(); ++operation) {
        for (std::size_t holding = 0; holding < count; ++holding) {
            const std::vector<double>& own = ms[operation][holding];
            std::vector<double> ratios;
            for (std::size_t round = 0; round < own.size(); ++round) {
                ratios.push_back(own[round] / ms[operation][0][round]);
            }
            std::printf("%-8s %-11s %9.3f %10.3f-%-10.3f %8.2f\n", operations[operation].name, holdings[holding].name,
                        median(own), *std::min_element(own.begin(), own.end()),
                        *std::max_element(own.begin(), own.end()), median(ratios));
        }
    }
    return 0;
}
