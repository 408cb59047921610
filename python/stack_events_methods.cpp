// Stack events: frames, stack switches and events iterators.
#include "python/pch.hpp"

#include "python/method_registration.hpp"

namespace kavel::python {

void register_stack_events_methods(ConnectionClass& cls) {}

}  // namespace kavel::python
