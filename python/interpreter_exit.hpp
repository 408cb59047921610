// Threads that the interpreter ends at its exit.
//
// Once finalisation has begun, CPython 3.11 ends a daemon thread that takes the interpreter lock
// back (code of the thread that let the lock go for a moment: a callable, a finaliser, an
// argument's __index__) with pthread_exit: a forced unwind through every frame above that point.
// Through a frame that may not throw (a destructor, a noexcept function) it terminates the
// process; in a catch (...) that does not rethrow it aborts it ("FATAL: exception not rethrown"),
// and Boost.Python's call wrapper has such a catch above every bound function. So the module stops
// the unwind and parks the thread for good, as later interpreters do themselves: it holds no
// interpreter lock, nothing runs it again, and the process ends with the main thread's status.
//
// Where it stops:
// - at the first reference that a frame of the module releases on the way (references.hpp): the
//   unwind runs no Python code, and releases nothing, in any frame of the module;
// - at the bottom of every function that the module makes, below Boost.Python's function::call,
//   whose own releases are its library's (see the end of this file);
// - in parking_at_exit(), where Python code runs below a frame that the unwind may not cross
//   (inside an event callback of the client, in a noexcept function);
// - at the translator that registerExceptions() registers, for functions that Boost.Python's
//   library makes itself.
//
// Boost.Python's compiled library releases with Python's own Py_DECREF. Its frames that the unwind
// still crosses are those where Python code runs inside the library itself, rarely holding a
// reference of its own: function::call comparing keyword names (a str subclass with its own __eq__
// as a name) into the argument tuple it made, a collection at one of its allocations running
// finalisers (an argument error being composed), the helpers of its object API that call methods
// of Python objects (str.startswith, list.append of a list subclass).
#pragma once

#include <boost/python/detail/caller.hpp>
#include <boost/python/object/py_function.hpp>
#include <boost/python/raw_function.hpp>

#include <cxxabi.h>

#include <initializer_list>
#include <utility>

namespace kavel::python {

// From a handler of abi::__forced_unwind: parks the thread for good when the interpreter is
// ending it at its exit; otherwise (a thread cancelled by other code) rethrows.
[[noreturn]] void park_if_interpreter_ends_thread();

// Runs `run` and returns what it returns; a forced unwind out of it is handled as
// park_if_interpreter_ends_thread() handles it.
template <class Run>
decltype(auto) parking_at_exit(Run&& run)
{
    try {
        return std::forward<Run>(run)();
    } catch (abi::__forced_unwind&) {
        park_if_interpreter_ends_thread();
    }
}

// Releases references the caller owns (null ones are skipped), in order. Needs the interpreter
// lock.
inline void release_references(std::initializer_list<PyObject*> references) noexcept
{
    for (PyObject* reference : references) {
        Py_XDECREF(reference);
    }
}

// Registers what tells a release which thread finalised the interpreter, once the interpreter has
// forgotten every thread's state. Called once, as the module is made.
void watch_interpreter_exit();

}  // namespace kavel::python

// The call of every function made by the module's units, through Boost.Python's caller or its raw
// dispatcher (plain_caller parks itself): Boost.Python's function::call, above it, holds the
// argument tuple, which it makes anew for a call with keywords or defaults, and would release it
// without the interpreter lock. Declared before any unit instantiates the general templates:
// pch.hpp includes this header.
namespace boost::python::objects {

template <class F, class CallPolicies, class Sig>
struct caller_py_function_impl<python::detail::caller<F, CallPolicies, Sig>> : py_function_impl_base {
    using Caller = python::detail::caller<F, CallPolicies, Sig>;

    caller_py_function_impl(const Caller& caller) : m_caller(caller) {}

    PyObject* operator()(PyObject* args, PyObject* kw) override
    {
        return kavel::python::parking_at_exit([&] { return m_caller(args, kw); });
    }
    unsigned min_arity() const override { return m_caller.min_arity(); }
    python::detail::py_func_sig_info signature() const override { return m_caller.signature(); }

private:
    Caller m_caller;
};

template <class F, class Sig>
struct full_py_function_impl<python::detail::raw_dispatcher<F>, Sig> : py_function_impl_base {
    using Caller = python::detail::raw_dispatcher<F>;

    full_py_function_impl(const Caller& caller, unsigned min_arity, unsigned max_arity)
        : m_caller(caller), m_min_arity(min_arity), m_max_arity(max_arity > min_arity ? max_arity : min_arity)
    {
    }

    PyObject* operator()(PyObject* args, PyObject* kw) override
    {
        return kavel::python::parking_at_exit([&] { return m_caller(args, kw); });
    }
    unsigned min_arity() const override { return m_min_arity; }
    unsigned max_arity() const override { return m_max_arity; }
    python::detail::py_func_sig_info signature() const override
    {
        const python::detail::signature_element* entries = python::detail::signature<Sig>::elements();
        return {entries, entries};
    }

private:
    Caller m_caller;
    unsigned m_min_arity;
    unsigned m_max_arity;
};

}  // namespace boost::python::objects
