// Compiled only to check, against the installed header, the layout that release_reference()
// (references.hpp) reads.
#define Py_BUILD_CORE
#include <Python.h>
#include <internal/pycore_runtime.h>

#include <stddef.h>
#include <stdint.h>

#include "python/runtime_state.h"

_Static_assert(offsetof(_PyRuntimeState, _finalizing) == KAVEL_RUNTIME_FINALIZING_OFFSET,
               "_PyRuntime._finalizing moved: update KAVEL_RUNTIME_FINALIZING_OFFSET");
// references.hpp reads the field as a std::atomic<std::uintptr_t>, which GCC lays out as C's
// atomic_uintptr_t, and Python's own reads are relaxed loads of it.
_Static_assert(sizeof(_PyRuntime._finalizing) == sizeof(uintptr_t) &&
                   _Alignof(_Py_atomic_address) == _Alignof(uintptr_t),
               "_PyRuntime._finalizing is no longer one atomic word");
