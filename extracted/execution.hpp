// Points and ranges of a recorded trace: a run is cut into numbered sequences, a sequence
// holds numbered instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "util/deserializer.hpp"
#include "util/serializer.hpp"

namespace kavel::extracted {

// Name of the main run of a trace.
inline constexpr const char* main_run_name = "Execution run";
// A sequence identifier with every bit set names no sequence.
inline constexpr std::uint64_t root_sequence_identifier = ~std::uint64_t{0};

// One point of the trace: run, sequence of that run, instruction of that sequence.
struct execution_point {
    std::string run_name;
    std::uint64_t sequence_identifier = root_sequence_identifier;
    std::int32_t instruction_index = 0;

    execution_point() = default;
    execution_point(std::string run_name, std::uint64_t sequence_identifier, std::int32_t instruction_index)
        : run_name(std::move(run_name)), sequence_identifier(sequence_identifier),
          instruction_index(instruction_index)
    {
    }
    // A point of the main run.
    execution_point(std::uint64_t sequence_identifier, std::int32_t instruction_index)
        : execution_point(main_run_name, sequence_identifier, instruction_index)
    {
    }

    // False for the root sequence identifier; nothing else is looked at.
    bool valid() const noexcept { return sequence_identifier != root_sequence_identifier; }
};

// Field by field; ordered by run name (bytewise), then sequence, then signed index.
bool operator==(const execution_point& a, const execution_point& b) noexcept;
bool operator!=(const execution_point& a, const execution_point& b) noexcept;
bool operator<(const execution_point& a, const execution_point& b) noexcept;
bool operator>(const execution_point& a, const execution_point& b) noexcept;
bool operator<=(const execution_point& a, const execution_point& b) noexcept;
bool operator>=(const execution_point& a, const execution_point& b) noexcept;
// Over what operator== compares.
std::size_t hash_value(const execution_point& point) noexcept;

// A stretch of the trace: `range` instructions from an instruction (index >= 0), or `range`
// whole sequences from a sequence (index < 0).
struct execution_range {
    std::string run_name;
    std::uint64_t sequence_identifier = 0;
    std::int32_t instruction_index = 0;
    std::uint64_t range = 0;

    execution_range() = default;
    execution_range(std::string run_name, std::uint64_t sequence_identifier, std::uint64_t range,
                    std::int32_t instruction_index)
        : run_name(std::move(run_name)), sequence_identifier(sequence_identifier),
          instruction_index(instruction_index), range(range)
    {
    }
    // Instructions of the main run.
    execution_range(std::uint64_t sequence_identifier, std::uint64_t range, std::int32_t instruction_index)
        : execution_range(main_run_name, sequence_identifier, range, instruction_index)
    {
    }
    // Whole sequences of the main run.
    execution_range(std::uint64_t sequence_identifier, std::uint64_t range)
        : execution_range(main_run_name, sequence_identifier, range, -1)
    {
    }

    bool valid() const noexcept { return sequence_identifier != root_sequence_identifier; }
    execution_point begin() const;
    // The first point after the range (sums wrap: 32 bits for instructions, 64 for sequences).
    execution_point end() const;
};

bool operator==(const execution_range& a, const execution_range& b) noexcept;
bool operator!=(const execution_range& a, const execution_range& b) noexcept;
// Over what operator== compares.
std::size_t hash_value(const execution_range& range) noexcept;

// execution_point([run@sequence:index]), or execution_point() when not valid.
std::string to_string(const execution_point& point);
// execution_range([run@sequence:index-last]) and the like; execution_range() when not valid.
std::string to_string(const execution_range& range);
std::ostream& operator<<(std::ostream& os, const execution_point& point);
std::ostream& operator<<(std::ostream& os, const execution_range& range);

}  // namespace kavel::extracted

namespace kavel::util {

// run name, sequence identifier (8 bytes), instruction index (4 bytes, signed)
template <class S>
void serialize(S& to, const extracted::execution_point& point)
{
    if (to.enter_record(point)) {
        return;
    }
    serialize(to, point.run_name);
    serialize(to, point.sequence_identifier);
    serialize(to, point.instruction_index);
}

template <class D>
void deserialize(D& from, extracted::execution_point& point)
{
    from.template register_type<extracted::execution_point>();
    deserialize(from, point.run_name);
    deserialize(from, point.sequence_identifier);
    deserialize(from, point.instruction_index);
}

// the bytes of an execution_point, then range (8 bytes)
template <class S>
void serialize(S& to, const extracted::execution_range& range)
{
    if (to.enter_record(range)) {
        return;
    }
    serialize(to, range.run_name);
    serialize(to, range.sequence_identifier);
    serialize(to, range.instruction_index);
    serialize(to, range.range);
}

template <class D>
void deserialize(D& from, extracted::execution_range& range)
{
    from.template register_type<extracted::execution_range>();
    deserialize(from, range.run_name);
    deserialize(from, range.sequence_identifier);
    deserialize(from, range.instruction_index);
    deserialize(from, range.range);
}

}  // namespace kavel::util
