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

// The atexit callback.
PyObject* exit_begins(PyObject* /*module*/, PyObject* /*no_arguments*/)
{
    detail::exit_begun.store(true, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyMethodDef exit_begins_definition{"kavel_api_exit_begins", &exit_begins, METH_NOARGS, nullptr};

}  // namespace

namespace detail {

std::atomic<bool> exit_begun{false};

void release_at_exit(PyObject* object)
{
    // Once finalisation has begun, no thread but the finalising one can hold the interpreter lock:
    // any other that releases is being unwound by the interpreter. Both are read without the lock,
    // which this thread may no longer hold: an atomic of the runtime, and pointers compared.
    if (_Py_IsFinalizing() != 0 && PyGILState_Check() == 0) {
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
    // Made while the interpreter ends (imported by a finaliser): the exit has begun already.
    if (_Py_IsFinalizing() != 0) {
        detail::exit_begun.store(true, std::memory_order_relaxed);
        return;
    }
    const bp::object callback(bp::handle<>(PyCFunction_New(&exit_begins_definition, nullptr)));
    bp::import("atexit").attr("register")(callback);
}

}  // namespace kavel::python
