// Taint analyses of the stand-in server follow the data flow of the synthetic trace: the loop's
// counter (physical 0x103000) is loaded into rax at #0, incremented at #1 (rflags), stored at #2
// and copied into rdi at #3; #4 calls compute, which pushes rbp (#5) and calls fill (#7).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testserver/taint_analysis.hpp"

namespace kavel::testserver {
namespace {

using namespace kavel::extracted;
using Status = TaintProgress::Status;

// Register ids for arch::Register. The queries below show eax reported as rax, and a slice of eax
// printed as a slice of rax.
constexpr std::uint64_t rax = 0;
constexpr std::uint64_t eax = 9;
constexpr std::uint64_t rdi = 5;
// The counter's eight bytes as a half-open physical range, which show prints as 0x103000-0x103008.
const Range<unsigned long long> counter(0x103000, 0x103008);

const SyntheticTrace& trace()
{
    // A function-local static, so the synthetic trace is built on first use and shared by every
    // test.
    static const SyntheticTrace recorded = synthetic_trace();
    return recorded;
}

// The optional pair is (begin, end) as given, narrowed to unsigned char with no checks, so
// reversed or too-wide slices reach TaintAnalysis, which RefusedBuilders relies on.
RegisterSlice reg(std::uint64_t id, std::optional<std::pair<unsigned, unsigned>> slice = std::nullopt)
{
    RegisterSlice made{arch::Register(id), std::nullopt};
    if (slice) {
        made.slice = Range<unsigned char>(static_cast<unsigned char>(slice->first),
                                          static_cast<unsigned char>(slice->second));
    }
    return made;
}

// A builder over the given transitions with no tainted data; each test adds its markers
// afterwards.
TaintBuilder builder(std::uint64_t begin, std::uint64_t end, PropagationDirection direction)
{
    TaintBuilder made;
    made.tainted_range = {begin, end};
    made.propagation_direction = direction;
    return made;
}

// Compact text forms, to compare whole results at once.
std::string show(const RegisterSlice& slice)
{
    // For example "rax" for a whole register, or "rax[1:2]" for a slice.
    std::string text = arch::register_name(slice.reg);
    if (slice.slice) {
        text += "[" + std::to_string(slice.slice->begin) + ":" + std::to_string(slice.slice->end) + "]";
    }
    return text;
}

std::string show(const Range<unsigned long long>& range)
{
    std::ostringstream text;
    text << std::hex << "0x" << range.begin << "-0x" << range.end;
    return text.str();
}

// Markers are joined by commas, and an empty list gives an empty string, so a change printed as
// "+-1" gained nothing and lost marker 1.
std::string show(const std::vector<std::uint64_t>& markers)
{
    std::string text;
    for (const std::uint64_t marker : markers) {
        text += (text.empty() ? "" : ",") + std::to_string(marker);
    }
    return text;
}

// Prints "id:" followed by the register entries and then the memory entries, each in the map's own
// order. A state with no taint prints as just "0:".
std::string show(const TaintState& state)
{
    std::string text = std::to_string(state.state_id) + ":";
    for (const auto& [slice, markers] : state.taint_map.tainted_registers) {
        text += " " + show(slice) + "=" + show(markers);
    }
    for (const auto& [range, markers] : state.taint_map.tainted_memories) {
        text += " " + show(range) + "=" + show(markers);
    }
    return text;
}

// Prints the transition id, then each changed slice or range as "+gained-lost".
std::string show(const TaintChange& change)
{
    std::string text = std::to_string(change.transition_id) + ":";
    const auto value = [](const TaintDiff::Value& v) {
        return "+" + show(v.gained_markers) + "-" + show(v.lost_markers);
    };
    for (const auto& [slice, diff] : change.taint_diff.tainted_register_changes) {
        text += " " + show(slice) + value(diff);
    }
    for (const auto& [range, diff] : change.taint_diff.tainted_memory_changes) {
        text += " " + show(range) + value(diff);
    }
    return text;
}

// Maps show over a result list, so a whole list can be compared at once and a failed EXPECT_EQ
// prints readable strings.
template <class T>
std::vector<std::string> shown(const std::vector<T>& results)
{
    std::vector<std::string> texts;
    for (const T& result : results) {
        texts.push_back(show(result));
    }
    return texts;
}

TEST(TaintAnalysis, ForwardMarkersFollowTheData)
{
    // Markers are numbered in the order marker_names gives: counter is 0 and low is 1, as the
    // expected strings show.
    TaintBuilder made = builder(0, 8, PropagationDirection::forward);
    made.tainted_data["counter"].tainted_memories = {counter};
    made.tainted_data["low"].tainted_registers = {reg(eax, {{1, 2}})};  // bytes 1 to 2 of rax
    const TaintAnalysis analysis(trace(), made);
    EXPECT_EQ(analysis.marker_names(), (std::vector<std::string>{"counter", "low"}));

    TaintQuery query;
    query.take_n = 3;
    // State 0 holds the tainted data as given. From state 1 the load has replaced rax's slice with
    // the counter's marker 0, and from state 2 the increment also taints rflags.
    EXPECT_EQ(shown(analysis.states(trace(), query)),
              (std::vector<std::string>{"0: rax[1:2]=1 0x103000-0x103008=0", "1: rax=0 0x103000-0x103008=0",
                                        "2: rax=0 rflags=0 0x103000-0x103008=0"}));
    // The load overwrites rax and its slice; the call's pushed return address is not tainted.
    EXPECT_EQ(shown(analysis.changes(trace(), TaintQuery{})),
              (std::vector<std::string>{"0: rax[1:2]+-1 rax+0-", "1: rflags+0-", "3: rdi+0-"}));
}

TEST(TaintAnalysis, BackwardMarkersGoToTheSources)
{
    // Backward over contexts 0 to 4: rdi is tainted at the end, and markers go back to where its
    // value came from.
    TaintBuilder made = builder(0, 4, PropagationDirection::backward);
    made.tainted_data["argument"].tainted_registers = {reg(rdi)};
    const TaintAnalysis analysis(trace(), made);
    // In the taint order: from the end of the range back to its start.
    EXPECT_EQ(shown(analysis.states(trace(), TaintQuery{})),
              (std::vector<std::string>{"4: rdi=0", "3: rax=0", "2: rax=0", "1: rax=0", "0: 0x103000-0x103008=0"}));
    // The forward order lists changes by ascending transition. Going backward, rax loses marker 0
    // at #0 while the counter gains it, since the load there was rax's source.
    TaintQuery ascending;
    ascending.order = TaintResultOrder::forward;
    EXPECT_EQ(shown(analysis.changes(trace(), ascending)),
              (std::vector<std::string>{"0: rax+-0 0x103000-0x103008+0-", "3: rax+0- rdi+-0"}));
}

TEST(TaintAnalysis, QueriesSelectAndOrder)
{
    TaintBuilder made = builder(0, 300, PropagationDirection::forward);
    made.tainted_data["a"].tainted_memories = {counter};
    made.tainted_data["b"].tainted_registers = {reg(rdi)};
    const TaintAnalysis analysis(trace(), made);
    const auto ids = [&](const TaintQuery& query) {
        std::vector<std::uint64_t> found;
        for (const TaintState& state : analysis.states(trace(), query)) {
            found.push_back(state.state_id);
        }
        return found;
    };
    TaintQuery query;
    // With take_n unset, a query returns a page of 100 results.
    EXPECT_EQ(ids(query).size(), 100u);  // without take_n
    query.take_n = 0;
    // take_n 0 means no limit; the builder's range 0 to 300 gives 301 states, because both ends
    // are contexts.
    EXPECT_EQ(ids(query).size(), 301u);  // every context of the range, both ends
    query.range = Range<unsigned long long>(10, 20);
    // resume_at starts the page at context 12 inside the query range.
    query.resume_at = 12;
    query.take_n = 3;
    EXPECT_EQ(ids(query), (std::vector<std::uint64_t>{12, 13, 14}));
    // In reverse order the page runs downward from resume_at: 15, 14, 13.
    query.order = TaintResultOrder::reverse_taint_order;
    query.resume_at = 15;
    EXPECT_EQ(ids(query), (std::vector<std::uint64_t>{15, 14, 13}));
    query.resume_at.reset();
    // Without resume_at, a reverse query starts at 19, the last context below the query range's
    // end of 20.
    EXPECT_EQ(ids(query), (std::vector<std::uint64_t>{19, 18, 17}));

    // Markers and tainted data keep their part of each result.
    TaintQuery only_b;
    only_b.take_n = 1;
    // Only marker 1 (b) is kept, so state 0 shows rdi and not the counter.
    only_b.markers = std::vector<std::uint64_t>{1};
    EXPECT_EQ(shown(analysis.states(trace(), only_b)), (std::vector<std::string>{"0: rdi=1"}));
    TaintQuery only_memory;
    only_memory.take_n = 1;
    // A filter on 0x103004-0x103005 matches the tainted entry it overlaps, and the whole
    // 0x103000-0x103008 entry is reported.
    only_memory.tainted_date = TaintedData{{}, {{0x103004, 0x103005}}};
    EXPECT_EQ(shown(analysis.states(trace(), only_memory)), (std::vector<std::string>{"0: 0x103000-0x103008=0"}));
    only_memory.tainted_date = TaintedData{{reg(eax)}, {}};  // rax, by its alias
    only_memory.take_n = 2;
    // rax holds no taint at state 0, so that state prints empty; by state 1 the load has tainted
    // rax with marker 0.
    EXPECT_EQ(shown(analysis.states(trace(), only_memory)), (std::vector<std::string>{"0:", "1: rax=0"}));
    only_b.take_n = 0;
    for (const TaintChange& change : analysis.changes(trace(), only_b)) {
        for (const auto& [slice, value] : change.taint_diff.tainted_register_changes) {
            // Joining gained and lost gives "1" only if exactly one of them is {1} and the other
            // is empty, so every register change under this filter involves marker 1 alone.
            EXPECT_EQ(show(value.gained_markers) + show(value.lost_markers), "1") << show(change);
        }
    }
}

TEST(TaintAnalysis, WarningsProgressAndCancel)
{
    TaintAnalysis analysis(trace(), builder(10, 20, PropagationDirection::backward));
    const std::vector<TaintWarningState> warnings = analysis.warnings(trace(), TaintQuery{});
    // The ranges print in hex, so 0xd-0xe is transition 13 and 0xb-0xc is transition 11.
    ASSERT_EQ(warnings.size(), 3u);  // backward taint order: the latest first
    EXPECT_EQ(show(warnings[0].range) + " " + std::to_string(warnings[0].warnings.at(0).code()), "0xd-0xe 7");  // iretq
    EXPECT_EQ(show(warnings[1].range) + " " + std::to_string(warnings[1].warnings.at(0).code()), "0xb-0xc 8");  // fault
    EXPECT_EQ(warnings[2].range.begin, 10u);
    // The entry at the range's start, 10, holds as many warnings as the trace lists codes.
    EXPECT_EQ(warnings[2].warnings.size(), trace().taint_warning_codes.size());

    // Backward, from the end of the range down, a quarter of it per query.
    std::vector<std::pair<Status, std::uint64_t>> seen;
    // Each progress() call advances the analysis by one step, so five calls show five stages.
    for (int i = 0; i < 5; ++i) {
        const TaintProgress progress = analysis.progress();
        seen.emplace_back(progress.status, progress.last_known_state);
    }
    // Backward from 20 in steps of 3, a quarter of the 10 contexts rounded up: 17, 14, 11. The
    // next step stops at the range's start, 10, finished, and a further call stays there.
    EXPECT_EQ(seen, (std::vector<std::pair<Status, std::uint64_t>>{
                        {Status::running, 17}, {Status::running, 14}, {Status::running, 11},
                        {Status::finished, 10}, {Status::finished, 10}}));
    // Cancelling after the analysis has finished leaves the status finished.
    analysis.cancel();
    EXPECT_EQ(analysis.progress().status, Status::finished);

    TaintAnalysis canceled(trace(), builder(10, 20, PropagationDirection::forward));
    // The one progress() call so far has run forward from 10 to 13.
    EXPECT_EQ(canceled.progress().last_known_state, 13u);
    canceled.cancel();
    EXPECT_EQ(canceled.progress().status, Status::canceled);
    // After cancel, further progress() calls neither advance last_known_state nor change the
    // status.
    EXPECT_EQ(canceled.progress().last_known_state, 13u);
    // An empty range, 5 to 5, is finished at the first query.
    EXPECT_EQ(TaintAnalysis(trace(), builder(5, 5, PropagationDirection::forward)).progress().status,
              Status::finished);
}

TEST(TaintAnalysis, RefusedBuilders)
{
    struct Case {
        const char* what;
        TaintBuilder builder;
        std::string message;
    };
    TaintBuilder reversed_slice = builder(0, 1, PropagationDirection::forward);
    reversed_slice.tainted_data["m"].tainted_registers = {reg(rax, {{3, 1}})};
    TaintBuilder wide_slice = builder(0, 1, PropagationDirection::forward);
    wide_slice.tainted_data["m"].tainted_registers = {reg(eax, {{0, 4}})};
    TaintBuilder reversed_memory = builder(0, 1, PropagationDirection::forward);
    reversed_memory.tainted_data["m"].tainted_memories = {{0x2000, 0x1000}};
    // Each message names what was refused; the error direction prints as 2, and memory addresses
    // print in decimal (0x2000 is 8192).
    const Case cases[] = {
        {"no direction", builder(0, 1, PropagationDirection::error),
         "Taint direction 2 is neither forward nor backward"},
        {"range past the trace", builder(0, 100001, PropagationDirection::forward),
         "Taint range [0, 100001) is not in the trace"},
        {"range backwards", builder(5, 4, PropagationDirection::forward), "Taint range [5, 4) is not in the trace"},
        {"slice backwards", reversed_slice, "Slice [3, 1] is not within register rax"},
        {"slice past the register", wide_slice, "Slice [0, 4] is not within register eax"},
        {"memory backwards", reversed_memory, "Memory range [8192, 4096) of marker 'm' ends before it begins"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // A builder that constructs without throwing fails the case. An exception other than
            // std::runtime_error is not caught here and fails the whole test.
            TaintAnalysis analysis(trace(), c.builder);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace kavel::testserver
