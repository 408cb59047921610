/*
 * Gives trace points and ranges value behaviour: equality, hashing, ordering, text form and the
 * end point of a range. Each hash mixes exactly the fields its operator== compares, so equal
 * values hash equally. Points order by run name, then sequence, then signed instruction index. A
 * range's end depends on its mode: a non-negative instruction index moves the index, a negative
 * one moves the sequence. The stream operators only write what to_string builds.
 */
#include "extracted/execution.hpp"

#include <sstream>
#include <tuple>

#include "extracted/hash.hpp"

namespace kavel::extracted {

bool operator==(const execution_point& a, const execution_point& b) noexcept
{
    return a.run_name == b.run_name && a.sequence_identifier == b.sequence_identifier &&
           a.instruction_index == b.instruction_index;
}

bool operator!=(const execution_point& a, const execution_point& b) noexcept { return !(a == b); }

std::size_t hash_value(const execution_point& point) noexcept
{
    std::size_t seed = 0;
    // These are the three fields operator== compares; adding a field to one and not the other lets
    // equal points hash differently.
    hash_combine(seed, point.run_name);
    hash_combine(seed, point.sequence_identifier);
    hash_combine(seed, point.instruction_index);
    return seed;
}

bool operator<(const execution_point& a, const execution_point& b) noexcept
{
    // The run name decides first: a point in run "A" is less than any point in run "B", whatever
    // their numbers.
    const int names = a.run_name.compare(b.run_name);
    if (names != 0) {
        return names < 0;
    }
    // std::tie compares lexicographically, and the index is signed, so index -1 (a whole sequence)
    // orders before index 0 of the same sequence.
    return std::tie(a.sequence_identifier, a.instruction_index) <
           std::tie(b.sequence_identifier, b.instruction_index);
}

// These three are built from operator< alone, so any change to it changes all of them.
bool operator>(const execution_point& a, const execution_point& b) noexcept { return b < a; }
bool operator<=(const execution_point& a, const execution_point& b) noexcept { return !(b < a); }
bool operator>=(const execution_point& a, const execution_point& b) noexcept { return !(a < b); }

execution_point execution_range::begin() const
{
    return execution_point(run_name, sequence_identifier, instruction_index);
}

execution_point execution_range::end() const
{
    if (instruction_index >= 0) {
        // Instruction mode adds in 32-bit unsigned arithmetic, so it wraps instead of overflowing
        // a signed value; the range is cut to its low 32 bits. Index 10 with range 5 gives index
        // 15 in the same sequence.
        const auto sum = static_cast<std::uint32_t>(instruction_index) + static_cast<std::uint32_t>(range);
        return execution_point(run_name, sequence_identifier, static_cast<std::int32_t>(sum));
    }
    // Sequence mode keeps the negative index and moves the sequence: sequence 7 with range 3 gives
    // sequence 10, index -1.
    return execution_point(run_name, sequence_identifier + range, instruction_index);
}

bool operator==(const execution_range& a, const execution_range& b) noexcept
{
    return a.run_name == b.run_name && a.sequence_identifier == b.sequence_identifier &&
           a.instruction_index == b.instruction_index && a.range == b.range;
}

bool operator!=(const execution_range& a, const execution_range& b) noexcept { return !(a == b); }

std::size_t hash_value(const execution_range& range) noexcept
{
    std::size_t seed = 0;
    hash_combine(seed, range.run_name);
    hash_combine(seed, range.sequence_identifier);
    hash_combine(seed, range.instruction_index);
    hash_combine(seed, range.range);
    return seed;
}

std::string to_string(const execution_point& point)
{
    std::ostringstream text;
    text << "execution_point(";
    // A point with the root sequence identifier prints as just "execution_point()".
    if (point.valid()) {
        text << '[' << point.run_name << '@' << point.sequence_identifier;
        // A negative index stands for the whole sequence, so only run@sequence is shown.
        if (point.instruction_index >= 0) {
            text << ':' << point.instruction_index;
        }
        text << ']';
    }
    text << ')';
    return text.str();
}

std::string to_string(const execution_range& range)
{
    std::ostringstream text;
    text << "execution_range(";
    if (range.valid()) {
        text << '[' << range.run_name << '@' << range.sequence_identifier;
        if (range.instruction_index >= 0) {
            text << ':' << range.instruction_index;
            // The last instruction is index + range - 1: index 4 with range 3 prints "4-6". A
            // range of 0 or 1 prints only the start.
            if (range.range > 1) {
                // Unsigned 64-bit, as the bound of an instruction count.
                text << '-' << range.range + static_cast<std::uint64_t>(range.instruction_index) - 1;
            }
        } else if (range.range > 1) {
            // The last sequence is sequence + range - 1 in unsigned 64-bit arithmetic: sequence 7
            // with range 3 prints "7-9".
            text << '-' << range.range + range.sequence_identifier - 1;
        }
        text << ']';
    }
    text << ')';
    return text.str();
}

std::ostream& operator<<(std::ostream& os, const execution_point& point) { return os << to_string(point); }

std::ostream& operator<<(std::ostream& os, const execution_range& range) { return os << to_string(range); }

}  // namespace kavel::extracted
