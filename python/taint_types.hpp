// The parts of register_taint_types, each in its own unit (compile time), called by it in this
// order.
#pragma once

namespace kavel::extracted {

void register_taint_data_types();     // taint_types.cpp: slices, tainted data, builder, maps, states
void register_taint_change_types();   // taint_change_types.cpp: changes, the query, progress
void register_taint_warning_types();  // taint_warning_types.cpp: warning enums, codes, states

}  // namespace kavel::extracted
