// The six register groups. Each filler writes the entries of its own id range, each once,
// and builds its alias trees as function-local statics.
#pragma once

#include "arch/register.hpp"

namespace kavel::arch::desc {

namespace amd64 {
void fill_register_table(RegisterTable& table);  // ids 0-140
}
namespace x87 {
void fill_register_table(RegisterTable& table);  // ids 141-195
}
namespace sse2 {
void fill_register_table(RegisterTable& table);  // ids 196-316
}
namespace msr {
void fill_register_table(RegisterTable& table);  // ids 317-572
}
namespace AArch32 {
void fill_register_table(RegisterTable& table);  // ids 573-594
}
namespace AArch64 {
void fill_register_table(RegisterTable& table);  // ids 595-925
}

}  // namespace kavel::arch::desc
