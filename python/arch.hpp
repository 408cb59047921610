// Helpers of the register catalogue's Python exposure.
#pragma once

#include <string>

#include "arch/register.hpp"

namespace kavel::python {

// The register's name as a Python attribute name: "+" becomes "_plus", "-" becomes "_minus",
// and the keyword "if" becomes "if_".
std::string python_identifier(arch::Register reg);

}  // namespace kavel::python
