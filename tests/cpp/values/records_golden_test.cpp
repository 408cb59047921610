// Exact bytes of the OS, sequence, search, string and server records, both ways (see
// support/golden.hpp), including the records whose wire order is not their field order.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "record_helpers.hpp"
#include "support/golden.hpp"

namespace {

using namespace kavel::extracted;
using test_support::both;
using test_support::bytes;
using test_support::Golden;
using test_support::hex;
using test_support::read;
using test_support::written;
using kavel::util::deserializer_string;
using kavel::util::serializer_string;

const std::string u64_0 = "0000000000000000";

// Little-endian hex of an 8-byte number, and of a string with its length.
std::string u64(std::uint64_t value)
{
    std::string out;
    for (int i = 0; i < 8; ++i) {
        out += hex(std::string(1, static_cast<char>(value >> (8 * i))));
    }
    return out + " ";
}

std::string str(const std::string& text) { return u64(text.size()) + hex(text) + " "; }

Symbol main_symbol()
{
    Symbol symbol;
    symbol.valid = true;
    symbol.source_name = "main";
    symbol.rva = 0x40;
    symbol.name = "_main";
    symbol.prototype = "int()";
    symbol.symbol_kind = 1;
    return symbol;
}
const std::string main_symbol_bytes = "01" + str("main") + u64(0x40) + str("_main") + str("int()") + "01000000";

SymbolLocation main_location()
{
    SymbolLocation location;
    location.binary_location.binary.path = "/a";
    location.binary_location.location_first = 3;
    location.binary_location.location_second = 4;
    location.symbol = main_symbol();
    return location;
}
const std::string main_location_bytes = str("/a") + u64(3) + u64(4) + main_symbol_bytes;

MappedBinary two_areas()
{
    MappedBinary binary;
    binary.binary_id = "lib";
    binary.base_address = 0x400000;
    binary.memory_areas = {{0x400000, 0x1000}, {0x402000, 0x10}};
    return binary;
}
const std::string two_areas_bytes =
    "0000400000000000 " + str("lib") + u64(2) + "0000400000000000 0010000000000000 0020400000000000 1000000000000000";

sequence_in_run full_sequence()
{
    sequence_in_run sequence;
    sequence.run_id = 1;
    sequence.index = 2;
    sequence.sequence.address = VirtualAddress(0x40);
    sequence.sequence.size = 16;
    sequence.sequence.annotations = {"a"};
    sequence.trace_infos = {{3, "x"}, {-1, "y"}};
    sequence.symbol_location = main_location();
    sequence.has_bug = true;
    sequence.children_have_bugs = false;
    sequence.extra_u16 = 0x0102;
    sequence.extra_u32 = 0x03040506;
    sequence.extra_u64a = 7;
    sequence.extra_u64b = 8;
    return sequence;
}
const std::string full_sequence_bytes = u64(1) + u64(2) + "4000000000000000 0000 01 " + u64(16) + u64(1) + str("a") +
                                        u64(2) + "FFFFFFFF " + str("y") + "03000000 " + str("x") + main_location_bytes +
                                        " 01 00 0201 06050403 " + u64(7) + u64(8);

instruction movsb()
{
    instruction value;
    value.exception = "pf";
    value.offset = 0x40;
    value.prefixes = "rep";
    value.mnemonic = "movsb";
    value.operands = {"a", "b"};
    value.raw_instruction = {0xF3, 0xA4};
    value.extra_flag = true;
    return value;
}
const std::string movsb_bytes =
    str("pf") + u64(0x40) + str("rep") + str("movsb") + u64(2) + str("a") + str("b") + u64(2) + "F3A4 01";

String hello()
{
    String value;
    value.id = 9;
    value.data = "hi";
    value.first_access = 10;
    value.last_access = 20;
    value.address = VirtualAddress(0x7000);
    value.size = 2;
    value.is_utf16 = true;
    return value;
}
const std::string hello_bytes = u64(9) + str("hi") + u64(10) + u64(20) + "0070000000000000 0000 01 " + u64(2) + "01";

std::vector<Golden> rows()
{
    Process init{true, 0x1000, 1, 2, ""};
    Process named{false, 5, 6, 7, "init"};

    MappedBinary one_letter;
    one_letter.binary_id = "a";
    one_letter.base_address = 1;

    SymbolContext context;
    context.valid = true;
    context.binary = one_letter;
    context.symbol = main_symbol();
    context.rva = 0x44;

    BinaryLocation location;
    location.binary.path = "/a";
    location.location_first = 3;
    location.location_second = 4;

    mini_sequence annotated;
    annotated.address = VirtualAddress(0x23, 0x1000);
    annotated.size = 5;
    annotated.annotations = {"x", ""};

    sequence_instructions with_code;
    with_code.sequence = full_sequence();
    with_code.instructions = {movsb(), instruction()};

    criterion by_address;
    by_address.type = criterion_type::address;
    by_address.effect = criterion_effect::invert_match;
    by_address.accuracy = criterion_accuracy::regexp;
    by_address.case_sensitive = true;
    by_address.address = 4096;
    by_address.pattern = "abc";

    criterion by_binary;
    by_binary.type = criterion_type::binary;
    by_binary.accuracy = criterion_accuracy::contains;
    by_binary.pattern = "k";

    search_request any_of({by_binary, criterion()}, false);
    any_of.max_results = 5;
    any_of.max_sequences = 1000;

    search_result found;
    found.content = {{10, 0x1000, 0x2000}};
    found.remaining_range = execution_range("r", 5, 3, -1);

    StringsResumeKey key{true, 7, 8};
    StringsResult page;
    page.results = {hello()};
    page.resume_key = key;

    dereferenced_string_accesses accesses;
    accesses.unique_id = 1;
    accesses.sequences = {2};
    accesses.extra_values = {3};
    accesses.physical_addresses = {PhysicalAddress(0x10)};
    accesses.linear_addresses = {VirtualAddress(SegmentRegister::fs, 0x20)};
    accesses.sizes = {4};
    accesses.symbols = {main_location()};
    accesses.is_write = {0, 2};

    kavel::extracted::log message{"m", kavel::engine::log::level_type::error, execution_point("r", 5, 2)};

    server_summary summary;
    summary.project = "p";
    summary.trace_path = "t";
    summary.version = "v";
    summary.extra_flag = 0xAB;
    summary.server_mode = server_summary::ServerMode::Trace;
    summary.server_arch = server_summary::ServerArch::AArch64;

    framebuffer frame{0xFFFFFFFF, 2, 255, 3, 4, PhysicalAddress(0x1000)};

    return {
        // OS records
        read("process with an empty name", init, "01 0010000000000000 0100000000000000 0200000000000000" + u64_0),
        read("invalid process", named, "00" + u64(5) + u64(6) + u64(7) + str("init")),
        both("binary", Binary{"/bin/ls"}, "0700000000000000 2F62696E2F6C73"),
        read("mapped area", MappedMemoryArea{0x1000, 0x2000}, u64(0x1000) + u64(0x2000)),
        read("mapped binary, base address first", one_letter, "0100000000000000 0100000000000000 61" + u64_0),
        read("mapped binary with areas", two_areas(), two_areas_bytes),
        read("list of mapped binaries", std::vector<MappedBinary>{one_letter, two_areas()},
             u64(2) + "0100000000000000 0100000000000000 61" + u64_0 + two_areas_bytes),
        both("default symbol", Symbol(), "00" + u64_0 + u64_0 + u64_0 + u64_0 + "00000000"),
        both("symbol", main_symbol(), main_symbol_bytes),
        read("symbol context", context,
             "01 0100000000000000 0100000000000000 61" + u64_0 + main_symbol_bytes + u64(0x44)),
        both("binary location", location, str("/a") + u64(3) + u64(4)),
        both("symbol location", main_location(), main_location_bytes),
        read("list of symbol locations", std::vector<SymbolLocation>{main_location(), SymbolLocation()},
             u64(2) + main_location_bytes + std::string(2 * (24 + 37), '0')),

        // instructions and sequences
        read("instruction", movsb(), movsb_bytes),
        read("default instruction", instruction(), u64_0 + u64_0 + u64_0 + u64_0 + u64_0 + u64_0 + "00"),
        both("default mini sequence", mini_sequence(), "0000000000000000 0000 01 0000000000000000 0000000000000000"),
        both("annotated mini sequence", annotated, "0010000000000000 2300 00" + u64(5) + u64(2) + str("x") + u64_0),
        both("sequence in run, every field", full_sequence(), full_sequence_bytes),
        both("default sequence in run", sequence_in_run(),
             u64_0 + u64_0 + "0000000000000000 0000 01" + u64_0 + u64_0 + u64_0 +
                 std::string(2 * (24 + 37), '0') + "00 00 0000 00000000" + u64_0 + u64_0),
        read("sequence instructions", with_code,
             full_sequence_bytes + u64(2) + movsb_bytes + u64_0 + u64_0 + u64_0 + u64_0 + u64_0 + u64_0 + "00"),

        // searches: criteria and requests are sent, items and results received
        written("default criterion", criterion(), std::string(40, '0')),
        written("address criterion, flags before the pattern", by_address,
                "02 01 02 01 0010000000000000 0300000000000000 616263"),
        written("default request", search_request(), "01 0000000000000000 01 00000000 0000000000000000"),
        written("request of any criterion, need_all first", any_of,
                "00" + u64(2) + "01 00 01 00" + u64_0 + str("k") + std::string(40, '0') + "01 05000000" + u64(1000)),
        written("request from one criterion", search_request(by_address),
                "01" + u64(1) + "02 01 02 01 0010000000000000 0300000000000000 616263 01 00000000" + u64_0),
        read("search item", search_item{10, 0x1000, 0x2000}, u64(10) + u64(0x1000) + u64(0x2000)),
        read("search result", found,
             u64(1) + u64(10) + u64(0x1000) + u64(0x2000) + str("r") + u64(5) + "FFFFFFFF" + u64(3)),

        // strings
        both("default resume key", StringsResumeKey(), std::string(34, '0')),
        both("resume key", key, "01" + u64(7) + u64(8)),
        written("content query without a key, head last", StringsContainQuery("abc", 10),
                "0300000000000000 616263 0A00000000000000 00 0000000000000000 0000000000000000 01"),
        written("range query without a key, head last", StringsRangeQuery(TransitionRange(5, 9), 10),
                "0500000000000000 0900000000000000 0A00000000000000 01 0000000000000000 0000000000000000 01"),
        written("content query with a key", StringsContainQuery("", 1, key),
                u64_0 + u64(1) + "01" + u64(7) + u64(8) + "01"),
        written("range query with an invalid key", StringsRangeQuery(TransitionRange(1, 2), 3, StringsResumeKey()),
                u64(1) + u64(2) + u64(3) + "00" + u64_0 + u64_0 + "01"),
        written("default content query", StringsContainQuery(), u64_0 + std::string(52, '0')),
        written("default range query", StringsRangeQuery(), u64_0 + u64_0 + std::string(52, '0')),
        read("string", hello(), hello_bytes),
        read("empty strings page", StringsResult(), u64_0 + std::string(34, '0')),
        read("strings page", page, u64(1) + hello_bytes + "01" + u64(7) + u64(8)),
        read("string accesses, every list empty", dereferenced_string_accesses(), std::string(128, '0')),
        read("string accesses", accesses,
             u64(1) + u64(1) + u64(2) + u64(1) + u64(3) + u64(1) + "01 1000000000000000" + u64(1) +
                 "2000000000000000 0000 05" + u64(1) + u64(4) + u64(1) + main_location_bytes + u64(2) + "0002"),

        // server records
        read("log", message, str("m") + "02" + str("r") + u64(5) + "02000000"),
        read("server summary", summary, str("p") + str("t") + str("v") + "AB 01000000 02000000"),
        read("framebuffer", frame, "FFFFFFFF 02000000 FF 03000000 04000000 01 0010000000000000"),
    };
}

TEST(RecordBytes, WritersAndReadersMatchTheBytes) { test_support::check_golden(rows()); }

// The member writers and readers that the request layer calls write and read the same
// bytes as the free ones; the head of a strings query is written alone through its base.
TEST(RecordBytes, MemberWritersAndReaders)
{
    criterion by_symbol;
    by_symbol.pattern = "f";
    serializer_string criterion_bytes;
    by_symbol.serialize(criterion_bytes);
    EXPECT_EQ(hex(criterion_bytes.payload()), hex(bytes("00 00 00 00" + u64_0 + str("f"))));

    serializer_string sequence_bytes;
    full_sequence().serialize(sequence_bytes);
    EXPECT_EQ(hex(sequence_bytes.payload()), hex(bytes(full_sequence_bytes)));

    deserializer_string from(bytes(full_sequence_bytes));
    sequence_in_run sequence;
    sequence.deserialize(from);
    EXPECT_EQ(values_test::dump(sequence), values_test::dump(full_sequence()));

    const StringsContainQuery query("abc", 10);
    serializer_string whole;
    query.serialize(whole);
    EXPECT_EQ(hex(whole.payload()), hex(bytes(str("abc") + u64(10) + "00" + u64_0 + u64_0 + "01")));
    serializer_string head;
    static_cast<const StringsQueryHead&>(query).serialize(head);
    EXPECT_EQ(hex(head.payload()), hex(bytes(u64(10) + "00" + u64_0 + u64_0 + "01")));

    const StringsRangeQuery range_query(TransitionRange(5, 9), 10);
    serializer_string range_whole;
    range_query.serialize(range_whole);
    EXPECT_EQ(range_whole.payload().size(), 42u);
}

// A sequence received and sent back keeps every field, also those no script sees; a trace
// info key sent twice keeps its first string.
TEST(RecordBytes, SequenceInRunRoundTripsAndKeepsTheFirstOfARepeatedKey)
{
    const std::string received = bytes(full_sequence_bytes);
    deserializer_string from(received);
    sequence_in_run sequence;
    sequence.trace_infos[9] = "stale";  // replaced by what is read
    kavel::util::deserialize(from, sequence);
    serializer_string to;
    kavel::util::serialize(to, sequence);
    EXPECT_EQ(hex(to.payload()), hex(received));

    const std::string repeated = u64(1) + u64(2) + "4000000000000000 0000 01 " + u64(16) + u64_0 + u64(2) +
                                 "03000000 " + str("first") + "03000000 " + str("second") +
                                 std::string(2 * (24 + 37), '0') + "00 00 0000 00000000" + u64_0 + u64_0;
    deserializer_string repeated_from(bytes(repeated));
    sequence_in_run twice;
    kavel::util::deserialize(repeated_from, twice);
    EXPECT_EQ(twice.trace_infos, (std::map<std::int32_t, std::string>{{3, "first"}}));
    EXPECT_EQ(repeated_from.remaining(), 0u);
}

}  // namespace
