// Threads that the interpreter ends at its exit.
//
// Once finalisation has begun, CPython 3.11 ends a daemon thread that takes the interpreter lock
// back (code of the thread that let the lock go for a moment: a callable, a finaliser, an
// argument's __index__) with pthread_exit: a forced unwind through every frame above that point.
// Through a frame that may not throw (a destructor, a noexcept function) it terminates the
// process; in a catch (...) that does not rethrow it aborts it ("FATAL: exception not rethrown"),
// and Boost.Python's call wrapper has such a catch above every bound function. So the module stops
// the unwind below them and parks the thread for good, as later interpreters do themselves: it
// holds no interpreter lock, nothing runs it again, and the process ends with the main thread's
// status.
//
// The translator that registerExceptions() registers does so for whatever a bound function runs;
// parking_at_exit() does so where Python code runs below a frame that the unwind may not cross
// (inside an event callback of the client, in a destructor, in a noexcept function). A reference
// whose release may run Python code (a finaliser) is therefore never released by a C++ destructor,
// which may not throw, but by release_references() inside such a frame.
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

// Releases references the caller owns (null ones are skipped), in order, as parking_at_exit runs
// code. Needs the interpreter lock.
inline void release_references(std::initializer_list<PyObject*> references) noexcept
{
    parking_at_exit([&references] {
        for (PyObject* reference : references) {
            Py_XDECREF(reference);
        }
    });
}

}  // namespace kavel::python
