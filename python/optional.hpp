// Optional values as Python classes: one class per optional type, with a no-argument
// constructor (empty) and one read-write property, `value`, which is None when empty.
//
//     register_optional<extracted::VirtualAddress>("OptionalVirtualAddress");
//
// A record field of optional type is then a property like any other record member
// (read_write in records.hpp), and a method returning std::optional<T> returns a new
// instance of the class.
#pragma once

#include <optional>
#include <stdexcept>

#include "python/records.hpp"

namespace kavel::python {

// One step from an optional to its value; none when the optional is empty.
template <class T>
struct optional_step {
    using owner_type = std::optional<T>;
    using target_type = T;
    T* operator()(std::optional<T>& optional) const { return optional ? &*optional : nullptr; }
    bool operator==(const optional_step&) const { return true; }
    std::size_t hash() const noexcept { return 0; }
};

// None when empty. A number is returned as a new int, as a record member would be; a record as
// an object of its class that refers to the value inside the optional (see linked_object):
// changes through it change the optional, and once the optional is emptied the object no
// longer converts.
template <class T>
bp::object optional_value_get(bp::back_reference<std::optional<T>&> optional)
{
    if (!optional.get()) {
        return bp::object();
    }
    if constexpr (detail::read_as_value<T>) {
        return bp::object(*optional.get());
    } else {
        return linked_object(optional.source().ptr(), optional_step<T>{}, &*optional.get());
    }
}

// None empties the optional. Anything else must convert to T (an instance of T's class, or an
// int for a number): it is copied in; otherwise ValueError, and the optional is unchanged. An
// int outside the number's range raises OverflowError, also leaving it unchanged.
template <class T>
void optional_value_set(std::optional<T>& optional, const bp::object& value)
{
    if (value.is_none()) {
        detail::storage_moved();
        optional.reset();
        return;
    }
    bp::extract<T> converted(value);
    if (!converted.check()) {
        throw std::invalid_argument("Wrong type, check the type of the optional you're assigning to with type()");
    }
    // Converted before the optional is touched: a failing conversion leaves it as it was.
    T copy = converted();
    detail::storage_moved();
    optional = std::move(copy);
}

// The class `name` over std::optional<T>, without docstring.
template <class T>
void register_optional(const char* name)
{
    bp::class_<std::optional<T>>(name).add_property("value", &optional_value_get<T>, &optional_value_set<T>);
}

}  // namespace kavel::python
