// The traced machine at one point of the trace, as the server reports it: register values
// in three shapes, running contexts with the memory they include, raw CPU contexts by
// register, and symbolic values. Only read from the server, never sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "arch/register.hpp"
#include "extracted/address.hpp"
#include "extracted/memory.hpp"
#include "util/deserializer.hpp"

namespace kavel::extracted {

// Category of a register in a running context. Not kavel::arch::Register::Category: it adds
// `unknown` and swaps the numbers of the two flag kinds. Four bytes on the wire.
enum class register_category : std::uint32_t {
    general_purpose = 0,
    pc = 1,
    condensed_flags = 2,
    flags = 3,
    control_register = 4,
    segment_register = 5,
    fpu = 6,
    fpu_flags = 7,
    simd = 8,
    simd_flags = 9,
    debug_register = 10,
    msr_register = 11,
    special_purpose = 12,
    unknown = 13,
};

// Type of a symbolic value; for registers also their group. Four bytes on the wire. The
// server may also send 17 (a conditional flag), which has no name here but a text.
enum class symbolic_type : std::uint32_t {
    unknown = 0,
    integer = 1,
    floating = 2,
    computation = 3,
    memory = 4,
    memory_physical = 5,
    data_named = 6,
    data_vector_part = 7,
    register_all_purpose = 8,
    register_index = 9,
    register_stack = 10,
    register_segment = 11,
    register_fpu = 12,
    register_sse = 13,
    register_internal = 14,
    register_flag = 15,
    register_debug = 16,
};

// "Unknown", "Integer", ... "Conditional flag" (17); "Unknown" for values outside the table.
const char* symbolic_type_name(symbolic_type type) noexcept;

// A register holding a 64-bit number.
struct numeric_register {
    symbolic_type type = symbolic_type::unknown;
    std::uint64_t value = 0;
    std::string str_format;
    bool extra_flag = false;  // kept as the server sent it
    bool defined = false;     // the value is known
};

// The raw bytes of a floating-point register, least significant first.
struct float_register {
    std::string value;
    std::string str_format;
    bool defined = false;
};

// The raw bytes of a vector register, least significant first.
struct vector_register {
    std::string value;
    std::string str_format;
    bool defined = false;
};

// numeric_register(value=ff) or numeric_register(undefined)
std::ostream& operator<<(std::ostream& os, const numeric_register& reg);
// float_register(value=0x0201): bytes from the last to the first
std::ostream& operator<<(std::ostream& os, const float_register& reg);
// vector_register(value=[1=0x00000002, 0=0x00000001]): 32-bit words from the last
std::ostream& operator<<(std::ostream& os, const vector_register& reg);

// The machine at a point in time. Maps are keyed by register name; memory_pages keeps the
// server's order, which decides the lookups (first matching chunk wins).
struct running_context {
    std::map<std::string, numeric_register> numeric_registers;
    std::map<std::string, float_register> float_registers;
    std::map<std::string, vector_register> vector_registers;
    std::map<std::string, std::size_t> register_ids;
    std::map<std::string, register_category> register_categories;
    std::vector<memory_page_chunk> memory_pages;

    // The byte at `address` in the first paged chunk covering it; 0 when none does (or
    // when that chunk holds fewer bytes than its size claims).
    unsigned char read_byte(const VirtualAddress& address) const;
    // `paged` of the first chunk covering `address`, paged or not; false when none does.
    bool is_paged(const VirtualAddress& address) const;
    // The physical address behind `address` through the first paged chunk covering it;
    // not valid with offset 0 when none does.
    PhysicalAddress physical_address(const VirtualAddress& address) const;

    // Same as kavel::util::deserialize(from, *this).
    template <class D>
    void deserialize(D& from);
};

// The states before and after a range of the trace.
struct running_context_range {
    running_context before;
    running_context after;
};

// Raw bytes of every root register, with the address space id.
struct Context {
    std::uint64_t asid = 0;
    std::map<arch::Register, std::vector<unsigned char>> registers;
};

// A symbolic register or buffer of physical memory.
struct symbolic {
    std::string name;  // register name, or the physical offset in hexadecimal
    std::string content;
    PhysicalAddress physical_address;  // where a memory buffer lies
    VirtualAddress virtual_address;    // kept as the server sent it
    bool extra_flag = false;           // kept as the server sent it
    symbolic_type type = symbolic_type::unknown;
    bool read_only = false;
    std::uint16_t size = 0;  // bytes

