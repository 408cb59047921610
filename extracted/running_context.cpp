/*
 * Implements address lookups, printing and comparison for the running-context types. Address
 * queries walk memory_pages in order through find_chunk and covers. Each register shape prints in
 * its own format. Symbolic values compare by type, then by physical address or by name. No state
 * is kept between calls.
 */
#include "extracted/running_context.hpp"

#include <array>
#include <iomanip>
#include <sstream>
#include <utility>

#include "extracted/text_format.hpp"

namespace kavel::extracted {

namespace {

// Same kind, same selector when the kind is `selector`, and the offset inside
// [chunk offset, chunk offset + size). Measured from the chunk's start, so that a chunk that
// ends at 2^64 (the top page) still covers its bytes instead of wrapping to an empty range.
bool covers(const memory_page_chunk& chunk, const VirtualAddress& address) noexcept
{
    const VirtualAddress& start = chunk.logical_address;
    if (start.segment_register != address.segment_register) {
        return false;
    }
    if (start.segment_register == SegmentRegister::selector && start.segment_index != address.segment_index) {
        return false;
    }
    return start.offset <= address.offset && address.offset - start.offset < chunk.size;
}

// A linear scan in the server's order: the first chunk that passes both tests wins, even when a
// later chunk also covers the address. With paged_only false, an unpaged chunk can be returned.
const memory_page_chunk* find_chunk(const std::vector<memory_page_chunk>& pages, const VirtualAddress& address,
                                    bool paged_only) noexcept
{
    for (const memory_page_chunk& chunk : pages) {
        if ((chunk.paged || !paged_only) && covers(chunk, address)) {
            return &chunk;
        }
    }
    return nullptr;
}

}  // namespace

const char* symbolic_type_name(symbolic_type type) noexcept
{
    // Indexed by the numeric value of symbolic_type, so code 13 gives "SSE". The eighteenth entry
    // serves code 17, which has no enumerator.
    static constexpr std::array<const char*, 18> names = {
        "Unknown",          "Integer",     "Float", "Computation", "Memory",   "Physical memory",
        "Data named",       "Data vector part", "All purpose", "Index",  "Stack",    "Segment",
        "FPU",              "SSE",         "Internal", "Flag",     "Debug",    "Conditional flag",
    };
    const auto code = static_cast<std::uint32_t>(type);
    return code < names.size() ? names[code] : "Unknown";
}

std::ostream& operator<<(std::ostream& os, const numeric_register& reg)
{
    os << "numeric_register(";
    if (reg.defined) {
        os << "value=";
        text::hex(os, reg.value);
    } else {
        os << "undefined";
    }
    return os << ')';
}

std::ostream& operator<<(std::ostream& os, const float_register& reg)
{
    os << "float_register(";
    if (reg.defined) {
        // Bytes print from the last to the first, so {0x01, 0x02} gives 0x0201. The fill persists
        // on the stream, but setw resets after every insertion, so it is repeated for each byte.
        os << "value=0x" << std::hex << std::setfill('0');
        for (auto byte = reg.value.rbegin(); byte != reg.value.rend(); ++byte) {
            // The cast goes through unsigned char first, so a byte 0xff prints as ff rather than
            // as a sign-extended int.
            os << std::setw(2) << static_cast<unsigned>(static_cast<unsigned char>(*byte));
        }
        os << std::dec;
    } else {
        os << "undefined";
    }
    return os << ')';
}

std::ostream& operator<<(std::ostream& os, const vector_register& reg)
{
    os << "vector_register(";
    if (reg.defined) {
        os << "value=[" << std::hex << std::setfill('0');
        // Only whole 32-bit words are shown; bytes past the last multiple of four are skipped.
        const std::size_t words = reg.value.size() / 4;
        // Counts down without wrapping, because i-- tests the old value: with two words the body
        // sees 1, then 0. The index prints while the stream is in hex, so word ten shows as a.
        for (std::size_t i = words; i-- > 0;) {
            std::uint32_t word = 0;
            for (std::size_t b = 0; b < 4; ++b) {
                // Little-endian: bytes 01 00 00 00 give the word 0x00000001.
                word |= static_cast<std::uint32_t>(static_cast<unsigned char>(reg.value[4 * i + b])) << (8 * b);
            }
            os << i << "=0x" << std::setw(8) << word;
            if (i != 0) {
                os << ", ";
            }
        }
        os << std::dec << ']';
    } else {
        os << "undefined";
    }
    return os << ')';
}

unsigned char running_context::read_byte(const VirtualAddress& address) const
{
    const memory_page_chunk* chunk = find_chunk(memory_pages, address, true);
    if (chunk == nullptr) {
        return 0;
    }
    // Cannot underflow, because covers has already checked that start.offset <= address.offset.
    const std::uint64_t position = address.offset - chunk->logical_address.offset;
    // covers bounds position by the chunk's size, but the byte string may be shorter than that
    // size.
    return position < chunk->bytes.size() ? chunk->bytes[position] : 0;
}

bool running_context::is_paged(const VirtualAddress& address) const
{
    // Unlike read_byte, this takes the first covering chunk whether it is paged or not. An unpaged
    // chunk ahead of a paged one therefore makes the answer false.
    const memory_page_chunk* chunk = find_chunk(memory_pages, address, false);
    return chunk != nullptr && chunk->paged;
}

PhysicalAddress running_context::physical_address(const VirtualAddress& address) const
{
    const memory_page_chunk* chunk = find_chunk(memory_pages, address, true);
    if (chunk == nullptr) {
        return PhysicalAddress();
    }
    PhysicalAddress result;
    // Validity comes from the chunk. The offset is the chunk's physical base plus the distance
    // into the chunk: base 0x5000, chunk at 0x1000 and address 0x1010 give 0x5010.
    result.valid = chunk->physical_address.valid;
    result.offset = chunk->physical_address.offset + (address.offset - chunk->logical_address.offset);
    return result;
}

symbolic::symbolic(const PhysicalAddress& address, std::uint16_t size)
    : physical_address(address), type(symbolic_type::memory_physical), size(size)
{
    std::ostringstream text;
    // Hex without a prefix: offset 0x1000 gives the name "1000".
    text << std::hex << address.offset;
    name = text.str();
}

symbolic::symbolic(std::string name, std::uint16_t size)
    : name(std::move(name)), type(symbolic_type::register_all_purpose), size(size)
{
}

symbolic::symbolic(std::string name, std::string content, symbolic_type type, std::uint16_t size)
    : name(std::move(name)), content(std::move(content)), type(type), size(size)
{
}

bool operator==(const symbolic& a, const symbolic& b) noexcept
{
    if (a.type != b.type) {
        return false;
    }
    if (a.type == symbolic_type::memory_physical) {
        return a.physical_address == b.physical_address;
    }
    // Content, size and the other fields play no part, so two registers with the same name and
    // type but different content compare equal.
    return a.name == b.name;
}

bool operator!=(const symbolic& a, const symbolic& b) noexcept { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const symbolic& value)
{
    return os << "symbolic(" << "name=" << value.name << ", " << "content=" << value.content << ", "
              << "type=" << symbolic_type_name(value.type) << ", " << "size=" << value.size << ')';
}

bool operator==(const symbolic_context& a, const symbolic_context& b) noexcept
{
    // Compares element by element through symbolic's operator==, so both order and length count.
    return a.registers == b.registers && a.memories == b.memories;
}

bool operator!=(const symbolic_context& a, const symbolic_context& b) noexcept { return !(a == b); }

namespace {

void write_list(std::ostream& os, const std::vector<symbolic>& values)
{
    os << '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            os << ", ";
        }
        os << values[i];
    }
    os << ']';
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const symbolic_context& context)
{
    os << "symbolic_context(" << "registers=";
    write_list(os, context.registers);
    os << ", " << "memories=";
    write_list(os, context.memories);
    return os << ')';
}

}  // namespace kavel::extracted
