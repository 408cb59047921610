// stress_forks: forks from random threads, each of which holds a connection of the library and a
// Cap'n Proto client of the program's own (capnp::EzRpcClient) on the same event loop:
//
//   stress_forks [--rounds N] [--threads T] [--seed S] [--flush 0|1] [--port P]   (N: 1000, T: 4)
//
// Each round, every thread makes a random step: a call on its connection, a call on its own client
// (awaited, or dropped unanswered, which leaves a message queued for the next turn of the loop),
// or a fork. Threads fork in turn, one at a time, so that each round's child is told apart. The
// child, on the forking thread, lets go of the inherited connection (disconnect, destroy or
// neither, at random), puts a file under every number that freed or leaves them to its fresh
// connection (at random), opens that connection and calls it, then checks that the files hold
// only what it wrote and that nothing was printed on its standard error; it never touches the
// program's own client, and ends with _exit. The parent then calls both of the thread's clients.
// With --flush 1, the parent turns its loop before each fork, so that its own client has nothing
// left queued for the child to send.
//
// Prints one line per kind of failure seen, with its count, then "rounds: N, forks: F". Exits 1
// when anything failed. A stand-in server in a process of its own answers (a running one with
// --port).
#include <capnp/ez-rpc.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/server_process.hpp"
#include "capnp/client/src/client.hpp"
#include "kavel.capnp.h"

namespace {

using kavel::bench::must;
using kavel::bench::ServerProcess;
using kavel::network::CapnpClient;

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

// Puts a fresh, empty file under `number`, in place of what was there; false when it cannot.
bool put_a_file_under(int number)
{
    char path[] = "/tmp/stress-forks-XXXXXX";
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

// The failures seen, by kind.
std::mutex failures_mutex;
std::map<std::string, int> failures;

void failed(const std::string& what)
{
    const std::lock_guard<std::mutex> lock(failures_mutex);
    ++failures[what];
}

// A client of the program's own, with its bootstrap capability taken at once (EzRpcClient::getMain
// aborts on a connection that has been shut down).
struct OwnClient {
    OwnClient(int port) : client("127.0.0.1", port), main(client.getMain<kavel::network::gen::KavelServer>()) {}
    capnp::EzRpcClient client;
    kavel::network::gen::KavelServer::Client main;
};

bool own_answers(OwnClient& own)
{
    try {
        own.main.pingRequest().send().wait(own.client.getWaitScope());
        return true;
    } catch (...) {
        return false;
    }
}

bool answers(CapnpClient& client)
{
    try {
        return client.ping();
    } catch (...) {
        return false;
    }
}

// The child's part, on the forking thread; its exit status.
int child(CapnpClient& inherited, int port, int let_go, bool files)
{
    ::alarm(20);
    // What KJ would print goes to a file of the child's, under the same number.
    if (!put_a_file_under(STDERR_FILENO)) {
        return 3;
    }
    const std::vector<int> before = open_descriptors();
    if (let_go == 1) {
        inherited.disconnect();
    } else if (let_go == 2) {
        inherited = CapnpClient();
    }
    const std::vector<int> after = open_descriptors();
    std::vector<int> freed;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(freed));
    if (!files) {
        freed.clear();
    }
    for (const int number : freed) {
        if (!put_a_file_under(number) || ::write(number, "mine", 4) != 4) {
            return 3;
        }
    }
    try {
        CapnpClient fresh;
        fresh.connect("127.0.0.1", port);
        if (!fresh.ping()) {
            return 4;
        }
    } catch (...) {
        return 5;
    }
    for (const int number : freed) {
        char held[64];
        if (::pread(number, held, sizeof held, 0) != 4) {
            return 6;
        }
    }
    return ::lseek(STDERR_FILENO, 0, SEEK_END) == 0 ? 0 : 7;
}

const char* const child_outcomes[] = {"ok",
                                      "",
                                      "",
                                      "a file could not take a number",
                                      "fresh connection: no answer",
                                      "fresh connection failed",
                                      "a file holds bytes it was not given",
                                      "something was printed on its standard error"};

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 1000;
    int threads = 4;
    unsigned seed = std::random_device()();
    int port = 0;
    bool flush = false;
    for (int at = 1; at + 1 < argc; at += 2) {
        const std::string flag = argv[at];
        const int value = std::atoi(argv[at + 1]);
        if (flag == "--rounds") {
            rounds = value;
        } else if (flag == "--threads") {
            threads = value;
        } else if (flag == "--seed") {
            seed = static_cast<unsigned>(value);
        } else if (flag == "--flush") {
            flush = value != 0;
        } else if (flag == "--port") {
            port = value;
        }
    }
    std::optional<ServerProcess> server;
    if (port == 0) {
        server.emplace();
        port = server->port();
    }
    std::printf("seed: %u\n", seed);
    std::atomic<int> forks{0};
    // One fork at a time, from any thread.
    std::mutex forking;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            std::mt19937 random(seed + static_cast<unsigned>(t));
            CapnpClient connection;
            connection.connect("127.0.0.1", port);
            std::optional<OwnClient> own;
            own.emplace(port);
            for (int round = 0; round < rounds; ++round) {
                switch (random() % 5) {
                case 0:
                    if (!answers(connection)) {
                        failed("parent's connection: no answer");
                        connection.connect("127.0.0.1", port);
                    }
                    break;
                case 1:
                    if (!own_answers(*own)) {
                        failed("parent's own client: no answer");
                        own.reset();
                        own.emplace(port);
                    }
                    break;
                case 2: {
                    // Dropped unanswered: a message waits for the loop's next turn.
                    try {
                        auto dropped = own->main.pingRequest().send();
                    } catch (...) {
                        failed("parent's own client: send failed");
                        own.reset();
                        own.emplace(port);
                    }
                    break;
                }
                default: {
                    const std::lock_guard<std::mutex> lock(forking);
                    const int let_go = static_cast<int>(random() % 3);
                    if (flush) {
                        own->client.getWaitScope().poll();
                    }
                    const pid_t pid = ::fork();
                    if (pid == 0) {
                        ::_exit(child(connection, port, let_go, random() % 2 == 0));
                    }
                    int status = 0;
                    while (::waitpid(pid, &status, 0) < 0) {
                    }
                    ++forks;
                    if (!WIFEXITED(status)) {
                        failed("child killed (hung)");
                    } else if (WEXITSTATUS(status) != 0) {
                        failed(std::string("child: ") + child_outcomes[WEXITSTATUS(status) % 8]);
                    }
                    if (!answers(connection)) {
                        failed("parent's connection after a fork: no answer");
                        connection.connect("127.0.0.1", port);
                    }
                    if (!own_answers(*own)) {
                        failed("parent's own client after a fork: no answer");
                        own.reset();
                        own.emplace(port);
                    }
                }
                }
            }
        });
    }
    for (std::thread& thread : running) {
        thread.join();
    }
    for (const auto& [what, count] : failures) {
        std::printf("%s: %d\n", what.c_str(), count);
    }
    std::printf("rounds: %d, forks: %d\n", rounds, forks.load());
    return failures.empty() ? 0 : 1;
}
