// bench_classic: what the library's classic call costs over a hand-written Cap'n Proto call.
//
// Two modes:
//
//   bench_classic [--benchmark_...]
//       Google Benchmark runs against an in-process stand-in server (its own thread, loopback):
//       a raw NetworkService.call and CapnpClient::call_service, for a small reply (the
//       transition count, 8 bytes) and a 64 KiB one (a virtual memory read). Prints the ratio
//       call_service / raw for each afterwards. Then the classic reader and writer alone, on
//       bytes in memory (no server involved in the timing): `reader/...` reads a reply the
//       server sent into records, `writer/...` writes records; both report records per second.
//
//   bench_classic --latency NAME [--via raw|service|typed] [--host H] [--port P] [--requests N]
//       Sends the named request N times (default 1000, after 10 unmeasured) and prints one line
//       of per-request latency:
//           latency NAME via=VIA requests=N reply_bytes=B min_us=.. median_us=.. p90_us=.. mean_us=..
//       `raw` times the hand-written call, `service` call_service, `typed` the typed call that
//       also reads the reply into records. Without --port it starts its own stand-in server.
//       Meant to be run by other benchmarks (the Python one) against the same server, so that
//       their figures can be set against the raw floor. `--list` prints the names.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capnp/client/src/classic.hpp"
#include "raw_classic.hpp"
#include "testserver/server.hpp"

namespace {

using kavel::network::CapnpClient;
namespace id = kavel::network::classic_id;
namespace ex = kavel::extracted;

// A request of the latency mode: its payload for the raw and service paths, and the same
// request as a typed call.
struct NamedRequest {
    const char* name;
    const char* description;
    std::uint16_t service_id;
    std::string payload;
    std::function<void(const CapnpClient&)> typed;
};

template <std::uint16_t Id, class... Args>
NamedRequest request(const char* name, const char* description, Args... args)
{
    return {name, description, Id, kavel::network::serialize_request<Id>(args...), [=](const CapnpClient& client) {
                if constexpr (std::is_void_v<kavel::network::classic_reply_t<Id>>) {
                    client.call<Id>(args...);
                } else {
                    auto reply = client.call<Id>(args...);
                    benchmark::DoNotOptimize(reply);
                }
            }};
}

// Context 1000 of the synthetic trace; its program's data lies at linear 0x400000.
const std::vector<NamedRequest>& named_requests()
{
    static const std::vector<NamedRequest> requests = {
        request<id::run_get_transition_count>("transition_count", "run_get_transition_count, 8-byte reply"),
        request<id::replay_read_cpu_context>("cpu_context", "replay_read_cpu_context of context 1000",
                                             std::uint64_t{1000}),
        request<id::replay_read_virtual_buffer>("memory_16", "replay_read_virtual_buffer, 16 bytes",
                                                std::uint64_t{1000}, ex::VirtualAddress(0x400000), std::uint64_t{16}),
        request<id::replay_read_virtual_buffer>("memory_64k", "replay_read_virtual_buffer, 64 KiB",
                                                std::uint64_t{1000}, ex::VirtualAddress(0x400000),
                                                std::uint64_t{64 * 1024}),
        request<id::replay_read_physical_buffer>("memory_16m", "replay_read_physical_buffer, 16 MiB",
                                                 std::uint64_t{1000}, ex::PhysicalAddress(0x100000),
                                                 std::uint64_t{16 * 1024 * 1024}),
        request<id::run_get_instructions_range>("instructions_10k",
                                                "run_get_instructions_range, 2260 sequences (10,005 transitions)",
                                                std::string(ex::main_run_name), std::uint64_t{0}, std::uint64_t{2260}),
        request<id::run_get_sequence_range>("sequences_1000", "run_get_sequence_range, 1000 sequences",
                                            ex::execution_range(0, 1000)),
    };
    return requests;
}

const NamedRequest* find_request(const std::string& name)
{
    for (const NamedRequest& named : named_requests()) {
        if (name == named.name) {
            return &named;
        }
    }
    return nullptr;
}

// --- latency mode -----------------------------------------------------------------------------

struct LatencyOptions {
    std::string name;
    std::string via = "raw";
    std::string host = "127.0.0.1";
    std::optional<std::uint16_t> port;
    std::size_t requests = 1000;
};

[[noreturn]] void usage(const std::string& problem)
{
    std::fprintf(stderr,
                 "bench_classic: %s\n"
                 "usage: bench_classic [--benchmark_...]\n"
                 "       bench_classic --latency NAME [--via raw|service|typed] [--host H] [--port P]"
                 " [--requests N]\n"
                 "       bench_classic --list\n",
                 problem.c_str());
    std::exit(2);
}

unsigned long parse_number(const std::string& text, unsigned long largest)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value > largest) {
        usage("bad number '" + text + "'");
    }
    return value;
}

