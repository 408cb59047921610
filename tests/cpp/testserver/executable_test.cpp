// The contract of the kavel_test_server executable, driven as a child process: the PORT line,
// scenarios and faults from the command line, commands on standard input, end on end of input.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capnp/client/src/client.hpp"

extern char** environ;

namespace kavel::testserver {
namespace {

// kavel_test_server with its standard input and output on pipes.
class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> arguments)
    {
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) {
            posix_spawn_file_actions_addclose(&actions, fd);
        }
        arguments.insert(arguments.begin(), KAVEL_TEST_SERVER_PATH);
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const int spawned =
            posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = ::fdopen(to_child[1], "w");
        output_ = ::fdopen(from_child[0], "r");
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + std::string(KAVEL_TEST_SERVER_PATH));
        }
    }

    ~ServerProcess()
    {
        if (input_ != nullptr) {
            std::fclose(input_);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::fclose(output_);
    }

    // The next line of its standard output, without the newline; empty at end of output.
    std::string read_line()
    {
        std::string line;
        for (int c; (c = std::fgetc(output_)) != EOF && c != '\n';) {
            line += static_cast<char>(c);
        }
        return line;
    }

    // Sends one command and returns the reply lines, up to and including OK or ERR.
    std::vector<std::string> command(const std::string& line)
    {
        std::fprintf(input_, "%s\n", line.c_str());
        std::fflush(input_);
        std::vector<std::string> replies;
        do {
            replies.push_back(read_line());
        } while (replies.back() != "OK" && replies.back().rfind("ERR", 0) != 0 &&
                 !replies.back().empty());
        return replies;
    }

    // Closes its standard input and returns its exit status.
    int finish()
    {
        std::fclose(input_);
        input_ = nullptr;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    std::FILE* input_ = nullptr;
    std::FILE* output_ = nullptr;
};

TEST(Executable, ServesTheScenarioAndTakesCommands)
{
    ServerProcess process({"--scenario", "vmi", "--fault", "KavelServer.ping=error:refused"});
    const std::string port_line = process.read_line();
    ASSERT_EQ(port_line.rfind("PORT ", 0), 0u) << port_line;
    const int port = std::stoi(port_line.substr(5));

    network::CapnpClient client;
    client.connect("127.0.0.1", port);
    EXPECT_TRUE(client.is_vmi_server());
    EXPECT_FALSE(client.ping());

    EXPECT_EQ(process.command("fault KavelServer.serverInfo empty"),
              (std::vector<std::string>{"OK"}));
    EXPECT_TRUE(client.is_trace_server());
    EXPECT_EQ(process.command("clear"), (std::vector<std::string>{"OK"}));
    EXPECT_TRUE(client.ping());
    EXPECT_EQ(process.command("bogus").at(0).rfind("ERR ", 0), 0u);

    const auto calls = process.command("calls");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CALL 1 KavelServer.ping"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CALL 1 KavelServer.serverInfo"), 2);
    EXPECT_EQ(calls.back(), "OK");

    client.disconnect();
    const int status = process.finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kavel::testserver
