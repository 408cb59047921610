/*
 * Equality and text output for memory accesses, physical memory regions and page chunks. Access
 * type names come from a switch, and any value outside the five enumerators reaches the "unknown
 * (n)" form. Addresses print through their own stream operators, while content and region starts
 * print through text::xhex.
 */
#include "extracted/memory.hpp"

#include "extracted/text_format.hpp"

namespace kavel::extracted {

bool operator==(const memory_access& a, const memory_access& b) noexcept
{
    // tsc is not compared, so accesses that differ only in tsc are equal.
    return a.run_id == b.run_id && a.timestamp == b.timestamp && a.instruction_index == b.instruction_index &&
           a.logical == b.logical && a.physical == b.physical && a.size == b.size && a.type == b.type && a.content == b.content;
}

bool operator!=(const memory_access& a, const memory_access& b) noexcept { return !(a == b); }

std::ostream& operator<<(std::ostream& os, memory_access::access_type type)
{
    switch (type) {
    case memory_access::access_type::read:
        return os << "read";
    case memory_access::access_type::write:
        return os << "write";
    case memory_access::access_type::allocation:
        return os << "allocation";
    case memory_access::access_type::free:
        return os << "free";
    case memory_access::access_type::execution:
        return os << "execution";
    }
    // This is reached only for unnamed values. The number printed is the low 32 bits of the value,
    // so 2^32 + 1 prints as "unknown (1)".
    return os << "unknown (" << static_cast<std::uint32_t>(type) << ')';
}

std::ostream& operator<<(std::ostream& os, const memory_access& access)
{
    os << "memory_access(" << "run_id=" << access.run_id << ", " << "timestamp=" << access.timestamp << ", "
       << "instruction_index=" << access.instruction_index << ", " << "logical=" << access.logical << ", "
       << "physical=" << access.physical << ", " << "size=" << static_cast<std::uint32_t>(access.size) << ", "
       << "type=" << access.type << ", " << "content=";
    // content is shown in hex form, while the other numbers before it are printed with plain
    // stream output.
    return text::xhex(os, access.content) << ')';
}

std::ostream& operator<<(std::ostream& os, const PhysicalMemoryRegion& region)
{
    os << "PhysicalMemoryRegion(" << "begin=";
    return text::xhex(os, region.begin) << ", " << "size=" << region.size << ')';
}

std::ostream& operator<<(std::ostream& os, const memory_page_chunk& chunk)
{
    // Only the byte count is printed, never the bytes themselves, and paged prints as 1 or 0.
    return os << "memory_page(" << "logical=" << chunk.logical_address << ", " << "physical="
              << chunk.physical_address << ", " << "bytes=<string of " << chunk.bytes.size() << " bytes>" << ", "
              << "paged=" << (chunk.paged ? 1 : 0) << ", " << "size=" << chunk.size << ')';
}

}  // namespace kavel::extracted
