#include "python/pch.hpp"

#include "python/interpreter_exit.hpp"

#include <unistd.h>

namespace kavel::python {

void park_if_interpreter_ends_thread()
{
    // Read without the interpreter lock, which this thread no longer holds: an atomic of the
    // runtime, set before the interpreter ends any thread this way.
    if (_Py_IsFinalizing() == 0) {
        throw;
    }
    for (;;) {
        ::pause();
    }
}

}  // namespace kavel::python