    symbolic() = default;
    // A physical memory buffer, named after its offset.
    symbolic(const PhysicalAddress& address, std::uint16_t size);
    // A register.
    explicit symbolic(std::string name, std::uint16_t size = 0);
    symbolic(std::string name, std::string content, symbolic_type type, std::uint16_t size);
};

// Same type, then the physical address (offset and flag) for memory_physical, the name
// otherwise.
bool operator==(const symbolic& a, const symbolic& b) noexcept;
bool operator!=(const symbolic& a, const symbolic& b) noexcept;
// symbolic(name=rax, content=, type=All purpose, size=8)
std::ostream& operator<<(std::ostream& os, const symbolic& value);

// Symbolic registers and memories between two points.
struct symbolic_context {
    std::vector<symbolic> registers;
    std::vector<symbolic> memories;
};

bool operator==(const symbolic_context& a, const symbolic_context& b) noexcept;
bool operator!=(const symbolic_context& a, const symbolic_context& b) noexcept;
std::ostream& operator<<(std::ostream& os, const symbolic_context& context);

}  // namespace kavel::extracted

namespace kavel::util {

// type (4 bytes), value (8 bytes), str_format, extra_flag, defined
template <class D>
void deserialize(D& from, extracted::numeric_register& reg)
{
    from.template register_type<extracted::numeric_register>();
    deserialize(from, reg.type);
    deserialize(from, reg.value);
    deserialize(from, reg.str_format);
    deserialize(from, reg.extra_flag);
    deserialize(from, reg.defined);
}

template <class D>
void deserialize(D& from, extracted::float_register& reg)
{
    from.template register_type<extracted::float_register>();
    deserialize(from, reg.value);
    deserialize(from, reg.str_format);
    deserialize(from, reg.defined);
}

template <class D>
void deserialize(D& from, extracted::vector_register& reg)
{
    from.template register_type<extracted::vector_register>();
    deserialize(from, reg.value);
    deserialize(from, reg.str_format);
    deserialize(from, reg.defined);
}

// The five maps in field order (a name repeated in one map keeps its first value), then the
// memory chunks; what the target held is replaced.
template <class D>
void deserialize(D& from, extracted::running_context& context)
{
    from.template register_type<extracted::running_context>();
    context.numeric_registers.clear();
    deserialize(from, context.numeric_registers);
    context.float_registers.clear();
    deserialize(from, context.float_registers);
    context.vector_registers.clear();
    deserialize(from, context.vector_registers);
    context.register_ids.clear();
    deserialize(from, context.register_ids);
    context.register_categories.clear();
    deserialize(from, context.register_categories);
    context.memory_pages.clear();
    deserialize(from, context.memory_pages);
}

template <class D>
void deserialize(D& from, extracted::running_context_range& range)
{
    from.template register_type<extracted::running_context_range>();
    deserialize(from, range.before);
    deserialize(from, range.after);
}

// asid, count, then per register its id (8 bytes) and its bytes. Ids are checked against
// the register table (std::out_of_range); a repeated id keeps the later bytes.
template <class D>
void deserialize(D& from, extracted::Context& context)
{
    from.template register_type<extracted::Context>();
    deserialize(from, context.asid);
    std::uint64_t count = 0;
    deserialize(from, count);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t id = 0;
        deserialize(from, id);
        std::vector<unsigned char> bytes;
        deserialize(from, bytes);
        context.registers[arch::Register(arch::check_register_id(id))] = std::move(bytes);
    }
}

// name, physical address, virtual address, extra_flag, content, type (4 bytes), read_only,
// size (2 bytes): not the field order.
template <class D>
void deserialize(D& from, extracted::symbolic& value)
{
    from.template register_type<extracted::symbolic>();
    deserialize(from, value.name);
    deserialize(from, value.physical_address);
    deserialize(from, value.virtual_address);
    deserialize(from, value.extra_flag);
    deserialize(from, value.content);
    deserialize(from, value.type);
    deserialize(from, value.read_only);
    deserialize(from, value.size);
}

}  // namespace kavel::util

namespace kavel::extracted {

template <class D>
void running_context::deserialize(D& from)
{
    util::detail::deserialize_value(from, *this);
}

}  // namespace kavel::extracted
