// Enum classes that refuse numbers out of range.
//
// Boost.Python's enum_ makes a subclass of int whose instances have room for a number of less
// than 2**60 only: a larger one overwrites the instance's name and crashes the interpreter in
// repr or deallocation. Its conversion to the native enum also cuts the number to the native
// type (an 8-bit enum made from 257 reached native code as 1). Every enum is therefore registered
// through checked_enum, never through bp::enum_ itself: its class, and every class derived from
// it in Python, refuses with OverflowError a number that the native type cannot hold or of 2**60
// or more in magnitude, whether it comes from Python or from native code; a value made past that
// check (int.__new__ takes any number below 2**60) is refused with OverflowError where it would
// reach native code, and an object that only claims the class (through __class__) does not
// convert. Numbers within range keep bp::enum_'s behaviour, named or not.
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

// Puts `convertible` and `construct` in place of the conversion to the native enum `id` that
// bp::enum_ registered, its only conversion from Python.
void replace_enum_conversion(boost::python::type_info id, boost::python::converter::convertible_function convertible,
                             boost::python::converter::constructor_function construct);

// The number of `value`, an instance of an enum class; OverflowError for a number out of
// [lowest, highest] (made on purpose with int.__new__).
long long enum_number(PyObject* value, long long lowest, long long highest);

}  // namespace detail

template <class Enum>
class checked_enum : public boost::python::enum_<Enum> {
    using Native = std::underlying_type_t<Enum>;
    static constexpr long long room = (1LL << 60) - 1;  // what the enum's instances can hold
    static constexpr long long lowest =
        std::is_signed_v<Native> ? std::max<long long>(std::numeric_limits<Native>::min(), -room) : 0;
    static constexpr long long highest =
        static_cast<unsigned long long>(std::numeric_limits<Native>::max()) > static_cast<unsigned long long>(room)
            ? room
            : static_cast<long long>(std::numeric_limits<Native>::max());

public:
    checked_enum(const char* name, const char* doc) : boost::python::enum_<Enum>(name, doc)
    {
        detail::limit_enum_range(*this, lowest, highest);
        detail::replace_enum_conversion(boost::python::type_id<Enum>(), &convertible, &construct);
    }

private:
    // Instances of the enum class and of classes derived from it, whatever isinstance() says:
    // bp::enum_'s conversion takes every object that claims the class through __class__, and reads
    // its number as if it were an int.
    static void* convertible(PyObject* value)
    {
        return PyObject_TypeCheck(value, boost::python::converter::registered<Enum>::converters.m_class_object)
                   ? value
                   : nullptr;
    }

    // The native value; bp::enum_'s cuts the number to the native type.
    static void construct(PyObject* value, boost::python::converter::rvalue_from_python_stage1_data* data)
    {
        const auto number = static_cast<Native>(detail::enum_number(value, lowest, highest));
        void* const storage =
            reinterpret_cast<boost::python::converter::rvalue_from_python_storage<Enum>*>(data)->storage.bytes;
        new (storage) Enum(static_cast<Enum>(number));
        data->convertible = storage;
    }
};

}  // namespace kavel::python
