// Equality rules and constructors of the OS, sequence, search, string and server records,
// and how their readers treat answers that are short, oversized or hold unknown codes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "record_helpers.hpp"
#include "support/golden.hpp"

namespace {

using namespace kavel::extracted;
using kavel::util::deserialize;
using kavel::util::deserialize_error;
using kavel::util::deserializer_string;
using values_test::bytes;
using values_test::text;
using test_support::check_truncated;
using test_support::reads;
using test_support::Truncated;

const std::string u64_0 = "0000000000000000";
const std::string huge_length = "FFFFFFFFFFFFFF3F";  // 2^62 - 1

struct EqualityCase {
    const char* name;
    bool equal;
    bool unequal;
    bool want;
};

template <class T>
EqualityCase compare(const char* name, const T& a, const T& b, bool want)
{
    return {name, a == b, a != b, want};
}

// `base` with one change made by `change`.
template <class T>
T changed(T base, const std::function<void(T&)>& change)
{
    change(base);
    return base;
}

TEST(RecordEquality, ComparesTheFieldsOfEachRule)
{
    const Process process{true, 1, 2, 3, "p"};
    const MappedBinary binary{"b", 0x1000, {{1, 2}, {3, 4}}};

    Symbol symbol;
    symbol.valid = true;
    symbol.source_name = "main";
    symbol.rva = 0x40;

    instruction mov;
    mov.exception = "pf";
    mov.offset = 16;
    mov.prefixes = "lock";
    mov.mnemonic = "mov";
    mov.operands = {"rax", "rbx"};
    mov.raw_instruction = {0x48};

    mini_sequence sequence;
    sequence.address = VirtualAddress(0x23, 0x40);
    sequence.size = 16;
    sequence.annotations = {"a"};

    sequence_in_run in_run;
    in_run.run_id = 1;
    in_run.index = 2;
    in_run.sequence = sequence;
    in_run.trace_infos = {{1, "x"}};

    sequence_instructions with_code{in_run, {mov}};

    criterion by_symbol;
    by_symbol.pattern = "main";
    by_symbol.address = 1;
    criterion by_address;
    by_address.type = criterion_type::address;
    by_address.address = 0x1000;
    by_address.pattern = "x";
    criterion odd_type;
    odd_type.type = static_cast<criterion_type>(3);

    String text_string;
    text_string.id = 1;
    text_string.data = "hi";
    text_string.address = VirtualAddress(0x10);

    const kavel::extracted::log message{"m", kavel::engine::log::level_type::error, execution_point("r", 5, 2)};
    const scenario_item event{execution_point(1, 0), 7, 100, "boot"};

    const std::vector<EqualityCase> cases = {
        compare("process copy", process, Process(process), true),
        compare("process valid", process, changed<Process>(process, [](Process& p) { p.valid = false; }), false),
        compare("process asid", process, changed<Process>(process, [](Process& p) { p.asid = 9; }), false),
        compare("process ppid", process, changed<Process>(process, [](Process& p) { p.ppid = 9; }), false),
        compare("process pid", process, changed<Process>(process, [](Process& p) { p.pid = 9; }), false),
        compare("process name", process, changed<Process>(process, [](Process& p) { p.name = "q"; }), false),
        compare("area", MappedMemoryArea{1, 2}, MappedMemoryArea{1, 3}, false),
        compare("binary copy", binary, MappedBinary(binary), true),
        compare("binary areas swapped", binary, MappedBinary{"b", 0x1000, {{3, 4}, {1, 2}}}, false),
        compare("binary one area fewer", binary, MappedBinary{"b", 0x1000, {{1, 2}}}, false),
        compare("binary base", binary, MappedBinary{"b", 0x2000, binary.memory_areas}, false),
        compare("symbol name, prototype and kind ignored", symbol, changed<Symbol>(symbol, [](Symbol& s) {
                    s.name = "n";
                    s.prototype = "p";
                    s.symbol_kind = 1;
                }), true),
        compare("symbol rva", symbol, changed<Symbol>(symbol, [](Symbol& s) { s.rva = 0x41; }), false),
        compare("symbol validity", symbol, changed<Symbol>(symbol, [](Symbol& s) { s.valid = false; }), false),
        compare("symbol source name", symbol, changed<Symbol>(symbol, [](Symbol& s) { s.source_name = "f"; }),
                false),
        compare("instruction raw bytes and flag ignored", mov, changed<instruction>(mov, [](instruction& i) {
                    i.raw_instruction = {0x90};
                    i.extra_flag = true;
                }), true),
        compare("instruction operand count", mov,
                changed<instruction>(mov, [](instruction& i) { i.operands.push_back("rcx"); }), false),
        compare("instruction operand", mov, changed<instruction>(mov, [](instruction& i) { i.operands[1] = "rcx"; }),
                false),
        compare("instruction exception", mov, changed<instruction>(mov, [](instruction& i) { i.exception = ""; }),
                false),
        compare("instruction prefixes", mov, changed<instruction>(mov, [](instruction& i) { i.prefixes = ""; }),
                false),
        compare("instruction offset", mov, changed<instruction>(mov, [](instruction& i) { i.offset = 17; }), false),
        compare("mini sequence size and annotations ignored", sequence,
                changed<mini_sequence>(sequence, [](mini_sequence& s) {
                    s.size = 1;
                    s.annotations.clear();
                }), true),
        compare("mini sequence selector", sequence,
                changed<mini_sequence>(sequence, [](mini_sequence& s) { s.address.segment_index = 0x2B; }), false),
        compare("mini sequence index ignored under a register", mini_sequence{VirtualAddress(SegmentRegister::fs, 1), 0, {}},
                changed<mini_sequence>(mini_sequence{VirtualAddress(SegmentRegister::fs, 1), 0, {}},
                                       [](mini_sequence& s) { s.address.segment_index = 5; }),
                true),
        compare("sequence in run: flags, infos, size and location ignored", in_run,
                changed<sequence_in_run>(in_run, [](sequence_in_run& s) {
                    s.has_bug = true;
                    s.children_have_bugs = true;
                    s.trace_infos.clear();
                    s.sequence.size = 99;
                    s.symbol_location.symbol.valid = true;
                    s.extra_u64b = 1;
                }), true),
        compare("sequence in run index", in_run, changed<sequence_in_run>(in_run, [](sequence_in_run& s) { s.index = 3; }),
                false),
        compare("sequence in run run", in_run, changed<sequence_in_run>(in_run, [](sequence_in_run& s) { s.run_id = 3; }),
                false),
        compare("sequence in run address", in_run,
                changed<sequence_in_run>(in_run, [](sequence_in_run& s) { s.sequence.address.offset = 0; }), false),
        compare("sequence instructions copy", with_code, sequence_instructions(with_code), true),
        compare("sequence instructions count", with_code, sequence_instructions{in_run, {mov, mov}}, false),
        compare("sequence instructions instruction", with_code, sequence_instructions{in_run, {instruction()}}, false),
        compare("symbol criteria ignore the address", by_symbol,
                changed<criterion>(by_symbol, [](criterion& c) { c.address = 2; }), true),
        compare("symbol criteria compare the case flag", by_symbol,
                changed<criterion>(by_symbol, [](criterion& c) { c.case_sensitive = true; }), false),
        compare("binary criteria compare the accuracy",
                changed<criterion>(by_symbol, [](criterion& c) { c.type = criterion_type::binary; }),
                changed<criterion>(by_symbol, [](criterion& c) {
                    c.type = criterion_type::binary;
                    c.accuracy = criterion_accuracy::regexp;
                }), false),
        compare("address criteria ignore the pattern", by_address,
                changed<criterion>(by_address, [](criterion& c) {
                    c.pattern = "y";
                    c.accuracy = criterion_accuracy::contains;
                }), true),
        compare("address criteria compare the address", by_address,
                changed<criterion>(by_address, [](criterion& c) { c.address = 0; }), false),
        compare("criteria compare the effect", by_address,
                changed<criterion>(by_address, [](criterion& c) { c.effect = criterion_effect::invert_match; }), false),
        compare("criteria compare the type", by_symbol,
                changed<criterion>(by_symbol, [](criterion& c) { c.type = criterion_type::binary; }), false),
        compare("a criterion of an unknown type equals nothing", odd_type, criterion(odd_type), false),
        compare("search items by transition", search_item{10, 1, 2}, search_item{10, 3, 4}, true),
        compare("search items of other transitions", search_item{10, 1, 2}, search_item{11, 1, 2}, false),
        compare("string copy", text_string, String(text_string), true),
        compare("string encoding", text_string, changed<String>(text_string, [](String& s) { s.is_utf16 = true; }),
                false),
        compare("string address kind", text_string,
                changed<String>(text_string, [](String& s) { s.address.segment_register = SegmentRegister::ds; }),
                false),
        compare("string last access", text_string, changed<String>(text_string, [](String& s) { s.last_access = 1; }),
                false),
        compare("log copy", message, kavel::extracted::log(message), true),
        compare("log location run", message, changed<kavel::extracted::log>(message, [](kavel::extracted::log& l) {
                    l.location.run_name = "s";
                }), false),
        compare("log location index", message,
                changed<kavel::extracted::log>(message,
                                               [](kavel::extracted::log& l) { l.location.instruction_index = -1; }),
                false),
        compare("log level", message, changed<kavel::extracted::log>(message, [](kavel::extracted::log& l) {
                    l.type = kavel::engine::log::level_type::warning;
                }), false),
        compare("scenario items by index", event, scenario_item{execution_point(), 7, 0, "other"}, true),
        compare("scenario items of other indexes", event, changed<scenario_item>(event, [](scenario_item& e) {
                    e.index = 8;
                }), false),
    };
    for (const EqualityCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.equal, c.want);
        EXPECT_EQ(c.unequal, !c.want);
    }
}

