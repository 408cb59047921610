// The reader of the wire's memory access. Internal to the client library (it includes the
// generated code); the handles of memory_history.hpp use it.
#pragma once

#include "memory_history.capnp.h"

#include "capnp/client/src/memory_history.hpp"

namespace kavel::network::memhist {

// The access as the library's record. A virtual address that the answer leaves out is empty,
// like `none`; a held one reads as maybe_virtual_address_from_capnp reads it (its failures pass
// on). An operation above 3 throws std::runtime_error "Unknown memory access operation".
MemoryAccess memory_access_from_capnp(gen::memhist::MemoryAccess::Reader reader);

}  // namespace kavel::network::memhist
