#include "python/pch.hpp"

#include "python/interpreter_exit.hpp"

#include <unistd.h>

namespace kavel::python {

namespace bp = boost::python;

namespace {

[[noreturn]] void park()
{
    for (;;) {
        ::pause();
    }
}

// The thread that runs the interpreter's exit: the one that ran the atexit callbacks, which
// finalisation follows on the same thread. Stored before exit_begun.
std::atomic<unsigned long> exit_thread{0};

void exit_begins_on_this_thread()
{
    exit_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    detail::exit_begun.store(true, std::memory_order_release);
}

// The atexit callback.
PyObject* exit_begins(PyObject* /*module*/, PyObject* /*no_arguments*/)
{
    exit_begins_on_this_thread();
    Py_RETURN_NONE;
}

// True when the interpreter is ending this thread. Once finalisation has begun, no thread but the
// finalising one can hold the interpreter lock: any other that releases is being unwound by the
// interpreter, up to the process's very end (a thread that waited without the lock may come back
// to it after finalisation, when the interpreter has forgotten every thread's state and the lock
// checks answer yes). The lock check stands for the finalising thread in an exit whose atexit
// callbacks ran earlier, on another thread (atexit._run_exitfuncs()). Reads no memory that the
// interpreter may have freed: pointers are only compared.
bool ended_by_the_interpreter()
{
    if (_Py_IsFinalizing() == 0 || PyThread_get_thread_ident() == exit_thread.load(std::memory_order_relaxed)) {
        return false;
    }
    return PyGILState_GetThisThreadState() == nullptr || PyGILState_Check() == 0;
}

PyMethodDef exit_begins_definition{"kavel_api_exit_begins", &exit_begins, METH_NOARGS, nullptr};

}  // namespace

namespace detail {

std::atomic<bool> exit_begun{false};

void release_at_exit(PyObject* object)
{
    // Pairs with the release of exit_begun, which release_reference() read.
    std::atomic_thread_fence(std::memory_order_acquire);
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
    // Made while the interpreter ends (imported by a finaliser, on the finalising thread): the exit
    // has begun already.
    if (_Py_IsFinalizing() != 0) {
        exit_begins_on_this_thread();
        return;
    }
    const bp::object callback(bp::handle<>(PyCFunction_New(&exit_begins_definition, nullptr)));
    bp::import("atexit").attr("register")(callback);
}

}  // namespace kavel::python