TEST(RecordConstruction, DefaultsAndConstructors)
{
    const search_request plain;
    EXPECT_TRUE(plain.criteria.empty());
    EXPECT_TRUE(plain.need_all);
    EXPECT_TRUE(plain.extra_flag);

    criterion by_address;
    by_address.type = criterion_type::address;
    const search_request single(by_address);
    ASSERT_EQ(single.criteria.size(), 1u);
    EXPECT_EQ(single.criteria[0].type, criterion_type::address);
    EXPECT_TRUE(single.need_all);
    EXPECT_TRUE(single.extra_flag);

    const search_request listed(std::vector<criterion>{by_address, criterion()}, false);
    EXPECT_EQ(listed.criteria.size(), 2u);
    EXPECT_FALSE(listed.need_all);
    EXPECT_TRUE(listed.extra_flag);
    EXPECT_EQ(listed.max_results, 0u);
    EXPECT_EQ(listed.max_sequences, 0u);
    EXPECT_TRUE(search_request(std::vector<criterion>{}).need_all);

    const StringsResumeKey key{true, 7, 8};
    const StringsContainQuery contain("abc", 10, key);
    EXPECT_EQ(values_test::dump(contain), values_test::dump(changed<StringsContainQuery>(StringsContainQuery(),
                                                                                       [&](StringsContainQuery& q) {
                                                                                           q.take = 10;
                                                                                           q.starting_key = key;
                                                                                           q.direction = QueryDirection::Descending;
                                                                                           q.string = "abc";
                                                                                       })));
    EXPECT_FALSE(StringsContainQuery("abc", 10).starting_key.valid);
    EXPECT_TRUE(StringsRangeQuery(TransitionRange(1, 2), 10).starting_key.valid);
    EXPECT_EQ(StringsRangeQuery().direction, QueryDirection::Ascending);
    EXPECT_FALSE(StringsRangeQuery().starting_key.valid);

    EXPECT_EQ(values_test::dump(Thread()), "Thread{0,0,0}");
    EXPECT_FALSE(kavel::extracted::log().location.valid());
    EXPECT_FALSE(scenario_item().validation_point.valid());
    EXPECT_EQ(server_summary().server_mode, server_summary::ServerMode::Vmi);
    EXPECT_EQ(server_summary().server_arch, server_summary::ServerArch::Amd64);
    EXPECT_EQ(mini_sequence().address.segment_register, SegmentRegister::none);
}

