// Precompiled header of the binding layer: the Boost.Python headers cost seconds per unit.
#pragma once

#include <boost/python.hpp>
#include <boost/python/object/make_instance.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
