// Text forms of the OS, sequence, search and server records, verbatim; each also leaves the
// stream decimal without prefix (values_test::text checks it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_helpers.hpp"

namespace {

using namespace kavel::extracted;
using values_test::text;
using level = kavel::engine::log::level_type;

// Pairs the string produced by values_test::text with the exact expected form. The test compares
// the two with EXPECT_EQ, so any change in spacing, punctuation or wording counts as a failure.
struct TextCase {
    std::string got;
    std::string want;
};

// Fills an instruction field by field. The cases below show that exception, prefixes and mnemonic
// all print inside the single mnemonic= part. "page fault" with mov and operands rax, rbx prints
// "page fault while executing mov rax rbx". With an empty mnemonic, only the exception or prefix
// and a trailing space remain, and the operands are dropped. A zero offset prints as 0, while
// others print in hex, so 64 prints as 0x40.
instruction make_instruction(std::string exception, std::string prefixes, std::string mnemonic,
                             std::vector<std::string> operands, std::uint64_t offset)
{
    instruction value;
    value.exception = std::move(exception);
    value.prefixes = std::move(prefixes);
    value.mnemonic = std::move(mnemonic);
    value.operands = std::move(operands);
    value.offset = offset;
    return value;
}

std::vector<TextCase> text_cases()
{
    // A Process whose first field is false prints only the invalid marker, whatever its other
    // fields hold. The zero_asid case shows that an asid of 0 prints without the 0x prefix that
    // 0x1000 gets, and that an empty name prints as ''.
    Process hidden{false, 0x1000, 1, 2, "init"};
    Process init{true, 0x1000, 1, 2, "init"};
    Process zero_asid{true, 0, 10, 11, ""};

    // bare sets only binary_id, so its text shows base_address=0 and memory_areas={}. mapped lists
    // its two areas in insertion order, and the area with a zero begin prints as plain 0.
    MappedBinary bare;
    bare.binary_id = "a";
    MappedBinary mapped;
    mapped.binary_id = "/lib/x.so";
    mapped.base_address = 0x400000;
    mapped.memory_areas = {{0x400000, 4096}, {0, 16}};

    // The name and prototype fields do not appear in the expected Symbol text; only source_name
    // and rva are printed. The copy with valid set to false collapses to "Invalid Symbol".
    Symbol main;
    main.valid = true;
    main.source_name = "main";
    main.rva = 0x40;
    main.name = "not shown";
    main.prototype = "not shown";
    Symbol hidden_symbol = main;
    hidden_symbol.valid = false;

    // invalid_symbol keeps the outer context valid and marks only its symbol invalid, so just the
    // nested symbol prints as "Invalid Symbol". hidden_context marks the outer record invalid,
    // which replaces the whole text with a single marker.
    SymbolContext context;
    context.valid = true;
    context.binary = bare;
    context.symbol = main;
    context.rva = 0x44;
    SymbolContext invalid_symbol = context;
    invalid_symbol.symbol.valid = false;
    invalid_symbol.rva = 0;
    SymbolContext hidden_context = context;
    hidden_context.valid = false;

    // The one-argument VirtualAddress(64) is linear and prints as lin:0x40. The two-argument form
    // used for selector_sequence prints as selector:offset, here 0x23:0.
    mini_sequence sequence;
    sequence.address = VirtualAddress(64);
    sequence.size = 16;
    sequence.annotations = {"a", "b"};
    mini_sequence selector_sequence;
    selector_sequence.address = VirtualAddress(0x23, 0);

    sequence_in_run in_run;
    in_run.run_id = 1;
    in_run.index = 2;
    in_run.sequence = sequence;
    // The entries are given with key 3 first, yet the expected text lists them in ascending key
    // order as -1:y then 3:x. Each entry is followed by a comma, including the last one.
    in_run.trace_infos = {{3, "x"}, {-1, "y"}};
    sequence_in_run no_info = in_run;
    no_info.trace_infos.clear();

    sequence_instructions with_code;
    with_code.sequence = no_info;
    // The instruction list is absent from the expected sequence_instructions text; only the nested
    // sequence_in_run is printed.
    with_code.instructions = {make_instruction("", "", "nop", {}, 1)};

    // A search_request prints only its filter count and need_all flag. The default request prints
    // need_all=1, and two_any, built with false, prints need_all=0.
    criterion one;
    search_request two_any(std::vector<criterion>{one, one}, false);
    // Only the element count of content appears in the text, so three default elements print as
    // "<3 elements>".
    search_result three;
    three.content.resize(3);

    // The level prints by name, and the location prints as [run@sequence:index]. An index of -1
    // drops the :index part. The cast level 4 prints an empty type and leaves no comma before
    // location=. A default location prints its sequence as 18446744073709551615, the largest
    // 64-bit unsigned value, with index 0.
    kavel::extracted::log message{"disk full", level::error, execution_point("r", 5, 2)};
    kavel::extracted::log unknown_level{"m", static_cast<level>(4), execution_point("r", 5, -1)};
    kavel::extracted::log nowhere;
    nowhere.message = "note";
    nowhere.type = level::warning;

    // Both enums print as plain integers: Trace as 1 and AArch64 as 2. The out-of-range casts in
    // odd_summary print their raw values, -2 and 9. extra_flag does not appear in the text.
    server_summary summary;
    summary.project = "p";
    summary.trace_path = "/t";
    summary.version = "1.0";
    summary.extra_flag = 7;
    summary.server_mode = server_summary::ServerMode::Trace;
    summary.server_arch = server_summary::ServerArch::AArch64;
    server_summary odd_summary;
    odd_summary.server_mode = static_cast<server_summary::ServerMode>(-2);
    odd_summary.server_arch = static_cast<server_summary::ServerArch>(9);

    // The strings below are compared exactly, including separators, trailing commas and the
    // spacing inside each record.
    return {
        {text(hidden), "Invalid Proces"},
        {text(init), "Process(asid=0x1000, ppid=1, pid=2, name='init')"},
        {text(zero_asid), "Process(asid=0, ppid=10, pid=11, name='')"},
        {text(Binary{"/bin/ls"}), "Binary(path=/bin/ls)"},
        {text(MappedMemoryArea{0x1000, 4096}), "MappedMemoryArea(begin=0x1000, size=4096)"},
        {text(bare), "BinaryContext(binary_id=a, base_address=0, memory_areas={})"},
        {text(mapped),
         "BinaryContext(binary_id=/lib/x.so, base_address=0x400000, memory_areas={MappedMemoryArea(begin=0x400000, "
         "size=4096), MappedMemoryArea(begin=0, size=16)})"},
        {text(main), "Symbol(source_name=main, rva=0x40)"},
        {text(hidden_symbol), "Invalid Symbol"},
        {text(context),
         "SymbolContext(binary=BinaryContext(binary_id=a, base_address=0, memory_areas={}), "
         "symbol=Symbol(source_name=main, rva=0x40), rva=0x44)"},
        {text(invalid_symbol),
         "SymbolContext(binary=BinaryContext(binary_id=a, base_address=0, memory_areas={}), symbol=Invalid Symbol, "
         "rva=0)"},
        {text(hidden_context), "Invalid Symbol Context"},

        {text(make_instruction("", "rep", "movsb", {}, 64)), "instruction(mnemonic=rep movsb, memoryOffset=0x40, )"},
        {text(make_instruction("page fault", "", "mov", {"rax", "rbx"}, 16)),
         "instruction(mnemonic=page fault while executing mov rax rbx, memoryOffset=0x10, )"},
        {text(make_instruction("page fault", "", "", {"rax"}, 16)),
         "instruction(mnemonic=page fault , memoryOffset=0x10, )"},
        {text(make_instruction("", "lock", "", {}, 1)), "instruction(mnemonic=lock , memoryOffset=0x1, )"},
        {text(instruction()), "instruction(mnemonic=, memoryOffset=0, )"},
        {text(sequence), "mini_sequence(address=lin:0x40, size=16, annotations=[a, b])"},
        {text(selector_sequence), "mini_sequence(address=0x23:0, size=0, annotations=[])"},
        {text(in_run),
         "sequence_in_run(run_id=1, index=2, sequence=mini_sequence(address=lin:0x40, size=16, annotations=[a, b]), "
         "trace_info: [-1:y,3:x,])"},
        {text(no_info),
         "sequence_in_run(run_id=1, index=2, sequence=mini_sequence(address=lin:0x40, size=16, annotations=[a, b]), "
         "trace_info: [])"},
        {text(with_code),
         "sequence_instructions(sequence=sequence_in_run(run_id=1, index=2, sequence=mini_sequence(address=lin:0x40, "
         "size=16, annotations=[a, b]), trace_info: []))"},

        {text(search_request()), "search_request(<0 filters>, need_all=1)"},
        {text(two_any), "search_request(<2 filters>, need_all=0)"},
        {text(search_item{10, 4096, 8192}), "search_item(transition_id=10, pc=4096, asid=8192)"},
        {text(search_item()), "search_item(transition_id=18446744073709551615, pc=0, asid=0)"},
        {text(three), "search_result(nodes=<3 elements>)"},

        {text(message), "log(message=disk full, type=error,location=[r@5:2])"},
        {text(unknown_level), "log(message=m, type=location=[r@5])"},
        {text(nowhere), "log(message=note, type=warning,location=[@18446744073709551615:0])"},
        {text(kavel::extracted::log()), "log(message=, type=success,location=[@18446744073709551615:0])"},
        {text(summary), "server_summary(project=p, trace path=/t, version=1.0, server mode=1, server arch=2)"},
        {text(odd_summary), "server_summary(project=, trace path=, version=, server mode=-2, server arch=9)"},
    };
}

TEST(RecordTextForms, AreVerbatim)
{
    // EXPECT_EQ does not stop the loop, so every case that differs is reported in a single run.
    for (const TextCase& c : text_cases()) {
        EXPECT_EQ(c.got, c.want);
    }
}

}  // namespace
