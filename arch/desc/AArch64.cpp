#include "arch/desc/groups.hpp"

namespace kavel::arch::desc::AArch64 {

// The group is not described yet: its slots keep the empty entry.
void fill_register_table(RegisterTable&) {}

}  // namespace kavel::arch::desc::AArch64
