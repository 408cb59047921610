// The parts of register_ossi_types, each in its own unit (compile time), called by it in this
// order.
#pragma once

namespace kavel::extracted {

void register_ossi_record_types();  // ossi_record_types.cpp: threads, processes, binaries, symbols

}  // namespace kavel::extracted
