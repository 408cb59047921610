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
// - at the translator that registerExceptions() registers, above every bound function, when no
//   frame below released anything;
// - in parking_at_exit(), where Python code runs below a frame that the unwind may not cross
//   (inside an event callback of the client, in a noexcept function).
//
// Boost.Python's compiled library has frames of its own between a bound function and the
// translator, whose releases are its own: function::call holds the argument tuple, borrowed from
// its caller (whose frames the interpreter never releases), or made anew for a call with keywords
// or defaults.
#pragma once

#include <Python.h>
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

// Registers what tells release_reference() that the interpreter's exit has begun. Called once, as
// the module is made.
void watch_interpreter_exit();

}  // namespace kavel::python
