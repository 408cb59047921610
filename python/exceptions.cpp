#include "python/pch.hpp"

#include "python/exceptions.hpp"

#include <utility>

#include "capnp/client/src/client.hpp"
#include "python/moved_results.hpp"

namespace kavel::python {

namespace {

// The interrupt that keep_interrupt() took, owned references; none while type is null. A thread
// that ends with one kept leaks it: it may hold no interpreter lock then.
struct KeptInterrupt {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};
thread_local KeptInterrupt kept_interrupt;

// Makes the kept interrupt the interpreter's error; false when none is kept.
bool raise_kept_interrupt() noexcept
{
    if (kept_interrupt.type == nullptr) {
        return false;
    }
    const KeptInterrupt taken = std::exchange(kept_interrupt, KeptInterrupt());
    PyErr_Restore(taken.type, taken.value, taken.traceback);
    return true;
}

// Texts may come from the server: bytes that are not UTF-8 are kept as escapes rather than
// losing the message.
void translate_runtime_error(const std::runtime_error& error)
{
    const std::string text = error.what();
    PyObject* message =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (message == nullptr) {
        return;  // the decoding failure (memory) is the Python error set
    }
    PyErr_SetObject(PyExc_RuntimeError, message);
    Py_DECREF(message);
}

}  // namespace

bool signal_raised()
{
    // Checked rather than assumed: a wait on a thread without the lock would crash here.
    return PyGILState_Check() != 0 && (raise_kept_interrupt() || PyErr_CheckSignals() != 0);
}

void run_signal_handlers()
{
    if (signal_raised()) {
        boost::python::throw_error_already_set();
    }
}

void keep_interrupt() noexcept
{
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (kept_interrupt.type == nullptr) {
        kept_interrupt = {type, value, traceback};
    } else {
        // One interrupt is enough to stop the call: the first one wins.
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
    network::request_interrupt_check();
}

bool interrupt_kept() noexcept { return kept_interrupt.type != nullptr; }

void registerExceptions()
{
    boost::python::register_exception_translator<std::runtime_error>(&translate_runtime_error);
}

}  // namespace kavel::python
