// What the recorded operating system was doing: threads, processes, binaries and where they
// are mapped, symbols, and locations inside binaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "util/deserializer.hpp"
#include "util/serializer.hpp"

namespace kavel::extracted {

// Built from the OS-information service; never travels in the classic format.
struct Thread {
    bool valid = false;
    std::uint64_t tid = 0;
    std::uint64_t pid = 0;  // the owning process
};

struct Process {
    bool valid = false;  // the record describes a process
    std::uint64_t asid = 0;
    std::uint64_t ppid = 0;
    std::uint64_t pid = 0;
    std::string name;
};

// All five fields.
bool operator==(const Process& a, const Process& b) noexcept;
bool operator!=(const Process& a, const Process& b) noexcept;
// Process(asid=0x1000, ppid=1, pid=2, name='init'), or "Invalid Proces" when not valid.
std::ostream& operator<<(std::ostream& os, const Process& process);

struct Binary {
    std::string path;
};

// Binary(path=/bin/ls)
std::ostream& operator<<(std::ostream& os, const Binary& binary);

struct MappedMemoryArea {
    std::uint64_t begin = 0;
    std::uint64_t size = 0;  // bytes
};

bool operator==(const MappedMemoryArea& a, const MappedMemoryArea& b) noexcept;
bool operator!=(const MappedMemoryArea& a, const MappedMemoryArea& b) noexcept;
// Over the fields that operator== compares.
std::size_t hash_value(const MappedMemoryArea& area) noexcept;
// MappedMemoryArea(begin=0x1000, size=4096)
std::ostream& operator<<(std::ostream& os, const MappedMemoryArea& area);

// A binary and where it is mapped; the areas keep the server's order.
struct MappedBinary {
    std::string binary_id;  // what the OS-information queries of a binary take
    std::uint64_t base_address = 0;
    std::vector<MappedMemoryArea> memory_areas;
};

// Identifier, base address, and the areas pairwise in order.
bool operator==(const MappedBinary& a, const MappedBinary& b) noexcept;
bool operator!=(const MappedBinary& a, const MappedBinary& b) noexcept;
std::size_t hash_value(const MappedBinary& binary) noexcept;
// BinaryContext(binary_id=a, base_address=0x1000, memory_areas={MappedMemoryArea(...), ...})
std::ostream& operator<<(std::ostream& os, const MappedBinary& binary);

struct Symbol {
    bool valid = false;  // the record describes a symbol
    std::string source_name;
    std::uint64_t rva = 0;  // relative to the binary
    std::string name;
    std::string prototype;
    // 0 for a function symbol, 1 for a data symbol; carried as sent, never compared or shown.
    std::uint32_t symbol_kind = 0;
};

// valid, source_name and rva only.
bool operator==(const Symbol& a, const Symbol& b) noexcept;
bool operator!=(const Symbol& a, const Symbol& b) noexcept;
std::size_t hash_value(const Symbol& symbol) noexcept;
// Symbol(source_name=main, rva=0x40), or "Invalid Symbol" when not valid.
std::ostream& operator<<(std::ostream& os, const Symbol& symbol);

// Where a point of the trace lies: binary, symbol, and the rva of the point in the binary.
struct SymbolContext {
    bool valid = false;
    MappedBinary binary;
    Symbol symbol;
    std::uint64_t rva = 0;
};

// SymbolContext(binary=BinaryContext(...), symbol=Symbol(...), rva=0x40), or
// "Invalid Symbol Context" when not valid.
std::ostream& operator<<(std::ostream& os, const SymbolContext& context);

// A place inside a binary. Both numbers are carried unchanged, never interpreted.
struct BinaryLocation {
    Binary binary;
    std::uint64_t location_first = 0;
    std::uint64_t location_second = 0;
};

struct SymbolLocation {
    BinaryLocation binary_location;
    Symbol symbol;  // the symbol at that place
};

}  // namespace kavel::extracted

