/*
 * Implements comparison for the taint results: the order and equality of the register slices that
 * key the register maps, equality of maps, diffs, states, changes and warning states, and the
 * split of a warning list by class. Memory maps are keyed by ranges, which have no ==, so their
 * keys are compared bound by bound through helpers. Marker lists compare as vectors, in order with
 * duplicates. The three warning functions share one loop that keeps what each decoder returns and
 * drops the empty results.
 */
#include "extracted/taint.hpp"

#include <algorithm>

namespace kavel::extracted {

namespace {

bool same_range(const Range<unsigned long long>& a, const Range<unsigned long long>& b) noexcept
{
    return a.begin == b.begin && a.end == b.end;
}

// Entry by entry in key order; range keys compare by their bounds (Range has no ==).
template <class V>
bool same_memory_map(const std::map<Range<unsigned long long>, V>& a,
                     const std::map<Range<unsigned long long>, V>& b) noexcept
{
    // The size check comes first because std::equal with three iterators walks b only as far as
    // a's length, so maps of sizes 2 and 3 would otherwise match on a prefix.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return same_range(x.first, y.first) && x.second == y.second;
           });
}

// The decoded warnings of one class, in order; `decode` returns an empty optional for
// codes of the other classes and throws for codes of its class that name nothing.
template <class T, class Decode>
std::vector<T> decoded(const TaintWarningState& state, Decode decode)
{
    std::vector<T> result;
    for (const taint::TaintWarning& warning : state.warnings) {
        // An empty optional means the code belongs to another class and is skipped; a decoder that
        // throws ends the whole call with no partial result.
        if (const std::optional<T> value = decode(warning)) {
            result.push_back(*value);
        }
    }
    return result;
}

}  // namespace

bool RegisterSlice::operator==(const RegisterSlice& other) const noexcept
{
    // Checking presence first lets the next line dereference other.slice only when slice is set
    // too.
    if (reg != other.reg || slice.has_value() != other.slice.has_value()) {
        return false;
    }
    return !slice || (slice->begin == other.slice->begin && slice->end == other.slice->end);
}

bool RegisterSlice::operator<(const RegisterSlice& other) const noexcept
{
    // Within one register, [0,2) < [0,4) by end, [0,4) < [1,2) by begin, and every slice < the
    // whole register.
    if (reg.id() != other.reg.id()) {
        return reg.id() < other.reg.id();
    }
    if (!slice) {
        return false;  // the whole register comes after its slices
    }
    if (!other.slice) {
        return true;
    }
    if (slice->begin != other.slice->begin) {
        return slice->begin < other.slice->begin;
    }
    return slice->end < other.slice->end;
}

bool operator==(const TaintMap& a, const TaintMap& b) noexcept
{
    // std::map == compares register keys with RegisterSlice::operator== and marker lists as
    // vectors.
    return a.tainted_registers == b.tainted_registers && same_memory_map(a.tainted_memories, b.tainted_memories);
}

bool operator!=(const TaintMap& a, const TaintMap& b) noexcept { return !(a == b); }

bool operator==(const TaintState& a, const TaintState& b) noexcept
{
    return a.state_id == b.state_id && a.taint_map == b.taint_map;
}

bool operator!=(const TaintState& a, const TaintState& b) noexcept { return !(a == b); }

bool operator==(const TaintDiff::Value& a, const TaintDiff::Value& b) noexcept
{
    return a.gained_markers == b.gained_markers && a.lost_markers == b.lost_markers;
}

bool operator!=(const TaintDiff::Value& a, const TaintDiff::Value& b) noexcept { return !(a == b); }

bool operator==(const TaintDiff& a, const TaintDiff& b) noexcept
{
    return a.tainted_register_changes == b.tainted_register_changes &&
           same_memory_map(a.tainted_memory_changes, b.tainted_memory_changes);
}

bool operator!=(const TaintDiff& a, const TaintDiff& b) noexcept { return !(a == b); }

bool operator==(const TaintChange& a, const TaintChange& b) noexcept
{
    return a.transition_id == b.transition_id && a.taint_diff == b.taint_diff;
}

bool operator!=(const TaintChange& a, const TaintChange& b) noexcept { return !(a == b); }

bool operator==(const TaintWarningState& a, const TaintWarningState& b) noexcept
{
    return same_range(a.range, b.range) && a.warnings == b.warnings;
}

bool operator!=(const TaintWarningState& a, const TaintWarningState& b) noexcept { return !(a == b); }

std::vector<taint::LiftingError> lifting_warnings(const TaintWarningState& state)
{
    // Only the decoder differs between the three functions; each keeps the codes its decoder
    // accepts.
    return decoded<taint::LiftingError>(state, [](const taint::TaintWarning& w) { return w.lifting_error(); });
}

std::vector<taint::AnalysisInformation::Forward> forward_tainting_warnings(const TaintWarningState& state)
{
    return decoded<taint::AnalysisInformation::Forward>(
        state, [](const taint::TaintWarning& w) { return w.forward_information(); });
}

std::vector<taint::AnalysisInformation::Backward> backward_tainting_warnings(const TaintWarningState& state)
{
    return decoded<taint::AnalysisInformation::Backward>(
        state, [](const taint::TaintWarning& w) { return w.backward_information(); });
}

}  // namespace kavel::extracted
