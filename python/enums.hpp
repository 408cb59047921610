// Enum classes that refuse numbers out of range.
//
// Boost.Python's enum_ makes a subclass of int whose instances have room for a number of less
// than 2**60 only: a larger one overwrites the instance's name and crashes the interpreter in
// repr or deallocation. Its conversion to the native enum also cuts the number to the native
// type (an 8-bit enum made from 257 reached native code as 1). Every enum is therefore registered
// through checked_enum, never through bp::enum_ itself: its class refuses, with OverflowError, a
// number that the native type cannot hold or of 2**60 or more in magnitude, whether it comes
// from Python or from native code. Numbers within range keep bp::enum_'s behaviour, named or not.
//
//     checked_enum<QueryDirection>("QueryDirection", "Direction of the query.")
//         .value("Ascending", QueryDirection::Ascending)
//         .value("Descending", QueryDirection::Descending);
#pragma once

#include <boost/python.hpp>

#include <algorithm>
#include <limits>
#include <type_traits>

namespace kavel::python {

namespace detail {

// Gives the enum class `cls` a constructor that raises OverflowError for a number outside
// [lowest, highest] and otherwise constructs as int's does.
void limit_enum_range(const boost::python::object& cls, long long lowest, long long highest);

}  // namespace detail

template <class Enum>
class checked_enum : public boost::python::enum_<Enum> {
public:
    checked_enum(const char* name, const char* doc) : boost::python::enum_<Enum>(name, doc)
    {
        using Native = std::underlying_type_t<Enum>;
        constexpr long long room = (1LL << 60) - 1;  // what the enum's instances can hold
        constexpr long long lowest =
            std::is_signed_v<Native> ? std::max<long long>(std::numeric_limits<Native>::min(), -room) : 0;
        constexpr long long highest = static_cast<unsigned long long>(std::numeric_limits<Native>::max()) >
                                              static_cast<unsigned long long>(room)
                                          ? room
                                          : static_cast<long long>(std::numeric_limits<Native>::max());
        detail::limit_enum_range(*this, lowest, highest);
    }
};

}  // namespace kavel::python
