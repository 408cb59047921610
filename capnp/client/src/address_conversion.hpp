// Conversion of virtual addresses between the library's VirtualAddress and the wire records of
// trace/types.capnp. Physical addresses travel as plain 64-bit numbers and need none.
//
// Wire form: a VirtualAddress is `linear` (an offset) or `logical` (a LogicalAddress whose
// segment is a schema register or a selector index, and an offset). Only the six segment
// registers are meaningful; any other register, and any union tag this library does not know,
// fails with std::runtime_error.
#pragma once

#include <optional>

#include "trace/registers.capnp.h"
#include "trace/types.capnp.h"

#include "extracted/address.hpp"

namespace kavel::network::trace {

// Fills `builder`. A segment_register outside 0..7 throws "Unexpected segment register"; the
// segment_index of an address given by a segment register is not sent.
void virtual_address_to_capnp(const extracted::VirtualAddress& address,
                              gen::trace::VirtualAddress::Builder builder);

// The schema register of a segment register cs..ss; any other value (selector and none
// included) throws "Unexpected segment register".
gen::trace::Register segment_register_to_capnp(extracted::SegmentRegister segment_register);

// Throws "Unexpected segment register" for a register other than the six segment registers,
// "Unknown segment type" and "Unknown virtual address type" for unknown union tags.
extracted::VirtualAddress virtual_address_from_capnp(gen::trace::VirtualAddress::Reader reader);

// Empty for `none`; `some` as virtual_address_from_capnp (a null `some` reads as linear 0);
// an unknown tag throws "Unknown value in enumeration".
std::optional<extracted::VirtualAddress> maybe_virtual_address_from_capnp(
    gen::trace::MaybeVirtualAddress::Reader reader);

// The segment register of schema registers cs..gs; any other throws
// "Unexpected segment register".
extracted::SegmentRegister segment_register_from_capnp(gen::trace::Register reg);

}  // namespace kavel::network::trace
