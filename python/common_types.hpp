// The parts of register_common_types, each in its own unit (compile time), called by it in
// this order.
#pragma once

namespace kavel::extracted {

void register_common_maps();     // common_maps.cpp: the four maps
void register_common_ranges();   // common_ranges.cpp: the byte vector, ranges and their optionals
void register_strings_types();   // strings_types.cpp: strings, framebuffer, scenario items

}  // namespace kavel::extracted