// Each answer ends before its record is complete, or claims more than it holds: the read
// fails at once (also when only the last field is short) and the reader stays failed.
TEST(RecordReaders, AnswersThatEndEarlyFailAtOnce)
{
    const std::string symbol_zeros(2 * 37, '0');
    const std::vector<Truncated> rows = {
        {"process cut in its name", "01" + u64_0 + u64_0 + u64_0 + "0400000000000000 6162", reads<Process>()},
        {"process name beyond any allocation", "01" + u64_0 + u64_0 + u64_0 + huge_length, reads<Process>()},
        {"area cut in its size", u64_0 + "01", reads<MappedMemoryArea>()},
        {"mapped binary with more areas than it holds", u64_0 + u64_0 + "0300000000000000" + u64_0 + u64_0,
         reads<MappedBinary>()},
        {"list of mapped binaries cut", "0200000000000000" + u64_0 + u64_0 + u64_0, reads<std::vector<MappedBinary>>()},
        {"symbol cut in its kind", symbol_zeros.substr(0, symbol_zeros.size() - 2), reads<Symbol>()},
        {"symbol context cut in its rva", "01" + u64_0 + u64_0 + u64_0 + symbol_zeros + "00", reads<SymbolContext>()},
        {"binary location cut", u64_0 + u64_0, reads<BinaryLocation>()},
        {"symbol location without its symbol", u64_0 + u64_0 + u64_0, reads<SymbolLocation>()},
        {"list of symbol locations cut", huge_length, reads<std::vector<SymbolLocation>>()},
        {"instruction raw bytes beyond any allocation", u64_0 + u64_0 + u64_0 + u64_0 + u64_0 + huge_length,
         reads<instruction>()},
        {"instruction without its flag", u64_0 + u64_0 + u64_0 + u64_0 + u64_0 + u64_0, reads<instruction>()},
        {"mini sequence with more annotations than it holds", u64_0 + "0000 01" + u64_0 + huge_length,
         reads<mini_sequence>()},
        {"sequence in run with more trace infos than it holds",
         u64_0 + u64_0 + u64_0 + "0000 01" + u64_0 + u64_0 + huge_length + "01000000", reads<sequence_in_run>()},
        {"sequence in run cut in its last number",
         u64_0 + u64_0 + u64_0 + "0000 01" + u64_0 + u64_0 + u64_0 + std::string(2 * 61, '0') + "00 00 0000 00000000" +
             u64_0 + "00",
         reads<sequence_in_run>()},
        {"sequence instructions with more instructions than it holds",
         u64_0 + u64_0 + u64_0 + "0000 01" + u64_0 + u64_0 + u64_0 + std::string(2 * 61, '0') + "00 00 0000 00000000" +
             u64_0 + u64_0 + huge_length,
         reads<sequence_instructions>()},
        {"search item cut", u64_0 + u64_0, reads<search_item>()},
        {"search result with more items than it holds", huge_length + u64_0, reads<search_result>()},
        {"search result without its range", u64_0, reads<search_result>()},
        {"resume key cut", "01" + u64_0, reads<StringsResumeKey>()},
        {"string data beyond any allocation", u64_0 + huge_length, reads<String>()},
        {"string without its encoding flag", u64_0 + u64_0 + u64_0 + u64_0 + u64_0 + "0000 01" + u64_0,
         reads<String>()},
        {"strings page without its key", u64_0 + "00", reads<StringsResult>()},
        {"string accesses with more symbols than they hold",
         u64_0 + u64_0 + u64_0 + u64_0 + u64_0 + u64_0 + huge_length, reads<dereferenced_string_accesses>()},
        {"string accesses without their write flags", u64_0 + u64_0 + u64_0 + u64_0 + u64_0 + u64_0 + u64_0,
         reads<dereferenced_string_accesses>()},
        {"log cut in its location", u64_0 + "00" + u64_0 + "FFFFFFFFFFFFFFFF 0000", reads<kavel::extracted::log>()},
        {"server summary cut in its arch", u64_0 + u64_0 + u64_0 + "00 01000000 0200", reads<server_summary>()},
        {"framebuffer of 25 bytes", std::string(50, '0'), reads<framebuffer>()},
    };
    check_truncated(rows);
}