LatencyOptions parse_latency(int argc, char** argv)
{
    LatencyOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 == argc) {
            usage("option " + option + " needs a value");
        }
        const std::string value = argv[++i];
        if (option == "--latency") {
            options.name = value;
        } else if (option == "--via") {
            options.via = value;
        } else if (option == "--host") {
            options.host = value;
        } else if (option == "--port") {
            options.port = static_cast<std::uint16_t>(parse_number(value, 65535));
        } else if (option == "--requests") {
            options.requests = parse_number(value, 100000000);
        } else {
            usage("unknown option '" + option + "'");
        }
    }
    if (find_request(options.name) == nullptr) {
        usage("unknown request '" + options.name + "' (see --list)");
    }
    if (options.via != "raw" && options.via != "service" && options.via != "typed") {
        usage("unknown path '" + options.via + "'");
    }
    return options;
}

int run_latency(const LatencyOptions& options)
{
    std::unique_ptr<kavel::testserver::TestServer> server;
    std::uint16_t port = 0;
    if (options.port) {
        port = *options.port;
    } else {
        server = std::make_unique<kavel::testserver::TestServer>();
        port = server->port();
    }
    const NamedRequest& named = *find_request(options.name);

    std::function<std::size_t()> send;
    std::optional<kavel::bench::RawClassicClient> raw;
    CapnpClient client;
    if (options.via == "raw") {
        raw.emplace(options.host, port);
        send = [&] { return raw->call(named.service_id, named.payload); };
    } else {
        client.connect(options.host.c_str(), port);
        if (options.via == "service") {
            send = [&] { return client.call_service(named.service_id, named.payload).size(); };
        } else {
            send = [&] {
                named.typed(client);
                return std::size_t{0};
            };
        }
    }
    std::size_t reply_bytes = 0;
    for (int i = 0; i < 10; ++i) {
        reply_bytes = send();
    }
    if (options.via == "typed") {
        reply_bytes = client.call_service(named.service_id, named.payload).size();
    }
    std::vector<double> micros;
    micros.reserve(options.requests);
    for (std::size_t i = 0; i < options.requests; ++i) {
        const auto start = std::chrono::steady_clock::now();
        send();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double fraction) {
        return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(fraction * (micros.size() - 1))];
    };
    const double mean = micros.empty() ? 0.0 : std::accumulate(micros.begin(), micros.end(), 0.0) / micros.size();
    std::printf("latency %s via=%s requests=%zu reply_bytes=%zu min_us=%.2f median_us=%.2f p90_us=%.2f mean_us=%.2f\n",
                named.name, options.via.c_str(), options.requests, reply_bytes, at(0.0), at(0.5), at(0.9), mean);
    return 0;
}

// --- Google Benchmark mode --------------------------------------------------------------------

// The server and both clients, made once on the main thread (where Google Benchmark runs
// single-threaded benchmarks; the connections belong to the thread that opened them).
struct Fixture {
    kavel::testserver::TestServer server;
    kavel::bench::RawClassicClient raw{"127.0.0.1", server.port()};
    CapnpClient client;

    Fixture() { client.connect("127.0.0.1", server.port()); }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

// Keeps the mean real time per iteration of each benchmark, for the ratios.
class Collecting : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> times;
};

