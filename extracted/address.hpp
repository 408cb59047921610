// Addresses of the traced machine's memory: virtual (linear or through a segment) and
// physical, and ranges of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "util/deserializer.hpp"
#include "util/serializer.hpp"

namespace kavel::extracted {

// How a virtual address is formed. Values read from the server are kept as they are, also
// outside this list.
enum class SegmentRegister : std::uint8_t {
    selector = 0,  // through the segment selector in segment_index
    none = 1,      // linear address
    cs = 2,
    ds = 3,
    es = 4,
    fs = 5,
    gs = 6,
    ss = 7,
};

struct VirtualAddress {
    SegmentRegister segment_register = SegmentRegister::none;
    // The selector; meaningful only under SegmentRegister::selector (carried otherwise).
    std::uint16_t segment_index = 0;
    std::uint64_t offset = 0;

    VirtualAddress() = default;
    // Linear.
    explicit VirtualAddress(std::uint64_t offset) : offset(offset) {}
    // Through a segment selector.
    VirtualAddress(std::uint16_t segment_index, std::uint64_t offset)
        : segment_register(SegmentRegister::selector), segment_index(segment_index), offset(offset)
    {
    }
    VirtualAddress(SegmentRegister segment_register, std::uint64_t offset)
        : segment_register(segment_register), offset(offset)
    {
    }

    // What precedes ":" in the text form: the selector in hexadecimal, or the register
    // name ("" for a linear address).
    std::string segment_string() const;

    // Offsets wrap modulo 2^64; kind and segment index are kept.
    VirtualAddress& operator+=(std::int64_t n) noexcept;
    VirtualAddress& operator-=(std::int64_t n) noexcept;
};

// The segment index counts only when both sides are SegmentRegister::selector.
bool operator==(const VirtualAddress& a, const VirtualAddress& b) noexcept;
bool operator!=(const VirtualAddress& a, const VirtualAddress& b) noexcept;
bool operator<(const VirtualAddress& a, const VirtualAddress& b) noexcept;
bool operator>(const VirtualAddress& a, const VirtualAddress& b) noexcept;
bool operator<=(const VirtualAddress& a, const VirtualAddress& b) noexcept;
bool operator>=(const VirtualAddress& a, const VirtualAddress& b) noexcept;
// Over what operator== compares.
std::size_t hash_value(const VirtualAddress& address) noexcept;
VirtualAddress operator+(VirtualAddress a, std::int64_t n) noexcept;
VirtualAddress operator-(VirtualAddress a, std::int64_t n) noexcept;
// lin:0x1000, 0x23:0x1000, fs:0x30
std::ostream& operator<<(std::ostream& os, const VirtualAddress& address);

struct PhysicalAddress {
    // True when the address results from a successful translation.
    bool valid = false;
    std::uint64_t offset = 0;

    PhysicalAddress() = default;
    // A valid address.
    explicit PhysicalAddress(std::uint64_t offset) : valid(true), offset(offset) {}

    // Offsets wrap modulo 2^64; the flag is kept.
    PhysicalAddress& operator+=(std::int64_t n) noexcept;
    PhysicalAddress& operator-=(std::int64_t n) noexcept;
};

// Equality looks at offset and flag, order at the offset alone.
bool operator==(const PhysicalAddress& a, const PhysicalAddress& b) noexcept;
bool operator!=(const PhysicalAddress& a, const PhysicalAddress& b) noexcept;
bool operator<(const PhysicalAddress& a, const PhysicalAddress& b) noexcept;
bool operator>(const PhysicalAddress& a, const PhysicalAddress& b) noexcept;
bool operator<=(const PhysicalAddress& a, const PhysicalAddress& b) noexcept;
bool operator>=(const PhysicalAddress& a, const PhysicalAddress& b) noexcept;
// Over what operator== compares.
std::size_t hash_value(const PhysicalAddress& address) noexcept;
PhysicalAddress operator+(PhysicalAddress a, std::int64_t n) noexcept;
PhysicalAddress operator-(PhysicalAddress a, std::int64_t n) noexcept;
// phy:0x1000 (the flag is not shown)
std::ostream& operator<<(std::ostream& os, const PhysicalAddress& address);

struct logical_address_range {
    VirtualAddress start;
    VirtualAddress end;

