// Marker and memory-range texts with the records they give, or their failure.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "taint/marker_parser.hpp"

namespace {

using namespace kavel::taint::marker_parser;
using kavel::extracted::SegmentRegister;

// A span without a slice. RegSpan fields go in the order name, begin, end, with_slice,
// end_included, so both bounds are 0 and both flags are false; a default RegSpan{} describes the
// same as whole("").
RegSpan whole(std::string name) { return {std::move(name), 0, 0, false, false}; }
// A slice whose end belongs to it, as in "rax[0:3]", which gives begin 0 and end 3; a single index
// "rax[2]" gives begin and end both 2.
RegSpan included(std::string name, std::uint32_t begin, std::uint32_t end) { return {std::move(name), begin, end, true, true}; }
// A slice whose end is left out, written with an opening bracket at the end: "rax[0:4[" gives
// begin 0, end 4 and end_included false.
RegSpan excluded(std::string name, std::uint32_t begin, std::uint32_t end) { return {std::move(name), begin, end, true, false}; }

// Fills MemRange in the field order type, segment_register, segment_value, offset, size, which is
// the order describe prints and DefaultsAndEquality changes.
MemRange range(MemType type, SegReg segment, std::uint16_t selector, std::uint64_t offset, std::uint64_t size)
{
    return {type, segment, selector, offset, size};
}

// Prints every field, the flags as 0 or 1 through std::to_string, so included("rax", 0, 7) reads
// "rax[0,7,1,1]" and a failing comparison shows which field differs.
std::string describe(const RegSpan& s)
{
    return s.name + "[" + std::to_string(s.begin) + "," + std::to_string(s.end) + "," +
           std::to_string(s.with_slice) + "," + std::to_string(s.end_included) + "]";
}

// Casts the enumerations to unsigned so that their underlying numbers are printed; enumerators
// have no names to print.
std::string describe(const MemRange& r)
{
    return "{" + std::to_string(static_cast<unsigned>(r.type)) + "," +
           std::to_string(static_cast<unsigned>(r.segment_register)) + "," + std::to_string(r.segment_value) + "," +
           std::to_string(r.offset) + "," + std::to_string(r.size) + "}";
}

// ParsedMarker is a pair of the name and a pair of span and range lists. Spans go before the bar
// and ranges after it, so marker("m", {}) reads "m: |".
std::string describe(const ParsedMarker& m)
{
    std::string out = m.first + ":";
    for (const RegSpan& s : m.second.first) {
        out += " " + describe(s);
    }
    out += " |";
    for (const MemRange& r : m.second.second) {
        out += " " + describe(r);
    }
    return out;
}

// Records compare equal exactly when their descriptions do.
void expect_same(const ParsedMarker& got, const ParsedMarker& want)
{
    // The description gives a readable failure message; the operator== check below makes sure
    // equality agrees with it.
    EXPECT_EQ(describe(got), describe(want));
    EXPECT_TRUE(got == want);
}

struct MarkerCase {
    std::string text;
    // When expected is empty, the text must be refused with the marker parser's error.
    std::optional<ParsedMarker> expected;  // none: invalid
};

// Ranges default to empty, for markers that name only registers.
ParsedMarker marker(std::string name, std::vector<RegSpan> spans, std::vector<MemRange> ranges = {})
{
    return {std::move(name), {std::move(spans), std::move(ranges)}};
}

// The value that MemRange{} must equal: logical memory through ds, selector 0, offset 0, size 1.
const MemRange ds_default = range(MemType::logical, SegReg::ds, 0, 0, 1);

TEST(MarkerParser, Texts)
{
    // Within a marker, a bare address also becomes the selector ("[0x1000]" gives segment_value
    // 0x1000 and "[1;0]" gives 1). A named segment or a lin/phy prefix leaves it at 0, and an
    // explicit selector is cut to 16 bits: "[0x12345:0x10]" keeps 0x2345.
    const std::vector<MarkerCase> cases = {
        // names and whole registers
        {"m1:{rax}", marker("m1", {whole("rax")})},
        {"my_marker2:{r_8x, R9d}", marker("my_marker2", {whole("r_8x"), whole("R9d")})},
        {"1m:{rax}", std::nullopt},
        {"_m:{rax}", std::nullopt},
        {"m 1:{rax}", std::nullopt},
        {"m:{ra x}", std::nullopt},
        {"m:{_rax}", std::nullopt},
        // white space: between every token and at both ends, all six kinds, never inside
        {"  m : { rax [ 0 : 7 ] , [ phy : 0x10 ; 4 ] }  ",
         marker("m", {included("rax", 0, 7)}, {range(MemType::physical, SegReg::ds, 0, 0x10, 4)})},
        {"\t\n\v\f\rm:{rax}\r\n", marker("m", {whole("rax")})},
        {"m:{rax[1 0]}", std::nullopt},
        {"m:{[ph y:1]}", std::nullopt},
        {std::string("\xa0m:{rax}"), std::nullopt},
        {std::string("m:{rax}\x85"), std::nullopt},
        {std::string("m:{rax}\0", 8), std::nullopt},
        {std::string("m:{r\xc3\xa9}"), std::nullopt},
        // slices
        {"m:{rax[2]}", marker("m", {included("rax", 2, 2)})},
        {"m:{rax[0:3]}", marker("m", {included("rax", 0, 3)})},
        {"m:{rax[0:4[}", marker("m", {excluded("rax", 0, 4)})},
        {"m:{rbx[1:1]}", marker("m", {included("rbx", 1, 1)})},
        {"m:{rbx[1:1[}", std::nullopt},
        {"m:{rax[2[}", std::nullopt},
        {"m:{rax[3:1]}", std::nullopt},
        {"m:{rax[3:1[}", std::nullopt},
        {"m:{rax[]}", std::nullopt},
        {"m:{rax[1:]}", std::nullopt},
        {"m:{rax[1:2:3]}", std::nullopt},
        {"m:{rax[1}", std::nullopt},
        // numbers: 32-bit decimal, 1 to 16 hexadecimal digits, reduced to 32 bits in spans
        {"m:{rax[4294967295]}", marker("m", {included("rax", 4294967295u, 4294967295u)})},
        {"m:{rax[4294967296]}", std::nullopt},
        {"m:{rax[0000000000000000000012]}", marker("m", {included("rax", 12, 12)})},
        {"m:{rax[0x100000002]}", marker("m", {included("rax", 2, 2)})},
        {"m:{rax[0xFFFFffff00000003:0x1000000005]}", marker("m", {included("rax", 3, 5)})},
        {"m:{rax[0x0000000000000001]}", marker("m", {included("rax", 1, 1)})},
        {"m:{rax[0x00000000000000001]}", std::nullopt},
        {"m:{rax[0x 1]}", std::nullopt},
        {"m:{rax[0X1]}", std::nullopt},
        {"m:{rax[0x]}", std::nullopt},
        {"m:{[0x]}", std::nullopt},
        {"m:{rax[-1]}", std::nullopt},
        {"m:{rax[+1]}", std::nullopt},
        // memory ranges
        {"m:{[0x1000]}", marker("m", {}, {range(MemType::logical, SegReg::ds, 0x1000, 0x1000, 1)})},
        {"m:{[fs:0x28;8]}", marker("m", {}, {range(MemType::logical, SegReg::fs, 0, 0x28, 8)})},
        {"m:{[0x33:0x1000;4]}", marker("m", {}, {range(MemType::logical, SegReg::undefined, 0x33, 0x1000, 4)})},
        {"m:{[0x12345:0x10]}", marker("m", {}, {range(MemType::logical, SegReg::undefined, 0x2345, 0x10, 1)})},
        {"m:{[lin:0x7ff0]}", marker("m", {}, {range(MemType::linear, SegReg::ds, 0, 0x7ff0, 1)})},
        {"m:{[phy:4096;16]}", marker("m", {}, {range(MemType::physical, SegReg::ds, 0, 4096, 16)})},
        {"m:{[1;0]}", marker("m", {}, {range(MemType::logical, SegReg::ds, 1, 1, 0)})},
        {"m:{[cs:1],[gs:2],[ss:3],[es:4],[ds:5]}",
         marker("m", {},
                {range(MemType::logical, SegReg::cs, 0, 1, 1), range(MemType::logical, SegReg::gs, 0, 2, 1),
                 range(MemType::logical, SegReg::ss, 0, 3, 1), range(MemType::logical, SegReg::es, 0, 4, 1),
                 range(MemType::logical, SegReg::ds, 0, 5, 1)})},
        {"m:{[dsx:1]}", std::nullopt},
        {"m:{[physical:1]}", std::nullopt},
        {"m:{[DS:1]}", std::nullopt},
        {"m:{[PHY:1]}", std::nullopt},
        {"m:{[ds:fs:1]}", std::nullopt},
        {"m:{[phy:1:2]}", std::nullopt},
        {"m:{[1:2:3]}", std::nullopt},
        {"m:{[phy:0x10;]}", std::nullopt},
        {"m:{[;4]}", std::nullopt},
        {"m:{[]}", std::nullopt},
        {"m:{[1;2;3]}", std::nullopt},
        // items: at least one, single commas, each kind kept in text order
        {"m:{[ds:0x10], rax, [es:0x20;2], rbx[1]}",
         marker("m", {whole("rax"), included("rbx", 1, 1)},
                {range(MemType::logical, SegReg::ds, 0, 0x10, 1), range(MemType::logical, SegReg::es, 0, 0x20, 2)})},
        {"m:{rax,rax}", marker("m", {whole("rax"), whole("rax")})},
        {"m:{}", std::nullopt},
        {"m:{rax,}", std::nullopt},
        {"m:{,rax}", std::nullopt},
        {"m:{rax,,rbx}", std::nullopt},
        {"m:{rax rbx}", std::nullopt},
        // whole text
        {"m:{rax", std::nullopt},
        {"m:{rax} x", std::nullopt},
        {"m:{rax}}", std::nullopt},
        {"m{rax}", std::nullopt},
        {"m:rax", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    // Texts with an expected record must parse to exactly it; all the others must throw
    // std::runtime_error with the parser's message.
    for (const MarkerCase& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        if (c.expected) {
            expect_same(taint_parse_marker(c.text), *c.expected);
            continue;
        }
        try {
            // If parsing succeeds where it should fail, the record it gave is reported.
            const ParsedMarker got = taint_parse_marker(c.text);
            ADD_FAILURE() << "parsed as " << describe(got);
        } catch (const std::runtime_error& e) {
            // what() is a C string: a text with a NUL byte shows up to it.
            const std::string message = "Invalid input for marker parser: '" + c.text + "'";
            // For "m:{rax}" followed by a NUL, the message is compared up to that byte: "Invalid
            // input for marker parser: 'm:{rax}", without the closing quote.
            EXPECT_EQ(e.what(), message.substr(0, message.find('\0')));
        }
    }
}

// The address parser takes only a bracketed offset with an optional ";size", with no type, segment
// or selector. Unlike spans, hexadecimal offsets keep all 64 bits ("[0x100000000]"), while decimal
// offsets still stop at 32 bits.
TEST(MarkerParser, MemoryRangeTexts)
{
    struct Case {
        std::string text;
        std::optional<MemRange> expected;
    };
    // Here a bare address leaves segment_value at 0, unlike the same text inside a marker.
    const std::vector<Case> cases = {
        {"[4294967295]", range(MemType::logical, SegReg::ds, 0, 4294967295u, 1)},
        {"[4294967296]", std::nullopt},
        {"[0x100000000]", range(MemType::logical, SegReg::ds, 0, 0x100000000, 1)},
        {"[0xffffffffffffffff;0xFFFFFFFFFFFFFFFF]", range(MemType::logical, SegReg::ds, 0, ~0ull, ~0ull)},
        {"[0x1000]", range(MemType::logical, SegReg::ds, 0, 0x1000, 1)},
        {"[0x10;8]", range(MemType::logical, SegReg::ds, 0, 0x10, 8)},
        {" \t[ 5 ; 0 ]\n", range(MemType::logical, SegReg::ds, 0, 5, 0)},
        {"[phy:0x10]", std::nullopt},
        {"[ds:0x10]", std::nullopt},
        {"[0x10:0x20]", std::nullopt},
        {"[0x10;8", std::nullopt},
        {"0x10", std::nullopt},
        {"[5]x", std::nullopt},
        {"[5][6]", std::nullopt},
        {"m:{[5]}", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        if (c.expected) {
            // Both the description and operator== are checked, as in expect_same.
            const MemRange got = taint_parse_memory_range(c.text);
            EXPECT_EQ(describe(got), describe(*c.expected));
            EXPECT_TRUE(got == *c.expected);
            continue;
        }
        try {
            const MemRange got = taint_parse_memory_range(c.text);
            ADD_FAILURE() << "parsed as " << describe(got);
        } catch (const std::runtime_error& e) {
            // No text here holds a NUL byte, so the whole message is compared. Its prefix names
            // the address parser, not the marker parser.
            EXPECT_EQ(e.what(), "Invalid input for address parser: '" + c.text + "'");
        }
    }
}

TEST(MarkerParser, DefaultsAndEquality)
{
    // Default-constructed records must match the helpers' values field by field.
    EXPECT_EQ(describe(RegSpan{}), describe(whole("")));
    EXPECT_EQ(describe(MemRange{}), describe(ds_default));
    // Every field takes part in equality.
    const RegSpan span = excluded("rax", 1, 2);
    EXPECT_TRUE(span == excluded("rax", 1, 2));
    // Five copies of the span, each with a different one of the five fields changed, so operator==
    // must look at every field.
    RegSpan changed[] = {span, span, span, span, span};
    changed[0].name = "rbx";
    changed[1].begin = 0;
    changed[2].end = 3;
    changed[3].with_slice = false;
    changed[4].end_included = true;
    for (const RegSpan& other : changed) {
        EXPECT_TRUE(other != span) << describe(other);
    }
    // The same check for the five MemRange fields, starting from a value where none of them is a
    // default.
    const MemRange mem = range(MemType::linear, SegReg::fs, 3, 4, 5);
    MemRange changed_mem[] = {mem, mem, mem, mem, mem};
    changed_mem[0].type = MemType::physical;
    changed_mem[1].segment_register = SegReg::gs;
    changed_mem[2].segment_value = 0;
    changed_mem[3].offset = 0;
    changed_mem[4].size = 1;
    for (const MemRange& other : changed_mem) {
        EXPECT_TRUE(other != mem) << describe(other);
    }
}

// Inputs far longer than any script writes still parse, or fail, in one pass.
TEST(MarkerParser, LongInputs)
{
    // Each repetition adds one slice and one range after the first "rax", so the result has 50001
    // spans and 50000 ranges.
    std::string many = "m:{rax";
    for (int i = 0; i < 50000; ++i) {
        many += ", rbx[1:2[, [fs:0x28;8]";
    }
    many += "}";
    const ParsedMarker parsed = taint_parse_marker(many);
    EXPECT_EQ(parsed.second.first.size(), 50001u);
    EXPECT_EQ(parsed.second.second.size(), 50000u);

    // A name of 2^20 letters, used both as the marker name and as the register name.
    const std::string long_name(1 << 20, 'a');
    EXPECT_EQ(taint_parse_marker(long_name + ":{" + long_name + "}").first, long_name);

    // Decimal numbers may carry any number of leading zeros: "0…07" gives 7, while hexadecimal
    // stops at 16 digits.
    const std::string zeros(1 << 20, '0');
    EXPECT_EQ(taint_parse_marker("m:{rax[" + zeros + "7]}").second.first.at(0).begin, 7u);
    EXPECT_EQ(taint_parse_memory_range("[" + zeros + "]").offset, 0u);

    // Unclosed brackets, a run of commas and a selector with nothing after its colon must fail in
    // both parsers, however long the text is.
    for (const std::string& bad : {std::string(1 << 20, '['), "m:{" + std::string(1 << 20, '['),
                                   "m:{rax" + std::string(1 << 20, ',') + "}", "m:{[" + zeros + "1:"}) {
        EXPECT_THROW(taint_parse_marker(bad), std::runtime_error);
        EXPECT_THROW(taint_parse_memory_range(bad), std::runtime_error);
    }
}

TEST(MarkerParser, SegmentRegisterMapping)
{
    // Every SegReg maps to the register of the same name, except undefined (an explicit selector),
    // which maps to SegmentRegister::selector.
    const std::pair<SegReg, SegmentRegister> mapping[] = {
        {SegReg::ds, SegmentRegister::ds}, {SegReg::cs, SegmentRegister::cs},
        {SegReg::gs, SegmentRegister::gs}, {SegReg::fs, SegmentRegister::fs},
        {SegReg::es, SegmentRegister::es}, {SegReg::ss, SegmentRegister::ss},
        {SegReg::undefined, SegmentRegister::selector},
    };
    for (const auto& [from, to] : mapping) {
        EXPECT_EQ(to_segment_register(from), to) << static_cast<unsigned>(from);
    }
    // A SegReg value outside the table above throws std::invalid_argument instead of being mapped
    // to some register.
    EXPECT_THROW(to_segment_register(static_cast<SegReg>(7)), std::invalid_argument);
}

}  // namespace