// Record readers replace the lists their target held; a list cut short keeps what it read.
TEST(RecordReaders, ReplaceWhatTheTargetHeld)
{
    {
        deserializer_string from(
            bytes("0100000000000000 0100000000000000 0100000000000000 61 0100000000000000" + u64_0 + u64_0));
        std::vector<MappedBinary> binaries(3);
        deserialize(from, binaries);
        ASSERT_EQ(binaries.size(), 1u);
        EXPECT_EQ(binaries[0].memory_areas.size(), 1u);
    }
    {
        deserializer_string from(bytes(u64_0 + u64_0 + "0300000000000000 0100000000000000 0200000000000000"));
        MappedBinary binary{"old", 9, {{7, 7}, {8, 8}, {9, 9}, {10, 10}}};
        EXPECT_THROW(deserialize(from, binary), deserialize_error);
        EXPECT_EQ(binary.memory_areas, (std::vector<MappedMemoryArea>{{1, 2}})) << "the area read before the end";
    }
    {
        deserializer_string from(bytes(u64_0 + u64_0 + u64_0 + u64_0 + u64_0 + u64_0 + "00"));
        instruction value;
        value.operands = {"stale"};
        value.raw_instruction = {1, 2};
        deserialize(from, value);
        EXPECT_TRUE(value.operands.empty());
        EXPECT_TRUE(value.raw_instruction.empty());
    }
    {
        deserializer_string from(bytes(u64_0 + std::string(34, '0')));
        StringsResult page;
        page.results.resize(2);
        deserialize(from, page);
        EXPECT_TRUE(page.results.empty());
    }
    {
        deserializer_string from(bytes(u64_0 + u64_0 + u64_0 + "00000000" + u64_0));
        search_result result;
        result.content.resize(2);
        deserialize(from, result);
        EXPECT_TRUE(result.content.empty());
    }
    {
        deserializer_string from(bytes(std::string(128, '0')));
        dereferenced_string_accesses accesses;
        accesses.sequences = {1};
        accesses.symbols.resize(1);
        accesses.is_write = {1};
        deserialize(from, accesses);
        EXPECT_EQ(values_test::dump(accesses), values_test::dump(dereferenced_string_accesses()));
    }
}

