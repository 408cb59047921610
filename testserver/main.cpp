// kavel_test_server: the stand-in analysis server as a process, for the Python tests and the
// demo. Contract in README.md: prints "PORT <n>" once listening, takes commands on standard
// input (one reply line "OK" or "ERR ..." per command), and exits on end of input or SIGTERM.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testserver/command.hpp"
#include "testserver/options.hpp"
#include "testserver/server.hpp"

namespace {

using namespace kavel::testserver;

// Self-pipe shared by the signal handler and the command loop: on_signal writes a byte to the
// write end, and serve_commands polls the read end. Both ends stay -1 until main creates the pipe.
int signal_pipe[2] = {-1, -1};

// Runs asynchronously on whichever thread takes SIGTERM or SIGINT, so it only calls write. It
// ignores the result because one unread byte is enough to make the read end readable.
void on_signal(int)
{
    // write can change errno, and the code this handler interrupted may be about to read errno, so
    // the value is restored before returning.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

void print_usage(std::FILE* out)
{
    // A default-constructed limit supplies the default call and byte counts printed in the help
    // text.
    const CallLogLimit kept;
    std::fprintf(out,
                 "usage: kavel_test_server [--host H] [--port P] [--scenario NAME]\n"
                 "                         [--fault Interface.method=kind[:text]]...\n"
                 "                         [--call-log-limit CALLS[:BYTES]]\n"
                 "\n"
                 "Listens on H:P (default 127.0.0.1, port 0 = any free port), prints\n"
                 "'PORT <n>' once listening, and exits on end of standard input or SIGTERM.\n"
                 "The call log keeps the newest calls, by default at most %zu of them and\n"
                 "%zu bytes; the oldest are dropped first.\n"
                 "\n"
                 "scenarios:\n",
                 kept.calls, kept.bytes);
    for (const Scenario& scenario : scenarios()) {
        // The names and descriptions are string_views that need not be null-terminated, so each is
        // printed with an explicit precision of its size. The name is padded to 18 columns.
        std::fprintf(out, "  %-18.*s %.*s\n", static_cast<int>(scenario.name.size()),
                     scenario.name.data(), static_cast<int>(scenario.description.size()),
                     scenario.description.data());
    }
    std::fprintf(out,
                 "\n"
                 "fault kinds: answer null empty error disconnected close hang\n"
                 "  (Connection.accept takes close or hang)\n"
                 "\n"
                 "standard input, one command per line, each answered by OK or ERR <reason>:\n"
                 "  fault Interface.method kind [text]\n"
                 "  reply <service id> <hex bytes or ->   (a canned classic answer)\n"
                 "  results Interface.method <hex message> (canned results struct)\n"
                 "  clear\n"
                 "  calls          (one 'CALL ...' line per recorded call, then OK)\n"
                 "  clear-calls\n"
                 "  push Interface.method <hex message or -> [session]\n"
                 "                 (a notification to the subscribers; 'PUSHED <n>', then OK)\n"
                 "  releases Interface [count]\n"
                 "                 ('RELEASES <n>' once count were released, then OK)\n");
}

[[noreturn]] void usage_error(const std::string& message)
{
    std::fprintf(stderr, "kavel_test_server: %s\n\n", message.c_str());
    print_usage(stderr);
    // Exit status 2 marks bad arguments, apart from 0 for --help and 1 for failures in main.
    std::exit(2);
}

Options parse_arguments(int argc, char** argv)
{
    // Options that override the scenario are collected here and applied after the loop. For
    // example, "--port 9000 --scenario X" still listens on 9000, although --scenario replaces the
    // whole Options.
    Options options;
    // Applied after the scenario, whatever the order of options.
    std::optional<std::string> host;
    std::optional<long> port;
    std::optional<CallLogLimit> call_log_limit;
    std::vector<Fault> faults;
    std::vector<std::string_view> words(argv + 1, argv + argc);
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string_view option = words[i];
        std::string_view value;
        bool has_value = false;
        // Only words starting with "--" are split at the first '='. "--port=8080" becomes option
        // "--port" with value "8080", while "-h=x" stays whole and is rejected as unknown.
        if (const auto equals = option.find('='); option.rfind("--", 0) == 0 &&
                                                  equals != std::string_view::npos) {
            value = option.substr(equals + 1);
            option = option.substr(0, equals);
            has_value = true;
        }
        if (option == "--help" || option == "-h") {
            print_usage(stdout);
            std::exit(0);
        }
        if (option != "--host" && option != "--port" && option != "--scenario" &&
            option != "--fault" && option != "--call-log-limit") {
            usage_error("unknown option '" + std::string(words[i]) + "'");
        }
        if (!has_value) {
            // A value-taking option given as the last word has nothing to consume.
            if (i + 1 == words.size()) {
                usage_error("option " + std::string(option) + " needs a value");
            }
            // Consumes the next word, so "--port 0" and "--port=0" give the same result.
            value = words[++i];
        }
        if (option == "--host") {
            host = std::string(value);
        } else if (option == "--port") {
            const std::string text(value);
            char* end = nullptr;
            errno = 0;
            const long number = std::strtol(text.c_str(), &end, 10);
            // Accepts only a whole decimal number from 0 through 65535. "80x" fails on *end, "" on
            // empty, "70000" on the upper bound and "-1" on the lower one.
            if (text.empty() || *end != '\0' || errno != 0 || number < 0 || number > 65535) {
                usage_error("bad port '" + text + "'");
            }
            port = number;
        } else if (option == "--scenario") {
            auto scenario = scenario_options(value);
            if (!scenario) {
                usage_error("unknown scenario '" + std::string(value) + "'");
            }
            // A later --scenario replaces everything an earlier one set.
            options = *scenario;
        } else if (option == "--call-log-limit") {
            try {
                call_log_limit = parse_call_log_limit(value);
            } catch (const std::exception& error) {
                usage_error(error.what());
            }
        } else {
            try {
                faults.push_back(parse_fault_option(value));
            } catch (const std::exception& error) {
                usage_error(error.what());
            }
        }
    }
    if (host) {
        options.host = *host;
    }
    if (port) {
        // The check in the loop keeps the value within uint16_t.
        options.port = static_cast<std::uint16_t>(*port);
    }
    // Assigned even when no --fault was given, so the command line's faults always replace the
    // scenario's.
    options.faults = std::move(faults);
    if (call_log_limit) {
        options.call_log_limit = *call_log_limit;
    }
    return options;
}

// Does not flush; serve_commands flushes once after all replies to a command.
void print_line(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
}

// Reads command lines until end of input or a signal; answers each.
void serve_commands(Control& control)
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        // Timeout -1 waits until either standard input or the signal pipe is readable.
        pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // A signal ends the loop even if input is also ready, and any unfinished partial line is
        // dropped.
        if (watched[1].revents != 0) {
            return;
        }
        if (watched[0].revents == 0) {
            continue;
        }
        // A return of 0 means end of input; like a non-EINTR error, it ends the loop and drops any
        // partial line still pending.
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t end;
        // One read can hold several commands or part of one. "clear\ncalls\nfa" runs clear and
        // calls and keeps "fa" for the next read.
        while ((end = pending.find('\n')) != std::string::npos) {
            for (const std::string& reply : run_command(control, pending.substr(0, end))) {
                print_line(reply);
            }
            // Standard output is usually a pipe and so fully buffered; flushing lets the test read
            // each reply before sending the next command.
            std::fflush(stdout);
            // Removes the command together with its newline.
            pending.erase(0, end + 1);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Arguments are parsed first, so a usage error exits before the pipe or server exist.
    const Options options = parse_arguments(argc, argv);

    // The pipe is created before the handlers are installed, so on_signal never writes to -1.
    if (::pipe(signal_pipe) != 0) {
        std::perror("kavel_test_server: pipe");
        return 1;
    }
    // Installs on_signal for SIGTERM and SIGINT, and ignores SIGPIPE so that writing to a closed
    // peer gives an error instead of ending the process.
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // The server thread inherits a mask without SIGTERM and SIGINT, so only this thread is
    // woken by them.
    sigset_t stop_signals;
    // This thread also keeps the signals blocked until the server exists. A SIGTERM arriving
    // meanwhile stays pending and is delivered at the unblock, which makes serve_commands return
    // at once.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Held in an optional so construction can fail inside the try while a successful server
    // outlives it.
    std::optional<TestServer> server;
    try {
        server.emplace(options);
    } catch (const std::exception& error) {
        // options.port is the requested port and may be 0.
        std::fprintf(stderr, "kavel_test_server: cannot listen on %s:%u: %s\n",
                     options.host.c_str(), options.port, error.what());
        return 1;
    }
    ::pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

    // The actual bound port, which differs from options.port when 0 asked for any free one.
    // Printing it is the readiness signal, so it is flushed at once.
    std::printf("PORT %u\n", static_cast<unsigned>(server->port()));
    std::fflush(stdout);

    // Blocks until end of input, a read error or a stop signal.
    serve_commands(server->control());
    server->stop();
    return 0;
}
