// Exact bytes of the numbers, containers, addresses, memory and register records, both ways
// (support/golden.hpp says what each row checks).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "support/golden.hpp"

namespace {

using namespace values_test;
using test_support::both;
using test_support::Golden;
using test_support::read;
using test_support::written;

// Sixteen zero hex digits, one 8-byte u64 0; every empty string, vector or map is written as this
// length or count.
const std::string u64_0 = "0000000000000000";
// The eight bytes a default resume key holds in both transition_id and row_id; they are written
// even when the key's flag byte is 00, as the default key and empty page rows show.
const std::string unfilled = "FECAADDBBAADDBBA";

std::vector<Golden> golden_rows()
{
    memory_access access;
    access.run_id = 1;
    access.timestamp = 2;
    access.instruction_index = 3;
    access.logical = VirtualAddress(SegmentRegister::ds, 0x40);
    access.logical.segment_index = 9;
    access.physical = PhysicalAddress(0x1040);
    access.size = 4;
    access.type = memory_access::access_type::write;
    access.content = 0xAABBCCDD;
    access.tsc = 0x77;
    // Field by field: run_id, timestamp and instruction_index as u64s; logical offset 0x40,
    // segment index 9 as 0900, ds as 03; physical flag 01 and offset 0x1040; size 4 and the write
    // type 1 as u64s; content DDCCBBAA widened to a u64; tsc 0x77.
    const std::string access_bytes = "0100000000000000 0200000000000000 0300000000000000"
                                     " 4000000000000000 0900 03  01 4010000000000000"
                                     " 0400000000000000 0100000000000000 DDCCBBAA00000000 7700000000000000";

    memory_page_chunk chunk;
    // The one-argument VirtualAddress comes out as offset, index 0000 and register byte 01.
    chunk.logical_address = VirtualAddress(0x7000);
    chunk.physical_address = PhysicalAddress(0x3000);
    chunk.bytes = {0xDE, 0xAD};
    chunk.size = 2;
    chunk.paged = true;
    // The byte vector is written as its length 2 and then DE AD; size follows as its own u64 2,
    // then paged as 01.
    const std::string chunk_bytes = "0070000000000000 0000 01  01 0030000000000000"
                                    " 0200000000000000 DEAD 0200000000000000 01";

    MemoryHistoryResumeKey key;
    key.has_row_id = true;
    key.transition_id = 5;
    // Written flag first: 01, then transition_id 5 and row_id 7 as u64s.
    key.row_id = 7;

    MemoryHistoryQuery query;
    query.take = 10;
    // take 10 is written as 0A; the untouched starting_key comes out as 00 plus two unfilled
    // values; Descending is written as 01.
    query.direction = QueryDirection::Descending;

    MemoryHistoryResult page;
    page.results = {access};
    page.resume_key = key;

    numeric_register rax;
    rax.type = symbolic_type::register_all_purpose;
    rax.value = 0x1234;
    rax.str_format = "x";
    rax.extra_flag = true;
    rax.defined = true;
    // type register_all_purpose is written as a 4-byte 08000000, value 0x1234 as a u64, str_format
    // "x" as length 1 and byte 78, then extra_flag and defined.
    const std::string rax_bytes = "08000000 3412000000000000 0100000000000000 78 01 01";

    float_register st0;
    st0.value = std::string("\x01\x02", 2);
    st0.defined = true;
    // The two-byte value is length-prefixed; the empty str_format is u64_0; defined is 01.
    const std::string st0_bytes = "0200000000000000 0102 " + u64_0 + " 01";

    // The maps are written in field order numeric, float, vector, ids, categories, then memory
    // pages; the empty vector map is a bare u64_0, the id 0 a u64 and flags the 4-byte 03000000.
    running_context context;
    context.numeric_registers["rax"] = rax;
    context.float_registers["st0"] = st0;
    context.register_ids["rax"] = 0;
    context.register_categories["rax"] = register_category::flags;
    context.memory_pages = {chunk};

    Context cpu;
    cpu.asid = 0x10;
    // Written as asid 0x10, map count 1, register key 8 as a u64, then the byte vector length 2
    // and AA BB.
    cpu.registers[kavel::arch::Register(8)] = {0xAA, 0xBB};

    // The wire order differs from the argument order: name, physical address, virtual address,
    // extra_flag, content, type as 4 bytes, read_only, then size 8 as the u16 0800.
    symbolic value("rax", "rax + 1", symbolic_type::register_all_purpose, 8);
    value.physical_address = PhysicalAddress(0x20);
    value.virtual_address = VirtualAddress(SegmentRegister::gs, 0x30);
    value.extra_flag = true;
    value.read_only = true;

    VirtualAddress fs(SegmentRegister::fs, 0x30);
    // fs is written as register byte 05 after the index 0700.
    fs.segment_index = 7;

    // Derived rows: the map comes out in key order a then b, whatever the initializer order;
    // logical_address_range(0x10, 0x2000, 0x100) writes start 0x2000 and end 0x2100, each with
    // index 0x10; a default running_context_range is two contexts of six zero counts, 2 × 6 × 8 =
    // 96 bytes.
    return {
        both("u64 1", std::uint64_t{1}, "0100000000000000"),
        both("i32 -1", std::int32_t{-1}, "FFFFFFFF"),
        both("i16 -2", std::int16_t{-2}, "FEFF"),
        both("bool true", true, "01"),
        both("bool false", false, "00"),
        both("enum", SegmentRegister::gs, "06"),
        both("empty string", std::string(), u64_0),
        both("string with a zero byte", std::string("a\0b", 3), "0300000000000000 610062"),
        both("absent optional", std::optional<unsigned long long>(), "00"),
        both("present optional", std::optional<unsigned long long>(5), "01 0500000000000000"),
        both("u64 vector", std::vector<unsigned long long>{1, 2}, "0200000000000000 0100000000000000 0200000000000000"),
        both("byte vector", std::vector<unsigned char>{0xAB, 0}, "0200000000000000 AB00"),
        both("string vector", std::vector<std::string>{"a", ""}, "0200000000000000 0100000000000000 61 " + u64_0),
        both("map", std::map<std::string, std::uint32_t>{{"b", 2}, {"a", 1}},
             "0200000000000000 0100000000000000 61 01000000 0100000000000000 62 02000000"),
        both("point", execution_point("ab", 1, -1), "0200000000000000 6162 0100000000000000 FFFFFFFF"),
        both("default point", execution_point(), u64_0 + "FFFFFFFFFFFFFFFF 00000000"),
        both("range", execution_range("r", 5, 3, -1), "0100000000000000 72 0500000000000000 FFFFFFFF 0300000000000000"),
        both("address fs", fs, "3000000000000000 0700 05"),
        both("address selector", VirtualAddress(7, 0x30), "3000000000000000 0700 00"),
        both("address code from the server", VirtualAddress(static_cast<SegmentRegister>(0xC8), 1),
             "0100000000000000 0000 C8"),
        both("physical", PhysicalAddress(0x1000), "01 0010000000000000"),
        both("physical invalid", PhysicalAddress(), "00 " + u64_0),
        written("logical range", logical_address_range(0x10, 0x2000, 0x100),
                "0020000000000000 1000 00  0021000000000000 1000 00"),
        both("byte range", Range<unsigned char>(3, 9), "03 09"),
        both("u64 range", Range<unsigned long long>(1, 2), "0100000000000000 0200000000000000"),
        written("physical range", Range<PhysicalAddress>(PhysicalAddress(0x10), PhysicalAddress()),
                "01 1000000000000000 00 " + u64_0),
        written("transition range", TransitionRange(3, 9), "0300000000000000 0900000000000000"),
        both("default resume key", MemoryHistoryResumeKey(), "00" + unfilled + unfilled),
        both("resume key", key, "01 0500000000000000 0700000000000000"),
        written("history query", query, "0A00000000000000 00" + unfilled + unfilled + " 01"),
        read("memory access", access, access_bytes),
        read("physical region", PhysicalMemoryRegion{0x1000, 0x2000}, "0010000000000000 0020000000000000"),
        read("page chunk", chunk, chunk_bytes),
        read("empty history page", MemoryHistoryResult(), u64_0 + "00" + unfilled + unfilled),
        read("history page", page, "0100000000000000 " + access_bytes + " 01 0500000000000000 0700000000000000"),
        read("numeric register", rax, rax_bytes),
        read("float register", st0, st0_bytes),
        read("running context", context,
             "0100000000000000 0300000000000000 726178 " + rax_bytes +        // numeric
                 " 0100000000000000 0300000000000000 737430 " + st0_bytes +  // float
                 " " + u64_0 +                                               // vector
                 " 0100000000000000 0300000000000000 726178 " + u64_0 +      // ids
                 " 0100000000000000 0300000000000000 726178 03000000" +      // categories
                 " 0100000000000000 " + chunk_bytes),
        read("running context range", running_context_range(), std::string(2 * 6 * 16, '0')),
        read("context", cpu, "1000000000000000 0100000000000000 0800000000000000 0200000000000000 AABB"),
        read("symbolic", value,
             "0300000000000000 726178  01 2000000000000000  3000000000000000 0000 06  01"
             " 0700000000000000 726178202B2031  08000000 01 0800"),
    };
}

TEST(Golden, WritersAndReadersMatchTheBytes) { test_support::check_golden(golden_rows()); }

}  // namespace
