// Text of taint markers and memory ranges, as scripts write them:
//
//   m1:{rax[0:3], rbx, [phy:0x1000;16], [fs:0x28;8], [0x33:0x1000;4]}   a marker
//   [0x1000;8]                                                          a memory range
//
// A register span is a name, optionally followed by "[first]", "[first:last]" (last
// included) or "[first:stop[" (stop excluded). A memory range is "[" then "phy:" or "lin:"
// or a segment register name and ":" before the offset, or a selector and ":" before it, or
// the offset alone; then optionally ";" and the size (1 without). Numbers are decimal
// (32 bits) or "0x" and 1 to 16 hexadecimal digits. White space may stand between tokens.
//
// Only the syntax is checked: register names are not looked up, addresses and sizes not
// validated.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "extracted/address.hpp"

namespace kavel::taint::marker_parser {

enum class MemType : std::uint32_t {
    logical = 0,
    linear = 1,
    physical = 2,
};

// Numbered unlike extracted::SegmentRegister; convert with to_segment_register.
enum class SegReg : std::uint32_t {
    ds = 0,
    cs = 1,
    gs = 2,
    fs = 3,
    es = 4,
    ss = 5,
    undefined = 6,  // the segment is the selector in MemRange::segment_value
};

// A register, or a slice of its bytes.
struct RegSpan {
    std::string name;  // as written
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    bool with_slice = false;    // false: the whole register; the other fields mean nothing
    bool end_included = false;  // whether byte `end` belongs to the slice
};

bool operator==(const RegSpan& a, const RegSpan& b) noexcept;
bool operator!=(const RegSpan& a, const RegSpan& b) noexcept;

struct MemRange {
    MemType type = MemType::logical;
    SegReg segment_register = SegReg::ds;
    // The selector under SegReg::undefined. A range written as a lone offset also carries
    // the offset's low 16 bits here, where they mean nothing.
    std::uint16_t segment_value = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 1;  // bytes
};

bool operator==(const MemRange& a, const MemRange& b) noexcept;
bool operator!=(const MemRange& a, const MemRange& b) noexcept;

// The register spans and the memory ranges of a marker, each in the order of the text.
using ParsedTaintedData = std::pair<std::vector<RegSpan>, std::vector<MemRange>>;
// The marker's name and what it taints.
using ParsedMarker = std::pair<std::string, ParsedTaintedData>;

// Parses a whole marker text. Throws std::runtime_error "Invalid input for marker parser:
// '<text>'" for any text that is not exactly one marker (white space around it allowed).
ParsedMarker taint_parse_marker(const std::string& text);

// Parses "[offset]" or "[offset;size]": a logical address in ds, segment_value 0. Throws
// std::runtime_error "Invalid input for address parser: '<text>'" otherwise.
MemRange taint_parse_memory_range(const std::string& text);

// The segment register of a virtual address that `reg` names; SegReg::undefined is
// SegmentRegister::selector. Throws std::invalid_argument for a value outside SegReg.
extracted::SegmentRegister to_segment_register(SegReg reg);

}  // namespace kavel::taint::marker_parser
