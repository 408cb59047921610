// Text forms of the records, verbatim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extracted/byte_buffer.hpp"
#include "helpers.hpp"

namespace {

using namespace values_test;

// Pairs the produced text with its exact expected form for the loop at the end of the file.
struct TextCase {
    std::string got;
    std::string want;
};

std::vector<TextCase> text_cases()
{
    // In the expected text, length prints in hex with 0x, and the physical address prints as phy:
    // followed by lowercase hex.
    memory_range bios;
    bios.description = "bios";
    bios.physical_address = PhysicalAddress(0xE0000);
    bios.length = 0x20000;

    port_range com;
    com.description = "com1";
    com.port = 0x3F8;
    com.length = 8;

    memory_access access;
    access.run_id = 1;
    access.timestamp = 20;
    access.instruction_index = 300;
    access.logical = VirtualAddress(SegmentRegister::ds, 0xABC);
    access.physical = PhysicalAddress(0x1ABC);
    // The expected text shows size=4, and tsc does not appear. The cast type 0x100000009 prints as
    // "unknown (9)".
    access.size = 0x100000004;  // only the low 32 bits are shown
    access.type = memory_access::access_type::allocation;
    access.content = 0xFF;
    access.tsc = 99;
    memory_access odd_access;
    odd_access.type = static_cast<memory_access::access_type>(0x100000009);

    // Only the length of bytes appears in the text, as "<string of 4096 bytes>".
    memory_page_chunk page;
    page.logical_address = VirtualAddress(0x7000);
    page.physical_address = PhysicalAddress(0x3000);
    page.bytes.resize(4096);
    page.size = 4096;
    page.paged = true;

    // An undefined register prints "undefined" whatever its value holds. A defined one prints its
    // value in hex without a prefix, so 255 prints as ff and 0 as 0.
    numeric_register numeric;
    numeric.value = 255;
    numeric_register numeric_zero;
    numeric_zero.defined = true;
    numeric_register numeric_defined = numeric;
    numeric_defined.defined = true;

    // The float value prints its bytes in reverse order after 0x, so bytes 01 02 print as 0x0201.
    // An empty value prints just 0x.
    float_register float_value;
    float_value.value = std::string("\x01\x02", 2);
    float_value.defined = true;
    float_register float_empty;
    float_empty.defined = true;

    // The value splits into little-endian 32-bit words, listed from the highest index down.
    // Indexes print in hex, so word 10 appears as a. Three bytes make no whole word and print as
    // [], and the two extra bytes after eleven words are dropped.
    vector_register two_words;
    two_words.value = std::string("\x01\0\0\0\x02\0\0\0", 8);
    two_words.defined = true;
    vector_register short_value;
    short_value.value = "abc";
    short_value.defined = true;
    vector_register eleven_words;
    for (char i = 0; i < 11; ++i) {
        eleven_words.value += std::string{i, 0, 0, 0};
    }
    eleven_words.value += "xy";  // bytes beyond the last whole word are not shown
    eleven_words.defined = true;

    const symbolic memory(PhysicalAddress(0x100), 4);
    const symbolic rax("rax");
    symbolic_context both_kinds;
    both_kinds.registers = {rax};
    // Duplicate memory entries are each printed.
    both_kinds.memories = {memory, memory};

    // A segment kind outside the named ones prints as unknown(200).
    VirtualAddress unknown_kind(static_cast<SegmentRegister>(200), 1);

    // An execution_range prints its last instruction as index + count - 1, so 10:3 with count 5
    // prints 3-7. Without an index, the sequence numbers print instead, as 10-14. Counts of 1 and
    // 0 both print a single position. symbolic_type_name maps 17 to "Conditional flag" and both 18
    // and unknown to "Unknown". to_string keeps the embedded zero byte.
    return {
        {text(execution_point(12, 3)), "execution_point([Execution run@12:3])"},
        {text(execution_point(12, -1)), "execution_point([Execution run@12])"},
        {text(execution_point()), "execution_point()"},
        {text(execution_point("run", root_sequence_identifier, 4)), "execution_point()"},
        {text(execution_range(10, 5, 3)), "execution_range([Execution run@10:3-7])"},
        {text(execution_range(10, 5)), "execution_range([Execution run@10-14])"},
        {text(execution_range(10, 1, 3)), "execution_range([Execution run@10:3])"},
        {text(execution_range(10, 0, 3)), "execution_range([Execution run@10:3])"},
        {text(execution_range("r", 5, 3, -1)), "execution_range([r@5-7])"},
        {text(execution_range("r", 5, 1, -1)), "execution_range([r@5])"},
        {text(execution_range()), "execution_range([@0:0])"},
        {text(execution_range("r", root_sequence_identifier, 3, 0)), "execution_range()"},
        {text(VirtualAddress(0x1000)), "lin:0x1000"},
        {text(VirtualAddress()), "lin:0"},
        {text(VirtualAddress(0x23, 0x1000)), "0x23:0x1000"},
        {text(VirtualAddress(0, 0)), "0:0"},
        {text(VirtualAddress(SegmentRegister::fs, 0x30)), "fs:0x30"},
        {text(VirtualAddress(SegmentRegister::ss, 0xABCDEF)), "ss:0xabcdef"},
        {text(unknown_kind), "unknown(200):0x1"},
        {VirtualAddress(SegmentRegister::none, 1).segment_string(), ""},
        {text(PhysicalAddress(0x1000)), "phy:0x1000"},
        {text(PhysicalAddress()), "phy:0"},
        {text(logical_address_range(0x10, 0x2000, 0x100)), "logical_address_range(start=0x10:0x2000, end=0x10:0x2100)"},
        {text(bios), "memory_range(description=bios, physical_address=phy:0xe0000, length=0x20000)"},
        {text(memory_range()), "memory_range(description=, physical_address=phy:0, length=0x0)"},
        {text(com), "port_range(description=com1, port=0x3f8, length=8)"},
        {text(address_space{1, 2, 3}), "address_space(start=1, end=2, base=3)"},
        {text(access),
         "memory_access(run_id=1, timestamp=20, instruction_index=300, logical=ds:0xabc, physical=phy:0x1abc, "
         "size=4, type=allocation, content=0xff)"},
        {text(odd_access.type), "unknown (9)"},
        {text(page),
         "memory_page(logical=lin:0x7000, physical=phy:0x3000, bytes=<string of 4096 bytes>, paged=1, size=4096)"},
        {text(PhysicalMemoryRegion{0x1000, 4096}), "PhysicalMemoryRegion(begin=0x1000, size=4096)"},
        {text(numeric), "numeric_register(undefined)"},
        {text(numeric_defined), "numeric_register(value=ff)"},
        {text(numeric_zero), "numeric_register(value=0)"},
        {text(float_value), "float_register(value=0x0201)"},
        {text(float_empty), "float_register(value=0x)"},
        {text(float_register()), "float_register(undefined)"},
        {text(two_words), "vector_register(value=[1=0x00000002, 0=0x00000001])"},
        {text(short_value), "vector_register(value=[])"},
        {text(vector_register()), "vector_register(undefined)"},
        {text(eleven_words),
         "vector_register(value=[a=0x0000000a, 9=0x00000009, 8=0x00000008, 7=0x00000007, 6=0x00000006, "
         "5=0x00000005, 4=0x00000004, 3=0x00000003, 2=0x00000002, 1=0x00000001, 0=0x00000000])"},
        {text(memory), "symbolic(name=100, content=, type=Physical memory, size=4)"},
        {text(rax), "symbolic(name=rax, content=, type=All purpose, size=0)"},
        {text(both_kinds),
         "symbolic_context(registers=[symbolic(name=rax, content=, type=All purpose, size=0)], "
         "memories=[symbolic(name=100, content=, type=Physical memory, size=4), "
         "symbolic(name=100, content=, type=Physical memory, size=4)])"},
        {text(symbolic_context()), "symbolic_context(registers=[], memories=[])"},
        {symbolic_type_name(static_cast<symbolic_type>(17)), "Conditional flag"},
        {symbolic_type_name(symbolic_type::unknown), "Unknown"},
        {symbolic_type_name(static_cast<symbolic_type>(18)), "Unknown"},
        {symbolic_type_name(symbolic_type::register_debug), "Debug"},
        {kavel::extracted::to_string(std::vector<unsigned char>{0x61, 0, 0x62}), std::string("a\0b", 3)},
    };
}

TEST(TextForms, AreVerbatim)
{
    // Every case is checked; a mismatch is reported and the loop goes on.
    for (const TextCase& c : text_cases()) {
        EXPECT_EQ(c.got, c.want);
    }
}

}  // namespace
