// Replay methods: physical memory, CPU contexts and the memory of a context, reads and writes.
#include "python/pch.hpp"

#include "python/method_registration.hpp"

namespace kavel::python {

void register_replay_methods(ConnectionClass& cls) {}

}  // namespace kavel::python
