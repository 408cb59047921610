// Precompiled header of the binding layer: the Boost.Python headers cost seconds per unit. The
// build includes it first into every unit of the module, and it includes references.hpp first.
#pragma once

#include "python/references.hpp"

#include <boost/python.hpp>
#include <boost/python/object/make_instance.hpp>

#include "python/interpreter_exit.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
