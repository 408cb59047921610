#include "python/pch.hpp"

#include "python/exceptions.hpp"

namespace kavel::python {

namespace {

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

void run_signal_handlers()
{
    // Checked rather than assumed: a wait on a thread without the lock would crash here.
    if (PyGILState_Check() != 0 && PyErr_CheckSignals() != 0) {
        boost::python::throw_error_already_set();
    }
}

void registerExceptions()
{
    boost::python::register_exception_translator<std::runtime_error>(&translate_runtime_error);
}

}  // namespace kavel::python
