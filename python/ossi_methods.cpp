// OS-specific information: processes, threads, mappings and symbols at a context, then the
// binaries with their symbols and types. One group, one fixed order.
#include "python/pch.hpp"

#include "python/method_registration.hpp"

namespace kavel::python {

void register_ossi_methods(ConnectionClass& cls) {}

}  // namespace kavel::python