// Codes the server sends outside the known values are kept as read and shown by the
// fallbacks of the text forms; flags read any non-zero byte as true.
TEST(RecordReaders, UnknownCodesAreKeptAndShownByTheirFallbacks)
{
    deserializer_string log_from(bytes("0100000000000000 6D 09" + u64_0 + "0500000000000000 00000000"));
    kavel::extracted::log entry;
    deserialize(log_from, entry);
    EXPECT_EQ(static_cast<int>(entry.type), 9);
    EXPECT_EQ(text(entry), "log(message=m, type=location=[@5:0])");

    deserializer_string summary_from(bytes(u64_0 + u64_0 + u64_0 + "FF FFFFFF7F 00000080"));
    server_summary summary;
    deserialize(summary_from, summary);
    EXPECT_EQ(summary.extra_flag, 0xFF);
    EXPECT_EQ(text(summary),
              "server_summary(project=, trace path=, version=, server mode=2147483647, server arch=-2147483648)");

    deserializer_string process_from(bytes("07" + u64_0 + u64_0 + u64_0 + u64_0));
    Process process;
    deserialize(process_from, process);
    EXPECT_TRUE(process.valid);

    deserializer_string string_from(bytes(u64_0 + u64_0 + u64_0 + u64_0 + u64_0 + "0000 C8" + u64_0 + "02"));
    String odd;
    deserialize(string_from, odd);
    EXPECT_TRUE(odd.is_utf16);
    EXPECT_EQ(static_cast<int>(odd.address.segment_register), 0xC8);
}

}  // namespace
