/*
 * Equality, hashing and text output for process, binary, mapped area, symbol and symbol context
 * records. Each hash_value mixes the same fields that its operator== compares, and a MappedBinary
 * folds in the hash of each area in order. As a result, the same areas in a different order
 * compare and hash differently. Records that carry a valid flag print a fixed text when it is
 * false and skip their fields.
 */
#include "extracted/ossi.hpp"

#include "extracted/hash.hpp"
#include "extracted/text_format.hpp"

namespace kavel::extracted {

bool operator==(const Process& a, const Process& b) noexcept
{
    // valid counts too, so a valid and an invalid process with the same numbers and name are
    // unequal.
    return a.valid == b.valid && a.asid == b.asid && a.ppid == b.ppid && a.pid == b.pid && a.name == b.name;
}

bool operator!=(const Process& a, const Process& b) noexcept { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const Process& process)
{
    // An invalid process prints only the fixed text, without its fields.
    if (!process.valid) {
        return os << "Invalid Proces";
    }
    os << "Process(" << "asid=";
    return text::xhex(os, process.asid) << ", " << "ppid=" << process.ppid << ", " << "pid=" << process.pid << ", "
                                        << "name='" << process.name << "')";
}

std::ostream& operator<<(std::ostream& os, const Binary& binary)
{
    // Only the path is printed.
    return os << "Binary(" << "path=" << binary.path << ')';
}

bool operator==(const MappedMemoryArea& a, const MappedMemoryArea& b) noexcept
{
    // Only begin and size count, and the hash below mixes the same two fields.
    return a.begin == b.begin && a.size == b.size;
}

bool operator!=(const MappedMemoryArea& a, const MappedMemoryArea& b) noexcept { return !(a == b); }

std::size_t hash_value(const MappedMemoryArea& area) noexcept
{
    std::size_t seed = 0;
    hash_combine(seed, area.begin);
    hash_combine(seed, area.size);
    return seed;
}

std::ostream& operator<<(std::ostream& os, const MappedMemoryArea& area)
{
    os << "MappedMemoryArea(" << "begin=";
    return text::xhex(os, area.begin) << ", " << "size=" << area.size << ')';
}

bool operator==(const MappedBinary& a, const MappedBinary& b) noexcept
{
    return a.binary_id == b.binary_id && a.base_address == b.base_address && a.memory_areas == b.memory_areas;
}

bool operator!=(const MappedBinary& a, const MappedBinary& b) noexcept { return !(a == b); }

std::size_t hash_value(const MappedBinary& binary) noexcept
{
    std::size_t seed = 0;
    hash_combine(seed, binary.binary_id);
    hash_combine(seed, binary.base_address);
    // Areas are mixed in vector order, which matches vector equality, so the order of areas is
    // part of both the hash and the comparison.
    for (const MappedMemoryArea& area : binary.memory_areas) {
        // The area's own hash value is mixed in as a number and hashed once more by hash_combine.
        hash_combine(seed, hash_value(area));
    }
    return seed;
}

std::ostream& operator<<(std::ostream& os, const MappedBinary& binary)
{
    // This type prints under the label BinaryContext, followed by its areas in braces.
    os << "BinaryContext(" << "binary_id=" << binary.binary_id << ", " << "base_address=";
    text::xhex(os, binary.base_address) << ", " << "memory_areas=" << '{';
    const char* separator = "";
    for (const MappedMemoryArea& area : binary.memory_areas) {
        os << separator << area;
        separator = ", ";
    }
    return os << "})";
}

bool operator==(const Symbol& a, const Symbol& b) noexcept
{
    // valid counts along with the name and rva, and the hash below mixes the same three fields.
    return a.valid == b.valid && a.source_name == b.source_name && a.rva == b.rva;
}

bool operator!=(const Symbol& a, const Symbol& b) noexcept { return !(a == b); }

std::size_t hash_value(const Symbol& symbol) noexcept
{
    std::size_t seed = 0;
    hash_combine(seed, symbol.valid);
    hash_combine(seed, symbol.source_name);
    hash_combine(seed, symbol.rva);
    return seed;
}

std::ostream& operator<<(std::ostream& os, const Symbol& symbol)
{
    // An invalid symbol prints a fixed text without its name or rva.
    if (!symbol.valid) {
        return os << "Invalid Symbol";
    }
    os << "Symbol(" << "source_name=" << symbol.source_name << ", " << "rva=";
    return text::xhex(os, symbol.rva) << ')';
}

std::ostream& operator<<(std::ostream& os, const SymbolContext& context)
{
    // An invalid context prints a fixed text and does not print the binary or symbol it holds.
    if (!context.valid) {
        return os << "Invalid Symbol Context";
    }
    // binary and symbol print through their own stream operators, so a nested invalid symbol shows
    // "Invalid Symbol".
    os << "SymbolContext(" << "binary=" << context.binary << ", " << "symbol=" << context.symbol << ", " << "rva=";
    return text::xhex(os, context.rva) << ')';
}

}  // namespace kavel::extracted
