#include "python/pch.hpp"

#include "python/interpreter_exit.hpp"

#include <unistd.h>

namespace kavel::python {

namespace {

[[noreturn]] void park()
{
    for (;;) {
        ::pause();
    }
}

// The thread that finalised the interpreter, stored by the exit function that finalisation runs
// last, on that thread, before the process's exit runs the module's static destructors (the
// slice_nil object of Boost.Python's headers in every unit releases None); 0 before.
std::atomic<unsigned long> exit_thread{0};

// The exit function.
void finalisation_ends() { exit_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed); }

// True when the interpreter is ending this thread; asked once finalisation has begun. From then on,
// no thread but the finalising one can hold the interpreter lock: any other that releases is being
// unwound by the interpreter, up to the process's very end (a thread that waited without the lock
// may come back to it after finalisation, when the interpreter has forgotten every thread's state
// and the lock checks answer yes). The finalising thread holds the lock as long as the interpreter
// knows the threads' states, and is exit_thread once finalisation has ended; in between, the
// interpreter releases no object. Reads no memory that the interpreter may have freed: pointers are
// only compared.
bool ended_by_the_interpreter()
{
    if (PyThread_get_thread_ident() == exit_thread.load(std::memory_order_relaxed)) {
        return false;
    }
    return PyGILState_GetThisThreadState() == nullptr || PyGILState_Check() == 0;
}

}  // namespace

namespace detail {

void release_at_exit(PyObject* object)
{
    if (ended_by_the_interpreter()) {
        park();
    }
    if (--object->ob_refcnt == 0) {
        deallocate(object);
    }
}

void deallocate(PyObject* object)
{
    try {
        _Py_Dealloc(object);
    } catch (abi::__forced_unwind&) {
        park_if_interpreter_ends_thread();
    }
}

}  // namespace detail

void park_if_interpreter_ends_thread()
{
    // Read without the interpreter lock, which this thread no longer holds: an atomic of the
    // runtime, set before the interpreter ends any thread this way.
    if (_Py_IsFinalizing() == 0) {
        throw;
    }
    park();
}

void watch_interpreter_exit()
{
    // Py_FinalizeEx runs these functions however late they were registered, even during
    // finalisation (by a finaliser that imported the module); they are few (32 in a process).
    if (Py_AtExit(&finalisation_ends) != 0) {
        throw std::runtime_error("No room left for the module's exit function (Py_AtExit)");
    }
}

}  // namespace kavel::python
