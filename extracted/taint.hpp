// Taint analyses run on the server. The client describes what to run (TaintBuilder) and
// what to ask of the results (TaintQuery), and reads the answers: taint maps at states
// (TaintState), their changes at transitions (TaintChange), the warnings met on the way
// (TaintWarningState) and the progress (TaintProgress).
//
// Markers are named in a builder and numbered (by the server) in queries and results.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "arch/register.hpp"
#include "extracted/address.hpp"
#include "taint/warning.hpp"
#include "util/deserializer.hpp"
#include "util/serializer.hpp"

namespace kavel::extracted {

// Order of the memory maps of the taint results: by begin, then by end (both unsigned).
inline bool operator<(const Range<unsigned long long>& a, const Range<unsigned long long>& b) noexcept
{
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
}

enum class PropagationDirection : std::uint8_t {
    forward = 0,
    backward = 1,
    error = 2,  // never set
};

enum class ResultGranularity : std::uint8_t {
    instruction = 0,
    block = 1,
    range = 2,
};

enum class TaintResultOrder : std::uint8_t {
    taint_order = 0,
    reverse_taint_order = 1,
    forward = 2,
    backward = 3,
};

// A register, or a range of its bytes. Also the key of the register maps of the results.
struct RegisterSlice {
    arch::Register reg{};  // ids are checked when read from the server, never when written
    // Byte positions within the register; whether `end` is included is the server's
    // business. Absent: the whole register.
    std::optional<Range<unsigned char>> slice;

    // Same register, and both whole or both slices with the same bounds.
    bool operator==(const RegisterSlice& other) const noexcept;
    bool operator!=(const RegisterSlice& other) const noexcept { return !(*this == other); }
    // By register id; within one register the slices by (begin, end), then the whole
    // register last.
    bool operator<(const RegisterSlice& other) const noexcept;
};

// Register slices and physical memory ranges.
struct TaintedData {
    std::vector<RegisterSlice> tainted_registers;  // as given, duplicates included
    std::vector<Range<unsigned long long>> tainted_memories;
};

// The analysis to start.
struct TaintBuilder {
    Range<unsigned long long> tainted_range;  // transition ids
    PropagationDirection propagation_direction = PropagationDirection::error;
    std::map<std::string, TaintedData> tainted_data;  // by marker name
    ResultGranularity result_granularity = ResultGranularity::instruction;
};

// Constraints of a query of the results. Every value is sent as the script set it.
struct TaintQuery {
    enum class Type : std::uint8_t {
        state = 0,
        change = 1,
        warning = 2,
        slice = 3,
    };

    Type type = Type::state;
    std::optional<Range<unsigned long long>> range;  // state or transition ids
    std::optional<std::uint64_t> resume_at;
    std::optional<std::uint64_t> take_n;
    std::optional<std::vector<std::uint64_t>> markers;
    std::optional<TaintedData> tainted_date;  // sic: the name scripts use
    TaintResultOrder order = TaintResultOrder::taint_order;
};

// Marker numbers, in the order received, duplicates included.
using MarkerList = std::vector<std::uint64_t>;

// Which markers taint which data.
struct TaintMap {
    std::map<RegisterSlice, MarkerList> tainted_registers;
    std::map<Range<unsigned long long>, MarkerList> tainted_memories;  // physical
};

// The taint map at one state.
struct TaintState {
    std::uint64_t state_id = 0;
    TaintMap taint_map;
};

// The markers that data gained and lost at one transition.
struct TaintDiff {
    struct Value {
        MarkerList gained_markers;
        MarkerList lost_markers;
    };

    std::map<RegisterSlice, Value> tainted_register_changes;
    std::map<Range<unsigned long long>, Value> tainted_memory_changes;
};

struct TaintChange {
    std::uint64_t transition_id = 0;
    TaintDiff taint_diff;
};

// Maps are equal when their entries are, pairwise in key order; marker lists when they
// hold the same numbers in the same order.
bool operator==(const TaintMap& a, const TaintMap& b) noexcept;
bool operator!=(const TaintMap& a, const TaintMap& b) noexcept;
bool operator==(const TaintState& a, const TaintState& b) noexcept;
bool operator!=(const TaintState& a, const TaintState& b) noexcept;
bool operator==(const TaintDiff::Value& a, const TaintDiff::Value& b) noexcept;
bool operator!=(const TaintDiff::Value& a, const TaintDiff::Value& b) noexcept;
bool operator==(const TaintDiff& a, const TaintDiff& b) noexcept;
bool operator!=(const TaintDiff& a, const TaintDiff& b) noexcept;
bool operator==(const TaintChange& a, const TaintChange& b) noexcept;
bool operator!=(const TaintChange& a, const TaintChange& b) noexcept;

// The warnings met in a range of transitions.
struct TaintWarningState {
    Range<unsigned long long> range;
    std::vector<taint::TaintWarning> warnings;  // in the order received
};

// Same range bounds and the same codes in the same order.
bool operator==(const TaintWarningState& a, const TaintWarningState& b) noexcept;
bool operator!=(const TaintWarningState& a, const TaintWarningState& b) noexcept;

// The warnings of `state` of one class, decoded, in order; other classes are skipped. A
// code of the class that names no enumerator throws the decoder's std::runtime_error.
std::vector<taint::LiftingError> lifting_warnings(const TaintWarningState& state);
std::vector<taint::AnalysisInformation::Forward> forward_tainting_warnings(const TaintWarningState& state);
std::vector<taint::AnalysisInformation::Backward> backward_tainting_warnings(const TaintWarningState& state);

using taint::warning_message;

struct TaintProgress {
    // A status the server sends outside this list is kept as it is.
    enum class Status : std::uint8_t {
        not_started = 0,
        running = 1,
        canceled = 2,
        finished = 3,
    };

