// Memory methods: address translation, memory-access history, searches of byte patterns.
#include "python/pch.hpp"

#include "python/method_registration.hpp"

namespace kavel::python {

void register_memory_methods(ConnectionClass& cls) {}

}  // namespace kavel::python
