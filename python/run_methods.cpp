// Methods over the recorded run: transition count, running contexts, sequences and instructions,
// searches of sequences and of the next use of a register, of memory or of an operand.
#include "python/pch.hpp"

#include "python/method_registration.hpp"

namespace kavel::python {

void register_run_methods(ConnectionClass& cls) {}

}  // namespace kavel::python
