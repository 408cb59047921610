// The two-way table between x86 MSR numbers and the registers of the msr group. Filled by
// its own static initialiser at load, read-only afterwards.
#pragma once

#include <cstdint>

#include <boost/bimap.hpp>

#include "arch/register.hpp"

namespace kavel::arch::desc::msr {

// Left: MSR number; right: register. Both sides are unique; 256 pairs, one per id 317-572.
using MsrNumberMap = boost::bimap<std::uint32_t, Register>;

extern const MsrNumberMap msr_number_map;

// The register of an MSR number. Throws std::out_of_range "bimap<>: invalid key" when no
// register has that number.
Register register_from_msr(std::uint32_t msr);
// The MSR number of a register. Throws std::out_of_range "bimap<>: invalid key" for a
// register outside the msr group.
std::uint32_t msr_from_register(Register reg);

}  // namespace kavel::arch::desc::msr