    Status status = Status::not_started;
    std::uint64_t last_known_state = 0;  // the last state handled
};

}  // namespace kavel::extracted

namespace kavel::util {

// --- written by the client --------------------------------------------------------------

// register id (8 bytes), slice flag, then begin and end (1 byte each) when present
template <class S>
void serialize(S& to, const extracted::RegisterSlice& value)
{
    if (to.enter_record(value)) {
        return;
    }
    serialize(to, value.reg.id());
    serialize(to, value.slice);
}

// the register slices (count, then each), the memory ranges (count, then each)
template <class S>
void serialize(S& to, const extracted::TaintedData& value)
{
    if (to.enter_record(value)) {
        return;
    }
    serialize(to, value.tainted_registers);
    serialize(to, value.tainted_memories);
}

// range, direction (1 byte), the markers (count, then name and tainted data in name
// order), granularity (1 byte)
template <class S>
void serialize(S& to, const extracted::TaintBuilder& value)
{
    if (to.enter_record(value)) {
        return;
    }
    serialize(to, value.tainted_range);
    serialize(to, value.propagation_direction);
    serialize(to, value.tainted_data);
    serialize(to, value.result_granularity);
}

// type (1 byte), the five optionals (flag byte, then the value when present), order
// (1 byte): seven bytes when nothing optional is set
template <class S>
void serialize(S& to, const extracted::TaintQuery& value)
{
    if (to.enter_record(value)) {
        return;
    }
    serialize(to, value.type);
    serialize(to, value.range);
    serialize(to, value.resume_at);
    serialize(to, value.take_n);
    serialize(to, value.markers);
    serialize(to, value.tainted_date);
    serialize(to, value.order);
}

// --- read from the server ---------------------------------------------------------------

// As written; any non-zero flag means a slice follows. An id outside the register table
// throws std::out_of_range once all the bytes of the slice have been read.
template <class D>
void deserialize(D& from, extracted::RegisterSlice& value)
{
    from.template register_type<extracted::RegisterSlice>();
    std::uint64_t id = 0;
    deserialize(from, id);
    deserialize(from, value.slice);
    value.reg = arch::Register(arch::check_register_id(id));
}

// The four maps of the results: the map is emptied, then filled entry by entry (entries in
// ascending key order cost constant time each); of two entries with one key the first stays.
template <class D>
void deserialize(D& from, std::map<extracted::RegisterSlice, extracted::MarkerList>& map)
{
    map.clear();
    deserialize<D, extracted::RegisterSlice, extracted::MarkerList>(from, map);
}

template <class D>
void deserialize(D& from, std::map<extracted::Range<unsigned long long>, extracted::MarkerList>& map)
{
    map.clear();
    deserialize<D, extracted::Range<unsigned long long>, extracted::MarkerList>(from, map);
}

template <class D>
void deserialize(D& from, std::map<extracted::RegisterSlice, extracted::TaintDiff::Value>& map)
{
    map.clear();
    deserialize<D, extracted::RegisterSlice, extracted::TaintDiff::Value>(from, map);
}

template <class D>
void deserialize(D& from, std::map<extracted::Range<unsigned long long>, extracted::TaintDiff::Value>& map)
{
    map.clear();
    deserialize<D, extracted::Range<unsigned long long>, extracted::TaintDiff::Value>(from, map);
}

// register map, then memory map
template <class D>
void deserialize(D& from, extracted::TaintMap& value)
{
    from.template register_type<extracted::TaintMap>();
    deserialize(from, value.tainted_registers);
    deserialize(from, value.tainted_memories);
}

// state id (8 bytes), then the map
template <class D>
void deserialize(D& from, extracted::TaintState& value)
{
    from.template register_type<extracted::TaintState>();
    deserialize(from, value.state_id);
    deserialize(from, value.taint_map);
}

// gained markers, then lost markers (count, then 8 bytes each); both lists are replaced
template <class D>
void deserialize(D& from, extracted::TaintDiff::Value& value)
{
    from.template register_type<extracted::TaintDiff::Value>();
    value.gained_markers.clear();
    deserialize(from, value.gained_markers);
    value.lost_markers.clear();
    deserialize(from, value.lost_markers);
}

template <class D>
void deserialize(D& from, extracted::TaintDiff& value)
{
    from.template register_type<extracted::TaintDiff>();
    deserialize(from, value.tainted_register_changes);
    deserialize(from, value.tainted_memory_changes);
}

// transition id (8 bytes), then the diff
template <class D>
void deserialize(D& from, extracted::TaintChange& value)
{
    from.template register_type<extracted::TaintChange>();
    deserialize(from, value.transition_id);
    deserialize(from, value.taint_diff);
}

// the 16-bit code
template <class D>
void deserialize(D& from, taint::TaintWarning& value)
{
    from.template register_type<taint::TaintWarning>();
    std::uint16_t code = 0;
    deserialize(from, code);
    value = taint::TaintWarning(code);
}

// range (begin, end), then the codes (count, then 2 bytes each); the list is replaced
template <class D>
void deserialize(D& from, extracted::TaintWarningState& value)
{
    from.template register_type<extracted::TaintWarningState>();
    deserialize(from, value.range);
    value.warnings.clear();
    deserialize(from, value.warnings);
}

// status (1 byte), last known state (8 bytes)
template <class D>
void deserialize(D& from, extracted::TaintProgress& value)
{
    from.template register_type<extracted::TaintProgress>();
    deserialize(from, value.status);
    deserialize(from, value.last_known_state);
}

}  // namespace kavel::util
