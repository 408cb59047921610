// bench_trace: what the stand-in's synthetic trace costs to build (at every server start) and to
// query (registers and memory at a context, accesses of an address).
//
//   bench_trace [--benchmark_...]
#include <benchmark/benchmark.h>

#include <cstdint>

#include "testserver/trace_data.hpp"

namespace {

using kavel::testserver::SyntheticTrace;

const SyntheticTrace& trace()
{
    static const SyntheticTrace built = kavel::testserver::synthetic_trace();
    return built;
}

// Contexts spread over the trace, none a checkpoint, so that each query replays its share.
std::uint64_t context_of(std::uint64_t i) { return (i * 7919 + 63) % trace().transition_count; }

void build(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(kavel::testserver::build_synthetic_trace());
    }
}
BENCHMARK(build)->Unit(benchmark::kMillisecond);

void registers_at_a_context(benchmark::State& state)
{
    std::uint64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(trace().state_at(context_of(i++)));
    }
}
BENCHMARK(registers_at_a_context)->Unit(benchmark::kMicrosecond);

// The counter, stored about 7800 times over the trace; and 64 KiB of the program's memory.
void memory_at_a_context(benchmark::State& state)
{
    const std::uint64_t size = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(trace().read_linear(size == 8 ? trace().counter : 0x400000, size, context_of(i++)));
    }
}
BENCHMARK(memory_at_a_context)->Arg(8)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond);

void accesses_of_the_counter(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(trace().access_rows_at(trace().counter, trace().counter + 8, false));
    }
}
BENCHMARK(accesses_of_the_counter)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
