#include "python/pch.hpp"

#include "python/exceptions.hpp"

#include <csignal>
#include <utility>

#include <pthread.h>

#include "capnp/client/src/client.hpp"
#include "python/interpreter_exit.hpp"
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

// Every bound function runs below the translators (Boost.Python calls them inside its own
// catch-all): a daemon thread ended at the interpreter's exit stops here.
void park_ended_thread(const abi::__forced_unwind&) { park_if_interpreter_ends_thread(); }

// The check of a wait and of a result: true, with its exception as the interpreter's error, when
// the kept interrupt or a signal handler raised.
bool signal_raised()
{
    // Checked rather than assumed: a wait on a thread without the lock would crash here.
    return PyGILState_Check() != 0 && (raise_kept_interrupt() || PyErr_CheckSignals() != 0);
}

// Python's main thread, the only one that runs signal handlers (registerExceptions sets it).
unsigned long main_thread = 0;

bool on_main_thread() noexcept { return PyThread_get_thread_ident() == main_thread; }

// The signal mask of the main thread before last_signal_check() held its signals; meaningful
// while signals_held.
sigset_t mask_before_hold;
bool signals_held = false;

void release_signals() noexcept
{
    signals_held = false;
    pthread_sigmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

// In a child process made by fork(), the thread that forked is the main thread, whichever it was
// in the parent; signals held for a result of the parent are released.
void forked_child() noexcept
{
    if (signals_held && on_main_thread()) {
        release_signals();
    }
    signals_held = false;
    main_thread = PyThread_get_thread_ident();
}

// Run by the interpreter at its first check for pending work, right where it would otherwise
// have handled a signal: the signals held since last_signal_check() arrive now, and the
// interpreter handles them at its next check, after the result was stored.
int release_held_signals(void*)
{
    if (signals_held) {
        release_signals();
    }
    return 0;
}

}  // namespace

bool last_signal_check()
{
    if (PyGILState_Check() == 0) {
        return false;
    }
    if (raise_kept_interrupt()) {
        return true;
    }
    // Python runs signal handlers on its main thread only; elsewhere nothing is delivered.
    if (!on_main_thread()) {
        return PyErr_CheckSignals() != 0;
    }
    if (signals_held) {
        release_signals();
    }
    // Held from before the check: one that lands after it waits until the result is stored.
    // Faults stay deliverable.
    sigset_t held;
    sigfillset(&held);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
        sigdelset(&held, fault);
    }
    if (pthread_sigmask(SIG_BLOCK, &held, &mask_before_hold) != 0) {
        return PyErr_CheckSignals() != 0;
    }
    signals_held = true;
    if (PyErr_CheckSignals() != 0 || Py_AddPendingCall(&release_held_signals, nullptr) != 0) {
        release_signals();
        return PyErr_Occurred() != nullptr;
    }
    return false;
}

void run_signal_handlers()
{
    // Signals held by a result handed out last (last_signal_check) whose pending call has not run
    // yet, because no Python code ran since: they must not wait on this wait's end.
    if (signals_held && PyGILState_Check() != 0 && on_main_thread()) {
        release_signals();
    }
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
    const boost::python::object threading = boost::python::import("threading");
    main_thread = boost::python::extract<unsigned long>(threading.attr("main_thread")().attr("ident"));
    pthread_atfork(nullptr, nullptr, &forked_child);
    // First, so that it encloses the other translators too: their translations run Python code.
    boost::python::register_exception_translator<abi::__forced_unwind>(&park_ended_thread);
    boost::python::register_exception_translator<std::runtime_error>(&translate_runtime_error);
    watch_interpreter_exit();
}

}  // namespace kavel::python
