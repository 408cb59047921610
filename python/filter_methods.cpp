// Filters by process and ring, and filter queries.
#include "python/pch.hpp"

#include "python/method_registration.hpp"

namespace kavel::python {

void register_filter_methods(ConnectionClass& cls) {}

}  // namespace kavel::python
