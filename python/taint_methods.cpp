// Taint analysis methods.
#include "python/pch.hpp"

#include "python/method_registration.hpp"

namespace kavel::python {

void register_taint_methods(ConnectionClass& cls) {}

}  // namespace kavel::python
