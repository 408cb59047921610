// Memory-history view and queries.
#include "python/pch.hpp"

#include "python/method_registration.hpp"

namespace kavel::python {

void register_memory_history_methods(ConnectionClass& cls) {}

}  // namespace kavel::python
