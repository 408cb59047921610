// Comparison, arithmetic, predicates and lookups of the records.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers.hpp"

namespace {

using namespace values_test;
using kavel::util::deserialize;
using kavel::util::deserializer_string;

// unequal_unordered covers pairs that differ under == while neither one is less than the other.
// PhysicalAddress needs it, because its valid flag takes part in equality but not in ordering.
enum class Order { less, equal, greater, unequal_unordered };

// All six operators agree with the expected relation of a and b. <= and >= are the negations
// of > and <, so two unequal values that neither precedes are both <= and >= each other.
template <class T>
void expect_order(const T& a, const T& b, Order order)
{
    EXPECT_EQ(a == b, order == Order::equal);
    EXPECT_EQ(a != b, order != Order::equal);
    EXPECT_EQ(a < b, order == Order::less);
    EXPECT_EQ(a > b, order == Order::greater);
    EXPECT_EQ(a <= b, order != Order::greater);
    EXPECT_EQ(a >= b, order != Order::less);
}

// Validity depends only on the sequence identifier: root_sequence_identifier is invalid, while an
// empty run name or a negative index still counts as valid. The two-argument constructor fills in
// the run name "Execution run".
TEST(ExecutionPoint, ValidityAndOrder)
{
    EXPECT_FALSE(execution_point().valid());
    EXPECT_TRUE(execution_point(5, 0).valid());
    EXPECT_EQ(execution_point(5, 0).run_name, "Execution run");
    EXPECT_TRUE(execution_point("", 1, -5).valid()) << "only the sequence identifier decides";
    EXPECT_FALSE(execution_point("run", root_sequence_identifier, 0).valid());

    struct Case {
        const char* name;
        execution_point a;
        execution_point b;
        Order order;
    };
    // Together these cases fix the sort keys. The run name is compared first, bytewise, so "B"
    // comes before "a" and "a" before "ab". Next comes the sequence identifier as an unsigned
    // value, so 0x8000000000000000 is greater than 1. Last comes the signed index, so -1 comes
    // before 0. An invalid point sorts after a valid point with the same run name.
    const std::vector<Case> cases = {
        {"defaults", execution_point(), execution_point(), Order::equal},
        {"main run spelled out", execution_point(5, 0), execution_point("Execution run", 5, 0), Order::equal},
        {"signed index", execution_point(5, -1), execution_point(5, 0), Order::less},
        {"run name bytewise first", execution_point("B", 9, 0), execution_point("a", 1, 0), Order::less},
        {"shorter name first", execution_point("a", 9, 0), execution_point("ab", 1, 0), Order::less},
        {"unsigned sequence", execution_point("a", 0x8000000000000000, 0), execution_point("a", 1, 0),
         Order::greater},
        {"invalid after valid", execution_point("a", root_sequence_identifier, 0), execution_point("a", 7, 9),
         Order::greater},
    };
    // SCOPED_TRACE attaches the case name to any failure reported inside this loop iteration.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_order(c.a, c.b, c.order);
    }
}

