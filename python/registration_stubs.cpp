// Registrations whose classes are not built yet. Each moves to its own file when its
// area lands; the module initialisation already calls all of them in their final order.
#include "python/registrations.hpp"
