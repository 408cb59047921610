// Feeds arbitrary texts to the marker and memory-range parsers. A text either parses or
// fails with exactly the parser's message; whatever parses must satisfy the rules of the
// records and, written back as text, parse again to the same records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "taint/marker_parser.hpp"

namespace {

using namespace kavel::taint::marker_parser;

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// The exception of a failed parse carries the whole text (up to a NUL byte, as what() is a
// C string).
void require_message(const std::runtime_error& e, const char* head, const std::string& text)
{
    const std::string message = head + text + "'";
    require(message.compare(0, message.find('\0'), e.what()) == 0);
    require(std::strlen(e.what()) == std::min(message.size(), message.find('\0')));
}

std::string hex(std::uint64_t value)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return "0x" + out;
}

std::string segment_name(SegReg reg)
{
    switch (reg) {
    case SegReg::ds:
        return "ds";
    case SegReg::cs:
        return "cs";
    case SegReg::gs:
        return "gs";
    case SegReg::fs:
        return "fs";
    case SegReg::es:
        return "es";
    case SegReg::ss:
        return "ss";
    case SegReg::undefined:
        break;
    }
    std::abort();
}

std::string render(const RegSpan& span)
{
    require(!span.name.empty());
    if (!span.with_slice) {
        require(span.begin == 0 && span.end == 0 && !span.end_included);
        return span.name;
    }
    require(span.begin <= span.end);
    require(span.end_included || span.begin != span.end);
    return span.name + "[" + hex(span.begin) + ":" + hex(span.end) + (span.end_included ? "]" : "[");
}

std::string render(const MemRange& range)
{
    std::string head;
    if (range.type != MemType::logical) {
        require(range.type == MemType::physical || range.type == MemType::linear);
        require(range.segment_register == SegReg::ds && range.segment_value == 0);
        head = range.type == MemType::physical ? "phy:" : "lin:";
    } else if (range.segment_register == SegReg::undefined) {
        head = hex(range.segment_value) + ":";
    } else if (range.segment_register == SegReg::ds && range.segment_value == static_cast<std::uint16_t>(range.offset)) {
        head = "";  // a lone offset, whose low bits also went to the selector
    } else {
        require(range.segment_value == 0);
        head = segment_name(range.segment_register) + ":";
    }
    // White space between every token, to check it is allowed there.
    return " [ " + head + " " + hex(range.offset) + " ; " + hex(range.size) + " ] ";
}

void check_marker(const std::string& text)
{
    ParsedMarker parsed;
    try {
        parsed = taint_parse_marker(text);
    } catch (const std::runtime_error& e) {
        require_message(e, "Invalid input for marker parser: '", text);
        return;
    }
    require(!parsed.first.empty());
    require(!parsed.second.first.empty() || !parsed.second.second.empty());
    std::string again = parsed.first + ":{";
    const char* separator = "";
    for (const RegSpan& span : parsed.second.first) {
        again += separator + render(span);
        separator = ",";
    }
    for (const MemRange& range : parsed.second.second) {
        again += separator + render(range);
        separator = ",";
    }
    again += "}";
    require(taint_parse_marker(again) == parsed);
}

void check_memory_range(const std::string& text)
{
    MemRange parsed;
    try {
        parsed = taint_parse_memory_range(text);
    } catch (const std::runtime_error& e) {
        require_message(e, "Invalid input for address parser: '", text);
        return;
    }
    require(parsed.type == MemType::logical && parsed.segment_register == SegReg::ds && parsed.segment_value == 0);
    const std::string again = "[" + hex(parsed.offset) + ";" + hex(parsed.size) + "]";
    require(taint_parse_memory_range(again) == parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_marker(text);
    check_memory_range(text);
    return 0;
}