// The reply of a named request, fetched once from the fixture's server.
const std::string& reply_of(const char* name)
{
    static std::map<std::string, std::string> replies;
    auto found = replies.find(name);
    if (found == replies.end()) {
        const NamedRequest& named = *find_request(name);
        found = replies.emplace(name, fixture().client.call_service(named.service_id, named.payload)).first;
    }
    return found->second;
}

// Reads a reply into its records as the typed call does (in place over the bytes), counting
// `records` of them per reply.
template <class Reply>
void time_reader(benchmark::State& state, const char* name, std::size_t (*records)(const Reply&))
{
    const std::string& bytes = reply_of(name);
    std::size_t count = 0;
    for (auto _ : state) {
        kavel::util::deserializer_view from(bytes);
        Reply reply{};
        kavel::util::deserialize(from, reply);
        count = records(reply);
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

std::size_t instruction_count(const std::vector<ex::sequence_instructions>& sequences)
{
    std::size_t count = 0;
    for (const ex::sequence_instructions& sequence : sequences) {
        count += sequence.instructions.size();
    }
    return count;
}

std::size_t sequence_count(const std::vector<ex::sequence_in_run>& sequences) { return sequences.size(); }

// Writes the sequences the server sent back into the classic format, as a request payload is
// written (the server writes its replies with the same writer).
void time_writer(benchmark::State& state)
{
    const auto sequences =
        kavel::network::deserialize_reply<id::run_get_sequence_range>(reply_of("sequences_1000"));
    std::size_t bytes = 0;
    for (auto _ : state) {
        kavel::util::serializer_string to;
        kavel::util::serialize(to, sequences);
        bytes = to.payload().size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sequences.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

double lowest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

void register_benchmarks()
{
    // With --benchmark_repetitions, the lowest repetition as well: the figure least disturbed by
    // other work on the machine.
    benchmark::RegisterBenchmark("reader/instructions_10k", [](benchmark::State& state) {
        time_reader<std::vector<ex::sequence_instructions>>(state, "instructions_10k", &instruction_count);
    })->ComputeStatistics("min", &lowest);
    benchmark::RegisterBenchmark("reader/sequences_1000", [](benchmark::State& state) {
        time_reader<std::vector<ex::sequence_in_run>>(state, "sequences_1000", &sequence_count);
    })->ComputeStatistics("min", &lowest);
    benchmark::RegisterBenchmark("writer/sequences_1000", &time_writer)->ComputeStatistics("min", &lowest);

    for (const char* name : {"transition_count", "memory_64k"}) {
        const NamedRequest& named = *find_request(name);
        benchmark::RegisterBenchmark((std::string("raw/") + name).c_str(), [&named](benchmark::State& state) {
            auto& raw = fixture().raw;
            for (auto _ : state) {
                benchmark::DoNotOptimize(raw.call(named.service_id, named.payload));
            }
        });
        benchmark::RegisterBenchmark((std::string("call_service/") + name).c_str(),
                                     [&named](benchmark::State& state) {
                                         const CapnpClient& client = fixture().client;
                                         for (auto _ : state) {
                                             benchmark::DoNotOptimize(
                                                 client.call_service(named.service_id, named.payload));
                                         }
                                     });
    }
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--list") {
            for (const NamedRequest& named : named_requests()) {
                std::printf("%-18s %s\n", named.name, named.description);
            }
            return 0;
        }
        if (option == "--latency") {
            try {
                return run_latency(parse_latency(argc, argv));
            } catch (const std::exception& error) {
                std::fprintf(stderr, "bench_classic: %s\n", error.what());
                return 1;
            }
        }
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    register_benchmarks();
    Collecting reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* name : {"transition_count", "memory_64k"}) {
        const auto raw = reporter.times.find(std::string("raw/") + name);
        const auto service = reporter.times.find(std::string("call_service/") + name);
        if (raw != reporter.times.end() && service != reporter.times.end() && raw->second > 0) {
            std::printf("call_service / raw, %-18s %.3f\n", name, service->second / raw->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
