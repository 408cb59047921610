// Memory accesses of the trace, physical memory regions, chunks of memory pages, transition
// ranges, and the resume key of the paged memory-history query.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "extracted/address.hpp"
#include "extracted/paging.hpp"
#include "util/deserializer.hpp"
#include "util/serializer.hpp"

namespace kavel::extracted {

// One access to memory and the value it left.
struct memory_access {
    // Any other value the server sends is carried; no predicate is true for it.
    enum class access_type : std::uint64_t {
        read = 0,
        write = 1,
        allocation = 2,
        free = 3,
        execution = 4,
    };

    std::uint64_t run_id = 0;
    std::uint64_t timestamp = 0;
    std::uint64_t instruction_index = 0;
    VirtualAddress logical;
    PhysicalAddress physical;
    std::uint64_t size = 0;  // bytes
    access_type type = access_type::read;
    std::uint64_t content = 0;  // memory after the access
    std::uint64_t tsc = 0;

    bool read() const noexcept { return type == access_type::read; }
    bool write() const noexcept { return type == access_type::write; }
    bool allocation() const noexcept { return type == access_type::allocation; }
    bool free() const noexcept { return type == access_type::free; }
    bool execution() const noexcept { return type == access_type::execution; }
};

// Every field but tsc; the logical address by VirtualAddress equality.
bool operator==(const memory_access& a, const memory_access& b) noexcept;
bool operator!=(const memory_access& a, const memory_access& b) noexcept;
// read, write, allocation, free, execution, or "unknown (n)"
std::ostream& operator<<(std::ostream& os, memory_access::access_type type);
std::ostream& operator<<(std::ostream& os, const memory_access& access);

// A region of physical memory that the machine has.
struct PhysicalMemoryRegion {
    std::uint64_t begin = 0;
    std::uint64_t size = 0;  // bytes
};

std::ostream& operator<<(std::ostream& os, const PhysicalMemoryRegion& region);

// A chunk of a memory page with its bytes. A paged chunk is expected to hold `size` bytes;
// lookups never read past `bytes` whatever `size` says.
struct memory_page_chunk {
    VirtualAddress logical_address;
    PhysicalAddress physical_address;
    std::vector<unsigned char> bytes;
    std::uint64_t size = 0;
    bool paged = false;  // mapped in physical memory
};

std::ostream& operator<<(std::ostream& os, const memory_page_chunk& chunk);

// [begin, end) of transition numbers.
struct TransitionRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;

    TransitionRange() = default;
    TransitionRange(std::uint64_t begin, std::uint64_t end) : begin(begin), end(end) {}
};

// Where a page of the memory history resumes. Numbers never filled hold unfilled_key.
struct MemoryHistoryResumeKey {
    static constexpr std::uint64_t unfilled_key = 0xBADBADBADBADCAFEULL;

    std::uint64_t transition_id = unfilled_key;
    std::uint64_t row_id = unfilled_key;
    bool has_row_id = false;  // the key carries a row to resume from
};

using MemoryHistoryQuery = PartialQuery<MemoryHistoryResumeKey>;
using MemoryHistoryResult = PartialResult<memory_access, MemoryHistoryResumeKey>;

}  // namespace kavel::extracted

namespace kavel::util {

// run id, timestamp, instruction index, logical, physical, size, type, content, tsc
// (8 bytes each but the addresses): 76 bytes.
template <class D>
void deserialize(D& from, extracted::memory_access& access)
{
    from.template register_type<extracted::memory_access>();
    deserialize(from, access.run_id);
    deserialize(from, access.timestamp);
    deserialize(from, access.instruction_index);
    deserialize(from, access.logical);
    deserialize(from, access.physical);
    deserialize(from, access.size);
    deserialize(from, access.type);
    deserialize(from, access.content);
    deserialize(from, access.tsc);
}

template <class D>
void deserialize(D& from, extracted::PhysicalMemoryRegion& region)
{
    from.template register_type<extracted::PhysicalMemoryRegion>();
    deserialize(from, region.begin);
    deserialize(from, region.size);
}

// logical, physical, the bytes (count, then each), size (8 bytes), paged (1 byte)
template <class D>
void deserialize(D& from, extracted::memory_page_chunk& chunk)
{
    from.template register_type<extracted::memory_page_chunk>();
    deserialize(from, chunk.logical_address);
    deserialize(from, chunk.physical_address);
    chunk.bytes.clear();
    deserialize(from, chunk.bytes);
    deserialize(from, chunk.size);
    deserialize(from, chunk.paged);
}

template <class S>
void serialize(S& to, const extracted::TransitionRange& range)
{
    if (to.enter_record(range)) {
        return;
    }
    serialize(to, range.begin);
    serialize(to, range.end);
}

// has_row_id (1 byte), transition id, row id (8 bytes each): not the field order.
template <class S>
void serialize(S& to, const extracted::MemoryHistoryResumeKey& key)
{
    if (to.enter_record(key)) {
        return;
    }
    serialize(to, key.has_row_id);
    serialize(to, key.transition_id);
    serialize(to, key.row_id);
}

template <class D>
void deserialize(D& from, extracted::MemoryHistoryResumeKey& key)
{
    from.template register_type<extracted::MemoryHistoryResumeKey>();
    deserialize(from, key.has_row_id);
    deserialize(from, key.transition_id);
    deserialize(from, key.row_id);
}

}  // namespace kavel::util