TEST(ExecutionRange, BeginEndAndEquality)
{
    struct Case {
        const char* name;
        execution_range range;
        execution_point end;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // end() adds the count to the index when an index is given (10:3 with count 5 ends at 10:8).
    // Without an index, it adds the count to the sequence and uses index -1 (10 + 5 gives 15:-1).
    // The count is cut to 32 bits, so 0x100000002 adds 2 and 1 + 2 = 3. Index and sequence sums
    // wrap: INT32_MAX + 1 gives INT32_MIN, and (2^64 - 2) + 3 gives 1.
    const std::vector<Case> cases = {
        {"sequences", execution_range(10, 5), execution_point(15, -1)},
        {"instructions", execution_range(10, 5, 3), execution_point(10, 8)},
        {"empty", execution_range(10, 0, 3), execution_point(10, 3)},
        {"count cut to 32 bits", execution_range(10, 0x100000002, 1), execution_point(10, 3)},
        {"index wraps", execution_range(10, 1, std::numeric_limits<std::int32_t>::max()),
         execution_point(10, std::numeric_limits<std::int32_t>::min())},
        {"sequence wraps", execution_range(max - 1, 3), execution_point(1, -1)},
        {"named run", execution_range("r", 2, 3, 4), execution_point("r", 2, 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.range.end(), c.end);
        // begin() rebuilds the point from the range's own run name, sequence identifier and
        // instruction index.
        EXPECT_EQ(c.range.begin(), execution_point(c.range.run_name, c.range.sequence_identifier,
                                                   c.range.instruction_index));
    }

    // The fields are run name, sequence, count and index, as the named-run case 2, 3, 4 ending at
    // r@2:7 shows. The checks below change the count, the name and the index one at a time, and
    // each change breaks equality.
    const execution_range base("r", 1, 2, 3);
    EXPECT_EQ(base, execution_range("r", 1, 2, 3));
    EXPECT_NE(base, execution_range("r", 1, 9, 3));
    EXPECT_NE(base, execution_range("s", 1, 2, 3));
    EXPECT_NE(base, execution_range("r", 1, 2, 4));
    // A default range is valid, while a range starting at the largest sequence identifier is not.
    EXPECT_TRUE(execution_range().valid());
    EXPECT_FALSE(execution_range(max, 1).valid());
}

TEST(VirtualAddress, ComparisonAndArithmetic)
{
    // cs5 stores index 5 on a cs address. The second case shows that the index is ignored unless
    // the address is selector-based.
    VirtualAddress cs5(SegmentRegister::cs, 16);
    cs5.segment_index = 5;
    struct Case {
        const char* name;
        VirtualAddress a;
        VirtualAddress b;
        Order order;
    };
    // The order compares the segment kind first: selector addresses come before linear ones, and
    // linear before cs. Selector addresses then compare their index, and the offset decides last,
    // so selector 0xFFFF with offset ~0 still precedes linear 0.
    const std::vector<Case> cases = {
        {"default is linear 0", VirtualAddress(), VirtualAddress(0), Order::equal},
        {"index ignored off selector", cs5, VirtualAddress(SegmentRegister::cs, 16), Order::equal},
        {"index compared under selector", VirtualAddress(5, 16), VirtualAddress(0, 16), Order::greater},
        {"selector before linear", VirtualAddress(0xFFFF, ~0ull), VirtualAddress(0), Order::less},
        {"linear before cs", VirtualAddress(0), VirtualAddress(SegmentRegister::cs, 0), Order::less},
        {"offset last", VirtualAddress(SegmentRegister::gs, 2), VirtualAddress(SegmentRegister::gs, 1),
         Order::greater},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_order(c.a, c.b, c.order);
    }

    // Adding -1 to offset 0 wraps the offset to ~0 and keeps the selector kind and index 7.
    // Subtracting -1 wraps back to 0. The compound operators give 0 + 0x10 - 4 = 0xC.
    VirtualAddress selector(7, 0);
    const VirtualAddress below = selector + -1;
    EXPECT_EQ(below.offset, ~0ull);
    EXPECT_EQ(below.segment_register, SegmentRegister::selector);
    EXPECT_EQ(below.segment_index, 7);
    EXPECT_EQ((below - -1).offset, 0u);
    selector += 0x10;
    selector -= 4;
    EXPECT_EQ(selector, VirtualAddress(7, 0xC));
}

TEST(PhysicalAddress, EqualityLooksAtTheFlagOrderDoesNot)
{
    // The offset constructor sets valid, but a default address with only its offset assigned stays
    // invalid. The two therefore differ under ==, while the order, which looks only at offsets,
    // ranks neither as smaller.
    PhysicalAddress unset;
    unset.offset = 0x1000;
    EXPECT_TRUE(PhysicalAddress(0x1000).valid);
    expect_order(PhysicalAddress(0x1000), unset, Order::unequal_unordered);
    expect_order(PhysicalAddress(1), PhysicalAddress(2), Order::less);

    // Arithmetic keeps the flag and changes only the offset: 0x1000 + 0x10 = 0x1010, and 0 - 1
    // wraps to ~0.
    const PhysicalAddress moved = unset + 0x10;
    EXPECT_FALSE(moved.valid) << "arithmetic keeps the flag";
    EXPECT_EQ(moved.offset, 0x1010u);
    EXPECT_EQ((PhysicalAddress(0) - 1).offset, ~0ull);
}

TEST(AddressRanges, ConstructionAndEquality)
{
    // The arguments are segment, start offset and length, and end is start plus length: 0x2000 +
    // 0x100 = 0x2100. A segment of -1 keeps only its low 16 bits, 0xFFFF, and ~0 + 2 wraps the end
    // offset to 1.
    const logical_address_range range(0x10, 0x2000, 0x100);
    EXPECT_EQ(range.start, VirtualAddress(0x10, 0x2000));
    EXPECT_EQ(range.end, VirtualAddress(0x10, 0x2100));
    EXPECT_EQ(logical_address_range().start, VirtualAddress(0, 0)) << "selector 0, not linear";
    EXPECT_EQ(logical_address_range(-1, 0, 1).start.segment_index, 0xFFFF) << "low 16 bits of the segment";
    EXPECT_EQ(logical_address_range(1, ~0ull, 2).end.offset, 1u) << "the end wraps";
    EXPECT_NE(range, logical_address_range(0x10, 0x2000, 0x101));

    memory_range memory;
    memory.description = "ram";
    memory.physical_address = PhysicalAddress(0x10);
    memory.length = 4;
    memory.reserved = 1;
    const memory_range memory_copy = memory;
    EXPECT_TRUE(memory_copy == memory);
    // Each lambda changes a single field of a copy. The comparison failing every time shows that
    // all five fields take part in ==, including reserved and the nested valid flag.
    for (auto change : std::vector<void (*)(memory_range&)>{
             [](memory_range& m) { m.description += "x"; },
             [](memory_range& m) { m.physical_address.valid = false; },
             [](memory_range& m) { m.physical_address.offset += 1; },
             [](memory_range& m) { m.length += 1; },
             [](memory_range& m) { m.reserved += 1; },
         }) {
        memory_range changed = memory;
        change(changed);
        EXPECT_FALSE(changed == memory);
    }

    port_range ports;
    ports.description = "com";
    ports.port = 0x3F8;
    ports.length = 8;
    // The same check for port_range. reserved is never assigned here, so its default plus one must
    // differ from the default.
    for (auto change : std::vector<void (*)(port_range&)>{
             [](port_range& p) { p.description.clear(); },
             [](port_range& p) { p.port += 1; },
             [](port_range& p) { p.length += 1; },
             [](port_range& p) { p.reserved += 1; },
         }) {
        port_range changed = ports;
        change(changed);
        EXPECT_FALSE(changed == ports);
    }
}

TEST(MemoryAccess, PredicatesAndEquality)
{
    struct Case {
        std::uint64_t type;
        std::vector<bool> read_write_allocation_free_execution;
    };
    // access_type values 0 to 4 each turn on exactly one of the five predicates, in the order
    // read, write, allocation, free, execution. Value 9 turns on none.
    const std::vector<Case> cases = {
        {0, {true, false, false, false, false}}, {1, {false, true, false, false, false}},
        {2, {false, false, true, false, false}}, {3, {false, false, false, true, false}},
        {4, {false, false, false, false, true}}, {9, {false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        memory_access access;
        access.type = static_cast<memory_access::access_type>(c.type);
        const std::vector<bool> got = {access.read(), access.write(), access.allocation(), access.free(),
                                       access.execution()};
        EXPECT_EQ(got, c.read_write_allocation_free_execution) << "type " << c.type;
    }

    memory_access a;
    a.logical = VirtualAddress(0x40);
    // tsc, and the segment index of a linear address, are left out of ==.
    memory_access b = a;
    b.tsc = 5;
    b.logical.segment_index = 3;
    EXPECT_TRUE(a == b) << "tsc and the index of a linear address are not compared";
    // Each remaining field, including the physical address's valid flag, makes the copy unequal
    // when changed on its own.
    for (auto change : std::vector<void (*)(memory_access&)>{
             [](memory_access& m) { m.run_id = 1; },
             [](memory_access& m) { m.timestamp = 1; },
             [](memory_access& m) { m.instruction_index = 1; },
             [](memory_access& m) { m.logical.offset = 1; },
             [](memory_access& m) { m.physical.valid = true; },
             [](memory_access& m) { m.physical.offset = 1; },
             [](memory_access& m) { m.size = 1; },
             [](memory_access& m) { m.type = memory_access::access_type::write; },
             [](memory_access& m) { m.content = 1; },
         }) {
        memory_access changed = a;
        change(changed);
        EXPECT_FALSE(changed == a);
    }
}

// size is set separately from bytes, so a chunk can claim more bytes than it holds, as the fs
// chunk below does.
memory_page_chunk chunk(VirtualAddress start, std::uint64_t physical, std::vector<unsigned char> bytes, bool paged,
                        std::uint64_t size)
{
    memory_page_chunk c;
    c.logical_address = start;
    c.physical_address = PhysicalAddress(physical);
    c.bytes = std::move(bytes);
    c.size = size;
    c.paged = paged;
    return c;
}

TEST(RunningContext, LookupsTakeTheFirstMatchingChunk)
{
    running_context context;
    // The order of these chunks matters, because the first two cover the same linear range at
    // 0x1000.
    context.memory_pages = {
        chunk(VirtualAddress(0x1000), 0xA000, {1, 1, 1, 1}, false, 4),             // not paged
        chunk(VirtualAddress(0x1000), 0xB000, {0x10, 0x11, 0x12, 0x13}, true, 4),  // paged, same place
        chunk(VirtualAddress(3, 0x2000), 0xC000, {0x20, 0x21}, true, 2),           // selector 3
        chunk(VirtualAddress(SegmentRegister::fs, 0x3000), 0xD000, {0x30}, true, 8),  // claims more than it holds
        chunk(VirtualAddress(0xFFFFFFFFFFFFFFFE), 0xE000, {0x40, 0x41}, true, 2),     // ends at 2^64
    };
    struct Case {
        const char* name;
        VirtualAddress address;
        int byte;
        bool paged;
        PhysicalAddress physical;
    };
    // is_paged reports the first chunk covering the address, which is the unpaged one at 0x1000.
    // read_byte and physical_address take their answer from the paged chunk behind it: 0x1002
    // gives byte 0x12 at 0xB000 + 2. Inside the claimed size but past the stored bytes, the byte
    // reads as 0, yet the address is paged and maps to 0xD005. The chunk at 2^64 - 2 with size 2
    // still covers the last address and gives byte 0x41 at 0xE001.
    const std::vector<Case> cases = {
        {"unpaged chunk decides is_paged only", VirtualAddress(0x1002), 0x12, false, PhysicalAddress(0xB002)},
        {"end is excluded", VirtualAddress(0x1004), 0, false, PhysicalAddress()},
        {"linear chunk never covers cs", VirtualAddress(SegmentRegister::cs, 0x1000), 0, false, PhysicalAddress()},
        {"same selector", VirtualAddress(3, 0x2001), 0x21, true, PhysicalAddress(0xC001)},
        {"other selector", VirtualAddress(4, 0x2001), 0, false, PhysicalAddress()},
        {"linear at a selector chunk", VirtualAddress(0x2001), 0, false, PhysicalAddress()},
        {"inside the size, past the bytes", VirtualAddress(SegmentRegister::fs, 0x3005), 0, true,
         PhysicalAddress(0xD005)},
        {"last byte of the address space", VirtualAddress(0xFFFFFFFFFFFFFFFF), 0x41, true, PhysicalAddress(0xE001)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(context.read_byte(c.address), c.byte);
        EXPECT_EQ(context.is_paged(c.address), c.paged);
        EXPECT_EQ(context.physical_address(c.address), c.physical);
    }
}

TEST(Context, RegistersByIdLastEntryWinsAndUnknownIdsAreRefused)
{
    deserializer_string from(bytes("0100000000000000 0200000000000000"
                                   " 0800000000000000 0100000000000000 AA"
                                   " 0800000000000000 0100000000000000 BB"));
    Context context;
    deserialize(from, context);
    // The stream carries two entries for the same register, and only one register is expected,
    // holding the later byte 0xBB.
    ASSERT_EQ(context.registers.size(), 1u);
    EXPECT_EQ(context.registers.at(kavel::arch::Register(8)), std::vector<unsigned char>{0xBB});

    // Each of these ids must be refused with std::out_of_range and this exact message. ADD_FAILURE
    // reports a deserialization that returns without throwing.
    for (const char* id : {"8813000000000000", "FFFFFFFFFFFFFFFF"}) {
        deserializer_string bad(bytes(std::string("0000000000000000 0100000000000000 ") + id + "0000000000000000"));
        Context target;
        try {
            deserialize(bad, target);
            ADD_FAILURE() << "id " << id << " accepted";
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "The requested register id is out of range");
        }
    }
}

TEST(Symbolic, ConstructionAndEquality)
{
    // A symbolic built from a physical address takes as its name the offset in hex without a
    // prefix, so 0x100 gives "100", and its type is memory_physical. A symbolic built from a name
    // has size 0, the all-purpose register type and an invalid physical address.
    const symbolic memory(PhysicalAddress(0x100), 4);
    EXPECT_EQ(memory.name, "100");
    EXPECT_EQ(memory.type, symbolic_type::memory_physical);
    EXPECT_TRUE(memory.physical_address.valid);
    const symbolic rax("rax");
    EXPECT_EQ(rax.size, 0);
    EXPECT_EQ(rax.type, symbolic_type::register_all_purpose);
    EXPECT_FALSE(rax.physical_address.valid);

    // Memory entries compare by physical address, including its valid flag, and ignore the name.
    // Register entries compare by name and ignore the size. A register never equals a memory
    // entry, even when the names match.
    symbolic renamed = memory;
    renamed.name = "other";
    EXPECT_EQ(renamed, memory) << "memory compares by address, not name";
    EXPECT_NE(symbolic(PhysicalAddress(0x101), 4), memory);
    PhysicalAddress unset;
    unset.offset = 0x100;
    EXPECT_NE(symbolic(unset, 4), memory) << "the flag is compared";
    EXPECT_EQ(symbolic("rax", 8), rax) << "registers compare by name";
    EXPECT_NE(symbolic("rbx"), rax);
    EXPECT_NE(symbolic("100", 4), memory) << "a register never equals a memory";

    // symbolic_context compares its lists entry by entry. An extra duplicate memory entry makes it
    // unequal, so duplicates are not merged.
    symbolic_context a;
    a.registers = {rax};
    a.memories = {memory};
    symbolic_context b = a;
    EXPECT_EQ(a, b);
    b.memories.push_back(memory);
    EXPECT_NE(a, b);
}

}  // namespace