    // Two selector-0 addresses at offset 0 (not linear ones).
    logical_address_range() : logical_address_range(0) {}
    // Both ends through selector `segment` (its low 16 bits): offset and offset + size.
    explicit logical_address_range(std::int64_t segment, std::uint64_t offset = 0, std::uint64_t size = 0)
        : start(static_cast<std::uint16_t>(segment), offset), end(static_cast<std::uint16_t>(segment), offset + size)
    {
    }
    logical_address_range(const VirtualAddress& start, const VirtualAddress& end) : start(start), end(end) {}
};

bool operator==(const logical_address_range& a, const logical_address_range& b) noexcept;
bool operator!=(const logical_address_range& a, const logical_address_range& b) noexcept;
std::size_t hash_value(const logical_address_range& range) noexcept;
std::ostream& operator<<(std::ostream& os, const logical_address_range& range);

// [begin, end): begin included, end excluded.
template <class T>
struct Range {
    T begin{};
    T end{};

    Range() = default;
    Range(T begin, T end) : begin(begin), end(end) {}
};

// A memory range used by a device.
struct memory_range {
    std::string description;
    PhysicalAddress physical_address;
    std::uint64_t length = 0;  // bytes
    std::uint32_t reserved = 0;
};

bool operator==(const memory_range& a, const memory_range& b) noexcept;
std::ostream& operator<<(std::ostream& os, const memory_range& range);

// A port range used by a device.
struct port_range {
    std::string description;
    std::uint16_t port = 0;
    std::uint16_t length = 0;  // number of ports
    std::uint32_t reserved = 0;
};

bool operator==(const port_range& a, const port_range& b) noexcept;
std::ostream& operator<<(std::ostream& os, const port_range& range);

struct address_space {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t base = 0;
};

std::ostream& operator<<(std::ostream& os, const address_space& space);

}  // namespace kavel::extracted

namespace kavel::util {

// offset (8 bytes), segment index (2 bytes), segment register (1 byte)
template <class S>
void serialize(S& to, const extracted::VirtualAddress& address)
{
    if (to.enter_record(address)) {
        return;
    }
    serialize(to, address.offset);
    serialize(to, address.segment_index);
    serialize(to, address.segment_register);
}

template <class D>
void deserialize(D& from, extracted::VirtualAddress& address)
{
    from.template register_type<extracted::VirtualAddress>();
    deserialize(from, address.offset);
    deserialize(from, address.segment_index);
    deserialize(from, address.segment_register);
}

// valid (1 byte), offset (8 bytes)
template <class S>
void serialize(S& to, const extracted::PhysicalAddress& address)
{
    if (to.enter_record(address)) {
        return;
    }
    serialize(to, address.valid);
    serialize(to, address.offset);
}

template <class D>
void deserialize(D& from, extracted::PhysicalAddress& address)
{
    from.template register_type<extracted::PhysicalAddress>();
    deserialize(from, address.valid);
    deserialize(from, address.offset);
}

template <class S>
void serialize(S& to, const extracted::logical_address_range& range)
{
    if (to.enter_record(range)) {
        return;
    }
    serialize(to, range.start);
    serialize(to, range.end);
}

template <class S, class T>
void serialize(S& to, const extracted::Range<T>& range)
{
    if (to.enter_record(range)) {
        return;
    }
    serialize(to, range.begin);
    serialize(to, range.end);
}

template <class D, class T>
void deserialize(D& from, extracted::Range<T>& range)
{
    from.template register_type<extracted::Range<T>>();
    deserialize(from, range.begin);
    deserialize(from, range.end);
}

}  // namespace kavel::util
