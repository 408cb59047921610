// The stand-in server in a process of its own, for the benchmarks whose process forks or holds
// many descriptors: a fork then copies only what the benchmark holds. The including target defines
// KAVEL_TEST_SERVER_PATH.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kavel::bench {

// Ends the benchmark with status 2 when `ok` is false.
inline void must(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(2);
    }
}

// A kavel_test_server process on a free port, which ends with the end of its standard input.
class ServerProcess {
public:
    ServerProcess()
    {
        int to_server[2];
        int from_server[2];
        must(::pipe2(to_server, O_CLOEXEC) == 0 && ::pipe2(from_server, O_CLOEXEC) == 0, "pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_server[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_server[1], STDOUT_FILENO);
        char* const argv[] = {const_cast<char*>(KAVEL_TEST_SERVER_PATH), const_cast<char*>("--host"),
                              const_cast<char*>("127.0.0.1"), const_cast<char*>("--port"), const_cast<char*>("0"),
                              nullptr};
        must(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) == 0, "starting kavel_test_server");
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_server[0]);
        ::close(from_server[1]);
        input_ = to_server[1];
        std::string line;
        char byte = 0;
        while (::read(from_server[0], &byte, 1) == 1 && byte != '\n') {
            line += byte;
        }
        ::close(from_server[0]);
        must(line.rfind("PORT ", 0) == 0, "reading the server's port");
        port_ = std::atoi(line.c_str() + 5);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess()
    {
        ::close(input_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int port_ = 0;
};

}  // namespace kavel::bench
