// Sequence annotations, analysis and server methods, the execution point of a time stamp counter,
// bookmarks and sessions: one group, one fixed order.
#include "python/pch.hpp"

#include "python/method_registration.hpp"

namespace kavel::python {

void register_server_methods(ConnectionClass& cls) {}

}  // namespace kavel::python
