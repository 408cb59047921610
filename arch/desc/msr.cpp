#include "arch/desc/groups.hpp"

namespace kavel::arch::desc::msr {

// The group is not described yet: its slots keep the empty entry.
void fill_register_table(RegisterTable&) {}

}  // namespace kavel::arch::desc::msr
