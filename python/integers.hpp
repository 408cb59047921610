// The integer and container types that the binding layer registers, named once.
//
// Boost.Python registers one Python class per C++ type, and a second registration of the same
// type only warns: the first class silently wins. On this platform std::uint64_t is
// `unsigned long`, and `unsigned long long` is a different type of the same width, so
// std::vector<std::uint64_t> and std::vector<unsigned long long> would need two classes.
// Registrations therefore spell every container of integers through these aliases, each
// registered exactly once under the name given beside it.
//
// Rule: 64-bit numbers, their vectors and their optionals are std::uint64_t. The only
// `unsigned long long` of the value types that Python sees is the element of
// Range<unsigned long long> (UInt64Range), which has its own class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace kavel::python {

using UInt64Vector = std::vector<std::uint64_t>;    // vector_of_sequence_node_id
using UInt32Vector = std::vector<std::uint32_t>;    // vector_of_std_uint32_t
using StringVector = std::vector<std::string>;      // vector_of_std_string
using OptionalUInt64 = std::optional<std::uint64_t>;  // OptionalUInt64

// What the comment above relies on; if a platform makes them one type, the rule still holds.
static_assert(sizeof(std::uint64_t) == sizeof(unsigned long long));
static_assert(std::is_same_v<std::uint64_t, unsigned long> || std::is_same_v<std::uint64_t, unsigned long long>);

}  // namespace kavel::python
