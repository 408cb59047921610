// Shared by the value-type tests: hex notation of byte strings, text forms, and a dump of
// every field of a record (also the fields that equality ignores) to compare values read.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "extracted/address.hpp"
#include "extracted/execution.hpp"
#include "extracted/memory.hpp"
#include "extracted/running_context.hpp"

namespace values_test {

// "02 00 6162" -> the bytes 02 00 61 62; blanks are ignored.
inline std::string bytes(const std::string& hex)
{
    std::string digits;
    for (char c : hex) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    std::string out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return out;
}

inline std::string hex(const std::string& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The text form of `value`; also checks that it leaves the stream decimal without prefix.
template <class T>
std::string text(const T& value)
{
    std::ostringstream os;
    os << value << '|' << 255;
    std::string all = os.str();
    EXPECT_EQ(all.substr(all.size() - 4), "|255") << all;
    return all.substr(0, all.size() - 4);
}

// --- dump of every field ---------------------------------------------------------------

template <class T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
void dump(std::ostream& os, const T& value)
{
    if constexpr (std::is_enum_v<T>) {
        os << static_cast<unsigned long long>(value);
    } else if constexpr (std::is_signed_v<T>) {
        os << static_cast<long long>(value);
    } else {
        os << static_cast<unsigned long long>(value);
    }
}
inline void dump(std::ostream& os, const std::string& value) { os << '"' << hex(value) << '"'; }
template <class T>
void dump(std::ostream& os, const std::vector<T>& list);
template <class K, class V>
void dump(std::ostream& os, const std::map<K, V>& map);
template <class T>
void dump(std::ostream& os, const std::optional<T>& value);

using namespace kavel::extracted;

// Every record and its fields, in one list: declared first, defined after dump_fields.
#define VALUES_TEST_RECORDS(X)                                                                   \
    X(execution_point, v.run_name, v.sequence_identifier, v.instruction_index)                   \
    X(execution_range, v.run_name, v.sequence_identifier, v.instruction_index, v.range)          \
    X(VirtualAddress, v.segment_register, v.segment_index, v.offset)                             \
    X(PhysicalAddress, v.valid, v.offset)                                                        \
    X(logical_address_range, v.start, v.end)                                                     \
    X(Range<unsigned char>, v.begin, v.end)                                                      \
    X(Range<unsigned long long>, v.begin, v.end)                                                 \
    X(Range<PhysicalAddress>, v.begin, v.end)                                                    \
    X(memory_access, v.run_id, v.timestamp, v.instruction_index, v.logical, v.physical, v.size, \
      v.type, v.content, v.tsc)                                                                  \
    X(PhysicalMemoryRegion, v.begin, v.size)                                                     \
    X(memory_page_chunk, v.logical_address, v.physical_address, v.bytes, v.size, v.paged)        \
    X(TransitionRange, v.begin, v.end)                                                           \
    X(MemoryHistoryResumeKey, v.transition_id, v.row_id, v.has_row_id)                           \
    X(MemoryHistoryQuery, v.take, v.starting_key, v.direction)                                   \
    X(MemoryHistoryResult, v.results, v.resume_key)                                              \
    X(numeric_register, v.type, v.value, v.str_format, v.extra_flag, v.defined)                  \
    X(float_register, v.value, v.str_format, v.defined)                                          \
    X(vector_register, v.value, v.str_format, v.defined)                                         \
    X(running_context, v.numeric_registers, v.float_registers, v.vector_registers,               \
      v.register_ids, v.register_categories, v.memory_pages)                                     \
    X(running_context_range, v.before, v.after)                                                  \
    X(Context, v.asid, v.registers)                                                              \
    X(symbolic, v.name, v.content, v.physical_address, v.virtual_address, v.extra_flag, v.type,  \
      v.read_only, v.size)

#define VALUES_TEST_DECLARE(Type, ...) inline void dump(std::ostream& os, const Type& v);
VALUES_TEST_RECORDS(VALUES_TEST_DECLARE)
#undef VALUES_TEST_DECLARE

inline void dump(std::ostream& os, const kavel::arch::Register& v) { os << "reg" << v.id(); }

inline void dump_fields(std::ostream&) {}
template <class First, class... Rest>
void dump_fields(std::ostream& os, const First& first, const Rest&... rest)
{
    dump(os, first);
    ((os << ',', dump(os, rest)), ...);
}

#define VALUES_TEST_DEFINE(Type, ...)                          \
    inline void dump(std::ostream& os, const Type& v)          \
    {                                                          \
        os << #Type "{";                                       \
        dump_fields(os, __VA_ARGS__);                          \
        os << '}';                                             \
    }
VALUES_TEST_RECORDS(VALUES_TEST_DEFINE)
#undef VALUES_TEST_DEFINE
#undef VALUES_TEST_RECORDS

template <class T>
void dump(std::ostream& os, const std::vector<T>& list)
{
    os << '[';
    for (const T& element : list) {
        dump(os, element);
        os << ';';
    }
    os << ']';
}

template <class K, class V>
void dump(std::ostream& os, const std::map<K, V>& map)
{
    os << '{';
    for (const auto& [key, value] : map) {
        dump(os, key);
        os << ':';
        dump(os, value);
        os << ';';
    }
    os << '}';
}

template <class T>
void dump(std::ostream& os, const std::optional<T>& value)
{
    if (value) {
        dump(os, *value);
    } else {
        os << "none";
    }
}

template <class T>
std::string dump(const T& value)
{
    std::ostringstream os;
    dump(os, value);
    return os.str();
}

}  // namespace values_test
