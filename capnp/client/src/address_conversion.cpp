/*
 * Converts virtual addresses and segment registers between the library's types and the Cap'n Proto
 * records. Segment registers map through two six-entry tables, each indexed by a value's distance
 * from its first register and bounds-checked before lookup, so any value outside them throws.
 * Writing picks the linear or logical union from the segment register; reading switches on union
 * tags, and each unknown tag ends in its own runtime_error.
 */
#include "capnp/client/src/address_conversion.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace kavel::network::trace {

namespace {

using extracted::SegmentRegister;
using Register = gen::trace::Register;

// The two directions of the one-to-one table between segment registers and schema registers:
// segment registers cs, ds, es, fs, gs, ss (2 to 7) and schema registers cs, ds, es, ss, fs,
// gs (27 to 32).
constexpr std::uint8_t first_segment_register = 2;
// Indexed by segment register value minus 2: fs, value 5, reads index 3, which is Register::FS.
constexpr std::array<Register, 6> register_of_segment = {
    Register::CS, Register::DS, Register::ES, Register::FS, Register::GS, Register::SS,
};
constexpr auto first_schema_register = static_cast<std::uint16_t>(Register::CS);
// Indexed by schema value minus CS, in the schema's order, which puts ss fourth: CS plus 3 gives
// ss.
constexpr std::array<SegmentRegister, 6> segment_of_register = {
    SegmentRegister::cs, SegmentRegister::ds, SegmentRegister::es,
    SegmentRegister::ss, SegmentRegister::fs, SegmentRegister::gs,
};

[[noreturn]] void unexpected_segment_register()
{
    throw std::runtime_error("Unexpected segment register");
}

}  // namespace

Register segment_register_to_capnp(SegmentRegister segment_register)
{
    const std::size_t value = static_cast<std::uint8_t>(segment_register);
    // The lower check comes first so that the unsigned subtraction cannot wrap; value 8 yields
    // index 6, past the end, and throws.
    if (value < first_segment_register ||
        value - first_segment_register >= register_of_segment.size()) {
        unexpected_segment_register();
    }
    return register_of_segment[value - first_segment_register];
}

SegmentRegister segment_register_from_capnp(Register reg)
{
    const std::size_t value = static_cast<std::uint16_t>(reg);
    // Same order of checks: any schema value below CS or above CS plus 5 throws.
    if (value < first_schema_register ||
        value - first_schema_register >= segment_of_register.size()) {
        unexpected_segment_register();
    }
    return segment_of_register[value - first_schema_register];
}

void virtual_address_to_capnp(const extracted::VirtualAddress& address,
                              gen::trace::VirtualAddress::Builder builder)
{
    if (address.segment_register == SegmentRegister::none) {
        builder.setLinear(address.offset);
        return;
    }
    auto logical = builder.initLogical();
    // A selector sends its segment index; any other segment register goes through the table.
    if (address.segment_register == SegmentRegister::selector) {
        logical.getSegment().setIndex(address.segment_index);
    } else {
        // A value outside cs..ss throws here, after initLogical has already switched the builder
        // to logical.
        logical.getSegment().setRegister(segment_register_to_capnp(address.segment_register));
    }
    logical.setOffset(address.offset);
}

extracted::VirtualAddress virtual_address_from_capnp(gen::trace::VirtualAddress::Reader reader)
{
    using Which = gen::trace::VirtualAddress::Which;
    using SegmentWhich = gen::trace::LogicalAddress::Segment::Which;
    // Each tag is rebuilt with the matching constructor: offset alone, register with offset, or
    // index with offset.
    switch (reader.which()) {
    case Which::LINEAR:
        return extracted::VirtualAddress(reader.getLinear());
    case Which::LOGICAL: {
        const auto logical = reader.getLogical();
        const auto segment = logical.getSegment();
        switch (segment.which()) {
        case SegmentWhich::REGISTER:
            return extracted::VirtualAddress(segment_register_from_capnp(segment.getRegister()),
                                             logical.getOffset());
        case SegmentWhich::INDEX:
            return extracted::VirtualAddress(segment.getIndex(), logical.getOffset());
        }
        throw std::runtime_error("Unknown segment type");
    }
    }
    // Reached when the outer tag is none of the known ones, since the switch has no default.
    throw std::runtime_error("Unknown virtual address type");
}

std::optional<extracted::VirtualAddress> maybe_virtual_address_from_capnp(
    gen::trace::MaybeVirtualAddress::Reader reader)
{
    using Which = gen::trace::MaybeVirtualAddress::Which;
    switch (reader.which()) {
    case Which::NONE:
        return std::nullopt;
    case Which::SOME:
        return virtual_address_from_capnp(reader.getSome());
    }
    throw std::runtime_error("Unknown value in enumeration");
}

}  // namespace kavel::network::trace
