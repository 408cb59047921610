// Strings database and hardware captures.
#include "python/pch.hpp"

#include "python/method_registration.hpp"

namespace kavel::python {

void register_string_methods(ConnectionClass& cls) {}

}  // namespace kavel::python
