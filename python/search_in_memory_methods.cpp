// Searches in memory and their event callbacks.
#include "python/pch.hpp"

#include "python/method_registration.hpp"

namespace kavel::python {

void register_search_in_memory_methods(ConnectionClass& cls) {}

}  // namespace kavel::python
