// Results handed over to their Python objects instead of copied.
//
// A native function that returns a record or a container by value has built a value that nobody
// else will see. Boost.Python's default conversion copies it into the new Python object and then
// frees the original: for a reply of thousands of records that is a deep copy, element by
// element, and twice the frees. Here the new object takes the value over by move.
//
// The connection class applies move_results to every method it registers (ConnectionClass in
// method_registration.hpp), whichever way the method is registered; nothing else needs to be done
// for a method. Elsewhere:
//
//     cls.def("name", &function, move_results<>());         // a function returning by value
//     return moved_object(std::move(value));                 // a bp::object made from a value
//
// A result that moves a query's position on the server is returned as a HandOut (below): it
// reaches Python only if no signal handler raises once its object is built.
#pragma once

#include <boost/python.hpp>
#include <boost/python/object/make_instance.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace kavel::python {

namespace detail {

// Hands the value over when the holder constructs its own: value_holder<T> initialises its value
// from its argument, and the conversion gives an rvalue.
template <class T>
struct value_mover {
    T* source;
    operator T() const { return std::move(*source); }  // NOLINT: the conversion is the point
};

// A new instance of T's class whose value_holder (the holder the class itself makes) takes the
// value over.
template <class T>
struct make_moved_instance
    : boost::python::objects::make_instance_impl<T, boost::python::objects::value_holder<T>, make_moved_instance<T>> {
    using Holder = boost::python::objects::value_holder<T>;

    static PyTypeObject* get_class_object(T&)
    {
        return boost::python::converter::registered<T>::converters.get_class_object();
    }

    static Holder* construct(void* storage, PyObject* instance, T& value)
    {
        std::size_t allocated = boost::python::objects::additional_instance_size<Holder>::value;
        void* aligned = boost::alignment::align(alignof(Holder), sizeof(Holder), storage, allocated);
        return new (aligned) Holder(instance, value_mover<T>{&value});
    }
};

// Types converted through the registry of classes: records and containers. Numbers, strings,
// Python objects and pointers convert as before.
template <class T, class = void>
struct takes_moved_result : std::false_type {};
template <class T>
struct takes_moved_result<T, std::enable_if_t<std::is_class_v<T> && !std::is_const_v<T> && !std::is_polymorphic_v<T>>>
    : std::bool_constant<boost::python::to_python_value<const T&>::uses_registry> {};

}  // namespace detail

// A new Python object of T's registered class holding `value`, taken over without a copy. A type
// converted by a to-Python converter of its own, not by a class, is converted by it (a copy).
template <class T>
PyObject* move_to_python(T& value)
{
    const boost::python::converter::registration& registration = boost::python::converter::registered<T>::converters;
    if (registration.m_class_object == nullptr) {
        return registration.to_python(&value);
    }
    return detail::make_moved_instance<T>::execute(value);
}

template <class T>
boost::python::object moved_object(T&& value)
{
    static_assert(!std::is_reference_v<T>, "only a value that is given up can be moved");
    return boost::python::object(boost::python::handle<>(move_to_python(value)));
}

// Runs Python's signal handlers, and raises an interrupt that a search's callable left for the
// call that waits on this thread (exceptions.cpp), as the last thing before a result goes back to
// Python. True when one raised: its exception is then the interpreter's error. On the main thread
// it holds the signals (blocks them) from before the check until the interpreter's next check for
// pending work, right after the method returned, which releases them: a signal that lands after
// the check is handled once the result was stored. Needs the interpreter lock.
bool last_signal_check();

// The result of a call that moves a query's position on the server: `value`, and `Keep`, which
// knows where the value came from. The value's Python object is built first; then the signal
// handlers run once more (last_signal_check), since one that ran only after the method returned
// would throw the value away while the server's position has moved past it. If none raises,
// keep.commit() makes the hand-out final (frees a finished query's slot, stores a position) and
// the object is returned. If one raises, the value is moved back out of the object, which Python
// has not seen yet, keep.give_back(value) puts it back where the next call hands it out first,
// and the handler's exception leaves the method.
//
// Keep is a class with `void commit() noexcept` and `void give_back(T&&)`, usually holding the
// claim on the query's table entry: the entry stays occupied until the one or the other ran.
template <class T, class Keep>
struct HandOut {
    T value;
    Keep keep;
};

namespace detail {

// The result converter of a returned record or container.
template <class T>
struct moved_to_python {
    PyObject* operator()(T&& value) const { return move_to_python(value); }
    const PyTypeObject* get_pytype() const
    {
        return boost::python::converter::registered<T>::converters.to_python_target_type();
    }
};

// The result converter of a HandOut (see there).
template <class T, class Keep>
struct hand_out_to_python {
    PyObject* operator()(HandOut<T, Keep>&& out) const
    {
        PyObject* object = nullptr;
        if constexpr (takes_moved_result<T>::value) {
            object = move_to_python(out.value);
        } else {
            object = boost::python::to_python_value<const T&>()(out.value);
        }
        if (object != nullptr && !last_signal_check()) {
            out.keep.commit();
            return object;
        }
        if constexpr (takes_moved_result<T>::value) {
            if (object != nullptr) {
                // Its only reference is this one: nothing of Python saw it.
                out.value = std::move(boost::python::extract<T&>(object)());
            }
        }
        Py_XDECREF(object);
        out.keep.give_back(std::move(out.value));
        return nullptr;
    }
    const PyTypeObject* get_pytype() const
    {
        if constexpr (takes_moved_result<T>::value) {
            return boost::python::converter::registered<T>::converters.to_python_target_type();
        } else {
            return boost::python::to_python_value<const T&>().get_pytype();
        }
    }
};

template <class Result>
struct hand_out_converter {
    using type = void;
};
template <class T, class Keep>
struct hand_out_converter<HandOut<T, Keep>> {
    using type = hand_out_to_python<T, Keep>;
};

// Chooses it for the results that take it; every other result converts as by default.
struct moved_result_converter {
    template <class Result>
    struct apply {
        using by_default =
            std::conditional_t<takes_moved_result<Result>::value, moved_to_python<Result>,
                               typename boost::python::default_result_converter::apply<Result>::type>;
        using type = std::conditional_t<std::is_void_v<typename hand_out_converter<Result>::type>, by_default,
                                        typename hand_out_converter<Result>::type>;
    };
};

}  // namespace detail

// The call policies `Base` (by default the default ones) with results moved into their objects.
// `Base` must keep the default result conversion: one that converts otherwise is used as it is.
template <class Base = boost::python::default_call_policies>
struct move_results : Base {
    static_assert(std::is_same_v<typename Base::result_converter, boost::python::default_result_converter>);
    using result_converter = detail::moved_result_converter;

    move_results() = default;
    explicit move_results(const Base& base) : Base(base) {}
};

}  // namespace kavel::python