namespace kavel::util {

// valid (1 byte), asid, ppid, pid (8 bytes each), name
template <class D>
void deserialize(D& from, extracted::Process& process)
{
    from.template register_type<extracted::Process>();
    deserialize(from, process.valid);
    deserialize(from, process.asid);
    deserialize(from, process.ppid);
    deserialize(from, process.pid);
    deserialize(from, process.name);
}

template <class S>
void serialize(S& to, const extracted::Binary& binary)
{
    if (to.enter_record(binary)) {
        return;
    }
    serialize(to, binary.path);
}

template <class D>
void deserialize(D& from, extracted::Binary& binary)
{
    from.template register_type<extracted::Binary>();
    deserialize(from, binary.path);
}

template <class D>
void deserialize(D& from, extracted::MappedMemoryArea& area)
{
    from.template register_type<extracted::MappedMemoryArea>();
    deserialize(from, area.begin);
    deserialize(from, area.size);
}

// base address (8 bytes), identifier, areas (count, then 16 bytes each): not the field order.
// The areas held before are dropped.
template <class D>
void deserialize(D& from, extracted::MappedBinary& binary)
{
    from.template register_type<extracted::MappedBinary>();
    deserialize(from, binary.base_address);
    deserialize(from, binary.binary_id);
    binary.memory_areas.clear();
    deserialize(from, binary.memory_areas);
}

// A whole answer: replaces what the list held (other lists of records append).
template <class D, class Alloc>
void deserialize(D& from, std::vector<extracted::MappedBinary, Alloc>& binaries)
{
    binaries.clear();
    std::uint64_t count = 0;
    deserialize(from, count);
    for (std::uint64_t i = 0; i < count; ++i) {
        extracted::MappedBinary binary;
        deserialize(from, binary);
        binaries.push_back(std::move(binary));
    }
}

// valid (1 byte), source name, rva (8 bytes), name, prototype, symbol kind (4 bytes)
template <class S>
void serialize(S& to, const extracted::Symbol& symbol)
{
    if (to.enter_record(symbol)) {
        return;
    }
    serialize(to, symbol.valid);
    serialize(to, symbol.source_name);
    serialize(to, symbol.rva);
    serialize(to, symbol.name);
    serialize(to, symbol.prototype);
    serialize(to, symbol.symbol_kind);
}

template <class D>
void deserialize(D& from, extracted::Symbol& symbol)
{
    from.template register_type<extracted::Symbol>();
    deserialize(from, symbol.valid);
    deserialize(from, symbol.source_name);
    deserialize(from, symbol.rva);
    deserialize(from, symbol.name);
    deserialize(from, symbol.prototype);
    deserialize(from, symbol.symbol_kind);
}

// valid (1 byte), the mapped binary, the symbol, rva (8 bytes)
template <class D>
void deserialize(D& from, extracted::SymbolContext& context)
{
    from.template register_type<extracted::SymbolContext>();
    deserialize(from, context.valid);
    deserialize(from, context.binary);
    deserialize(from, context.symbol);
    deserialize(from, context.rva);
}

// the binary's path, then the two numbers (8 bytes each)
template <class S>
void serialize(S& to, const extracted::BinaryLocation& location)
{
    if (to.enter_record(location)) {
        return;
    }
    serialize(to, location.binary);
    serialize(to, location.location_first);
    serialize(to, location.location_second);
}

template <class D>
void deserialize(D& from, extracted::BinaryLocation& location)
{
    from.template register_type<extracted::BinaryLocation>();
    deserialize(from, location.binary);
    deserialize(from, location.location_first);
    deserialize(from, location.location_second);
}

template <class S>
void serialize(S& to, const extracted::SymbolLocation& location)
{
    if (to.enter_record(location)) {
        return;
    }
    serialize(to, location.binary_location);
    serialize(to, location.symbol);
}

template <class D>
void deserialize(D& from, extracted::SymbolLocation& location)
{
    from.template register_type<extracted::SymbolLocation>();
    deserialize(from, location.binary_location);
    deserialize(from, location.symbol);
}

}  // namespace kavel::util
