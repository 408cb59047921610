/*
 * Gives virtual and physical addresses and the range records built on them their comparison,
 * hashing, offset arithmetic and text form. A virtual address compares by segment kind first, then
 * by selector only when the kind is SegmentRegister::selector, then by offset. Hashing reads the
 * same fields, so addresses that compare equal also hash equal. Physical addresses compare equal
 * on offset and flag but are ordered by offset alone. Adding or subtracting a signed count wraps
 * the unsigned offset.
 */
#include "extracted/address.hpp"

#include <array>
#include <sstream>

#include "extracted/hash.hpp"
#include "extracted/text_format.hpp"

namespace kavel::extracted {

namespace {

// The selector index counts only under SegmentRegister::selector, so cs addresses carrying indices
// 5 and 9 are in the same segment.
bool same_segment(const VirtualAddress& a, const VirtualAddress& b) noexcept
{
    return a.segment_register == b.segment_register &&
           (a.segment_register != SegmentRegister::selector || a.segment_index == b.segment_index);
}

}  // namespace

std::string VirtualAddress::segment_string() const
{
    if (segment_register == SegmentRegister::selector) {
        std::ostringstream text;
        text::xhex(text, segment_index);
        return text.str();
    }
    // Indexed by the enum's numeric code; entry 1 (none) is empty because operator<< writes "lin"
    // for a linear address itself.
    static const std::array<std::string, 8> names = {"selector", "", "cs", "ds", "es", "fs", "gs", "ss"};
    const auto code = static_cast<std::uint8_t>(segment_register);
    // A code of 8 or more falls past the table and is shown as a number instead.
    if (code < names.size()) {
        return names[code];
    }
    // A code the server sent outside the known kinds: shown, never looked up.
    return "unknown(" + std::to_string(code) + ")";
}

VirtualAddress& VirtualAddress::operator+=(std::int64_t n) noexcept
{
    // The cast keeps the two's-complement bits of a negative n, so 0x10 += -0x20 wraps to
    // 0xFFFFFFFFFFFFFFF0.
    offset += static_cast<std::uint64_t>(n);
    return *this;
}

VirtualAddress& VirtualAddress::operator-=(std::int64_t n) noexcept
{
    offset -= static_cast<std::uint64_t>(n);
    return *this;
}

bool operator==(const VirtualAddress& a, const VirtualAddress& b) noexcept
{
    return same_segment(a, b) && a.offset == b.offset;
}

bool operator!=(const VirtualAddress& a, const VirtualAddress& b) noexcept { return !(a == b); }

std::size_t hash_value(const VirtualAddress& address) noexcept
{
    std::size_t seed = 0;
    hash_combine(seed, static_cast<std::uint8_t>(address.segment_register));
    // The selector enters the hash only where same_segment compares it, which keeps equal
    // addresses on equal hashes.
    if (address.segment_register == SegmentRegister::selector) {
        hash_combine(seed, address.segment_index);
    }
    hash_combine(seed, address.offset);
    return seed;
}

bool operator<(const VirtualAddress& a, const VirtualAddress& b) noexcept
{
    // Kinds order by their enum code, so every selector address (code 0) sorts before every linear
    // one (code 1).
    if (a.segment_register != b.segment_register) {
        return a.segment_register < b.segment_register;
    }
    // Indices differing under another kind are ignored here, matching operator==.
    if (a.segment_register == SegmentRegister::selector && a.segment_index != b.segment_index) {
        return a.segment_index < b.segment_index;
    }
    return a.offset < b.offset;
}

bool operator>(const VirtualAddress& a, const VirtualAddress& b) noexcept { return b < a; }
bool operator<=(const VirtualAddress& a, const VirtualAddress& b) noexcept { return !(b < a); }
bool operator>=(const VirtualAddress& a, const VirtualAddress& b) noexcept { return !(a < b); }

VirtualAddress operator+(VirtualAddress a, std::int64_t n) noexcept { return a += n; }
VirtualAddress operator-(VirtualAddress a, std::int64_t n) noexcept { return a -= n; }

std::ostream& operator<<(std::ostream& os, const VirtualAddress& address)
{
    // segment_string() gives "" for a linear address, so the prefix is written here instead.
    if (address.segment_register == SegmentRegister::none) {
        os << "lin:";
    } else {
        os << address.segment_string() << ':';
    }
    return text::xhex(os, address.offset);
}

PhysicalAddress& PhysicalAddress::operator+=(std::int64_t n) noexcept
{
    offset += static_cast<std::uint64_t>(n);
    return *this;
}

PhysicalAddress& PhysicalAddress::operator-=(std::int64_t n) noexcept
{
    offset -= static_cast<std::uint64_t>(n);
    return *this;
}

bool operator==(const PhysicalAddress& a, const PhysicalAddress& b) noexcept
{
    // operator< below ignores the flag, so a valid and an invalid address at the same offset are
    // unequal while neither is less than the other.
    return a.offset == b.offset && a.valid == b.valid;
}

bool operator!=(const PhysicalAddress& a, const PhysicalAddress& b) noexcept { return !(a == b); }

std::size_t hash_value(const PhysicalAddress& address) noexcept
{
    std::size_t seed = 0;
    hash_combine(seed, address.offset);
    hash_combine(seed, address.valid);
    return seed;
}
bool operator<(const PhysicalAddress& a, const PhysicalAddress& b) noexcept { return a.offset < b.offset; }
bool operator>(const PhysicalAddress& a, const PhysicalAddress& b) noexcept { return b < a; }
bool operator<=(const PhysicalAddress& a, const PhysicalAddress& b) noexcept { return !(b < a); }
bool operator>=(const PhysicalAddress& a, const PhysicalAddress& b) noexcept { return !(a < b); }

PhysicalAddress operator+(PhysicalAddress a, std::int64_t n) noexcept { return a += n; }
PhysicalAddress operator-(PhysicalAddress a, std::int64_t n) noexcept { return a -= n; }

std::ostream& operator<<(std::ostream& os, const PhysicalAddress& address)
{
    os << "phy:";
    return text::xhex(os, address.offset);
}

bool operator==(const logical_address_range& a, const logical_address_range& b) noexcept
{
    return a.start == b.start && a.end == b.end;
}

bool operator!=(const logical_address_range& a, const logical_address_range& b) noexcept { return !(a == b); }

std::size_t hash_value(const logical_address_range& range) noexcept
{
    // Built from the two ends' own hashes, so a range hashes consistently with operator== on its
    // ends.
    std::size_t seed = hash_value(range.start);
    hash_combine(seed, hash_value(range.end));
    return seed;
}

std::ostream& operator<<(std::ostream& os, const logical_address_range& range)
{
    return os << "logical_address_range(" << "start=" << range.start << ", " << "end=" << range.end << ')';
}

bool operator==(const memory_range& a, const memory_range& b) noexcept
{
    return a.physical_address == b.physical_address && a.reserved == b.reserved && a.length == b.length &&
           a.description == b.description;
}

std::ostream& operator<<(std::ostream& os, const memory_range& range)
{
    os << "memory_range(" << "description=" << range.description << ", " << "physical_address="
       << range.physical_address << ", " << "length=0x";
    return text::hex(os, range.length) << ')';
}

bool operator==(const port_range& a, const port_range& b) noexcept
{
    return a.port == b.port && a.reserved == b.reserved && a.length == b.length && a.description == b.description;
}

std::ostream& operator<<(std::ostream& os, const port_range& range)
{
    os << "port_range(" << "description=" << range.description << ", " << "port=0x";
    // The port is written in hexadecimal after a literal "0x", while the number of ports is
    // written in decimal.
    return text::hex(os, range.port) << ", " << "length=" << range.length << ')';
}

std::ostream& operator<<(std::ostream& os, const address_space& space)
{
    return os << "address_space(" << "start=" << space.start << ", " << "end=" << space.end << ", "
              << "base=" << space.base << ')';
}

}  // namespace kavel::extracted
