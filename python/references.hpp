// The module's one way of releasing a Python reference.
//
// Once finalisation has begun, CPython 3.11 ends a daemon thread that takes the interpreter lock
// back with pthread_exit: a forced unwind through every C++ frame above that point, without the
// lock, after the interpreter has dropped the thread's state (interpreter_exit.hpp). Destructors
// run on the way: a bp::object, a bp::handle<>, a vector of them, a raw Py_DECREF in a cleanup.
// Released there, an object's finaliser or a generator's close would run Python code on a thread
// without its state; and a finaliser run by a release may itself be ended by the interpreter,
// inside a destructor, which may not throw.
//
// So Py_DECREF and Py_XDECREF are redefined here to release_reference(): once finalisation has
// begun, a thread other than the one that runs it is being ended by the interpreter, and is parked
// for good before it releases anything; a release that ends an object deallocates it inside a
// frame that parks the thread if the interpreter ends it there. Py_CLEAR, Py_SETREF and Py_XSETREF
// are macros that expand to these at their use, and so follow. Whether finalisation has begun is
// the interpreter's own record, which it sets before it ends any thread, however late the module
// was imported (an atexit callback that the module registered during the exit would never run).
// Until then, a release costs two loads more than Python's own (the runtime's address, then the
// record), and a deallocation one call.
//
// Why this holds for every frame of the module: the build force-includes pch.hpp, which includes
// this header first, into every translation unit of kavel_api (target_precompile_headers in
// python/CMakeLists.txt). Everything compiled into the module after this point releases through
// here: our code, and Boost.Python's header code that our units instantiate (~object_base,
// handle<>, python::decref and xdecref, decref_guard, the call policies); the module's symbols,
// inline ones included, are hidden, so its calls bind to these copies and not to those of
// Boost.Python's library. No static inline function of Python 3.11's public headers releases a
// reference but Py_XDECREF itself, redefined below. In the built module, _Py_Dealloc is called from
// deallocate() alone. What stays outside are the frames of Boost.Python's compiled library
// (interpreter_exit.hpp).
#pragma once

#ifdef REFCOUNT_DWA2002615_HPP
#error "python/references.hpp must come before Boost.Python's headers (include python/pch.hpp first)"
#endif
#ifdef OBJECT_CORE_DWA2002615_HPP
#error "python/references.hpp must come before Boost.Python's headers (include python/pch.hpp first)"
#endif

#include <boost/python/detail/wrap_python.hpp>

#include <atomic>
#include <cstdint>

#include "python/runtime_state.h"

#if defined(Py_REF_DEBUG) || defined(Py_LIMITED_API)
#error "release_reference() decrements ob_refcnt as a release build of the full C API does"
#endif

// The interpreter's runtime state, exported by the interpreter, whose layout is internal to it
// (runtime_state.h). A static object: it may be read at any time, on any thread, without the lock.
extern "C" struct pyruntimestate _PyRuntime;

namespace kavel::python {

namespace detail {

static_assert(sizeof(std::atomic<std::uintptr_t>) == sizeof(std::uintptr_t) &&
                  std::atomic<std::uintptr_t>::is_always_lock_free,
              "_PyRuntime._finalizing is read as the interpreter's own atomic word");

// True once the interpreter's finalisation has begun: from then on, every release takes
// release_at_exit(). The record is the finalising thread's state, stored once the atexit callbacks
// ran and before the interpreter ends any thread (take_gil ends a thread whose state is another);
// null before, never cleared after but by a new initialisation. The state it points to may be
// freed: it is only tested. A thread that the interpreter ends read the record before it was
// ended, so a relaxed load of its own sees it too.
inline bool finalizing() noexcept
{
    const auto* record = reinterpret_cast<const std::atomic<std::uintptr_t>*>(
        reinterpret_cast<const char*>(&_PyRuntime) + KAVEL_RUNTIME_FINALIZING_OFFSET);
    return record->load(std::memory_order_relaxed) != 0;
}

// The release once finalisation has begun: parks the thread if the interpreter is ending it.
void release_at_exit(PyObject* object);
// _Py_Dealloc(object), parking the thread if the interpreter ends it there.
void deallocate(PyObject* object);

}  // namespace detail

inline void release_reference(PyObject* object)
{
    if (detail::finalizing()) [[unlikely]] {
        detail::release_at_exit(object);
    } else if (--object->ob_refcnt == 0) {
        detail::deallocate(object);
    }
}

inline void release_reference_if_any(PyObject* object)
{
    if (object != nullptr) {
        release_reference(object);
    }
}

}  // namespace kavel::python

#undef Py_DECREF
#undef Py_XDECREF
#define Py_DECREF(op) ::kavel::python::release_reference(_PyObject_CAST(op))
#define Py_XDECREF(op) ::kavel::python::release_reference_if_any(_PyObject_CAST(op))
