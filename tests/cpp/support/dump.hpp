// A text of every field of a value, also of the fields that equality ignores: tests compare
// these to check what a reader filled in, and show them when values differ.
//
// Numbers, enumerations, strings and the standard containers are dumped here. A record is
// dumped by an overload `void dump(std::ostream&, const Record&)` declared in the record's own
// namespace, where the container dumps below find it by argument lookup. For a list of
// records X(Type, v.field, ...), X = TEST_SUPPORT_DECLARE_DUMP declares these dumps and
// X = TEST_SUPPORT_DEFINE_DUMP defines each as "Type{field,...}".
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "support/hex.hpp"

namespace test_support {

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

// Declared before any definition so that containers of containers find each other.
template <class T>
void dump(std::ostream& os, const std::vector<T>& list);
template <class K, class V>
void dump(std::ostream& os, const std::map<K, V>& map);
template <class T>
void dump(std::ostream& os, const std::optional<T>& value);

inline void dump_fields(std::ostream&) {}

template <class First, class... Rest>
void dump_fields(std::ostream& os, const First& first, const Rest&... rest)
{
    dump(os, first);
    ((os << ',', dump(os, rest)), ...);
}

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

}  // namespace test_support

#define TEST_SUPPORT_DECLARE_DUMP(Type, ...) inline void dump(std::ostream& os, const Type& v);

#define TEST_SUPPORT_DEFINE_DUMP(Type, ...)           \
    inline void dump(std::ostream& os, const Type& v) \
    {                                                 \
        os << #Type "{";                              \
        test_support::dump_fields(os, __VA_ARGS__);   \
        os << '}';                                    \
    }
