// The classic request channel: every operation's payload bytes and reply against the stand-in
// server, malformed replies, refused arguments, and how failures reach the caller.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "capnp/client/src/classic.hpp"
#include "support.hpp"
#include "support/dump.hpp"
#include "support/hex.hpp"
#include "testserver/classic.hpp"
#include "values/record_helpers.hpp"

// Field dumps of the taint records, found by argument lookup from the container dumps.
namespace kavel::taint {
// A warning dumps as 'w' followed by its code, which keeps the dumps of warning lists short.
inline void dump(std::ostream& os, const TaintWarning& v) { os << 'w' << v.code(); }
}  // namespace kavel::taint

namespace kavel::extracted {
// Each record dumps as its type name and its fields in braces. The dumps live in the records' own
// namespace so that the generic container dumps find them by argument-dependent lookup.
inline void dump(std::ostream& os, const RegisterSlice& v)
{
    os << "RegisterSlice{";
    test_support::dump_fields(os, v.reg, v.slice);
    os << '}';
}
inline void dump(std::ostream& os, const TaintMap& v)
{
    os << "TaintMap{";
    test_support::dump_fields(os, v.tainted_registers, v.tainted_memories);
    os << '}';
}
inline void dump(std::ostream& os, const TaintState& v)
{
    os << "TaintState{";
    test_support::dump_fields(os, v.state_id, v.taint_map);
    os << '}';
}
inline void dump(std::ostream& os, const TaintDiff::Value& v)
{
    os << "Value{";
    test_support::dump_fields(os, v.gained_markers, v.lost_markers);
    os << '}';
}
// The change's two maps are dumped flattened next to its transition id, without a separate dump
// for the diff itself.
inline void dump(std::ostream& os, const TaintChange& v)
{
    os << "TaintChange{";
    test_support::dump_fields(os, v.transition_id, v.taint_diff.tainted_register_changes,
                             v.taint_diff.tainted_memory_changes);
    os << '}';
}
inline void dump(std::ostream& os, const TaintWarningState& v)
{
    os << "TaintWarningState{";
    test_support::dump_fields(os, v.range, v.warnings);
    os << '}';
}
inline void dump(std::ostream& os, const TaintProgress& v)
{
    os << "TaintProgress{";
    test_support::dump_fields(os, v.status, v.last_known_state);
    os << '}';
}
}  // namespace kavel::extracted

namespace kavel::test {
namespace {

using namespace kavel::extracted;
using network::CapnpClient;
using network::classic_reply_t;
using test_support::dump;
using test_support::hex;

// Hexadecimal of values in the classic byte format, to spell out expected payloads.
namespace wire {
// Writes the lowest byte first, then hex-encodes. For example, le(0x1234, 2) produces bytes 0x34
// 0x12 and the hex "3412".
std::string le(std::uint64_t value, int size)
{
    std::string bytes;
    for (int i = 0; i < size; ++i) {
        bytes += static_cast<char>(value >> (8 * i));
    }
    return hex(bytes);
}
std::string u8(std::uint64_t value) { return le(value, 1); }
std::string u16(std::uint64_t value) { return le(value, 2); }
std::string u32(std::uint64_t value) { return le(value, 4); }
std::string u64(std::uint64_t value) { return le(value, 8); }
// A text goes out as its length in 8 bytes, then its raw bytes. For example, text("rcx") is u64(3)
// followed by the three bytes.
std::string text(const std::string& value) { return u64(value.size()) + hex(value); }
const std::string run = text("Execution run");
// An execution point is written as the run's name, then the sequence in 8 bytes and the index in
// 4.
std::string point(std::uint64_t sequence, std::uint32_t index) { return run + u64(sequence) + u32(index); }
// A virtual address is written as its offset, a 16-bit zero and a byte 1, which is the layout this
// test expects the client to send.
std::string lin(std::uint64_t offset) { return u64(offset) + u16(0) + u8(1); }
// A physical address is written as a byte 1 followed by its 8-byte offset.
std::string phys(std::uint64_t offset) { return u8(1) + u64(offset); }
}  // namespace wire

// These have the same names as the wire helpers, so a row can pass point(...) as the value and
// wire::point(...) as its expected bytes.
execution_point point(std::uint64_t sequence, std::int32_t index) { return execution_point(sequence, index); }
VirtualAddress lin(std::uint64_t offset) { return VirtualAddress(offset); }
PhysicalAddress phys(std::uint64_t offset) { return PhysicalAddress(offset); }

std::vector<unsigned char> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// An access of the synthetic trace at transition t, instruction `index` of its sequence.
memory_access access(std::uint64_t t, std::uint64_t index, std::uint64_t linear, std::uint64_t physical,
                     std::uint64_t size, memory_access::access_type type, std::uint64_t content)
{
    // Builds an access record. The tsc is derived from the transition as 1000000 + 7 * t; for
    // example, t = 2 gives 1000014.
    memory_access record;
    record.timestamp = t;
    record.instruction_index = index;
    record.logical = lin(linear);
    record.physical = phys(physical);
    record.size = size;
    record.type = type;
    record.content = content;
    record.tsc = 1000000 + 7 * t;
    return record;
}
const auto access_read = memory_access::access_type::read;
const auto access_write = memory_access::access_type::write;
// An access of the loop's counter (linear 0x403000) in the first sequence.
memory_access counter(std::uint64_t t, memory_access::access_type type, std::uint64_t content)
{
    // Counter accesses use the transition as the instruction index and always cover 8 bytes at
    // physical 0x103000.
    return access(t, t, 0x403000, 0x103000, 8, type, content);
}

MappedBinary mapped(const std::string& path, std::uint64_t base, std::uint64_t size)
{
    // The binary's single memory area starts at its base address and spans its whole size.
    MappedBinary binary;
    binary.binary_id = path;
    binary.base_address = base;
    binary.memory_areas = {MappedMemoryArea{base, size}};
    return binary;
}
const MappedBinary demo = mapped("/usr/bin/demo", 0x400000, 0x100000);
const MappedBinary kernel = mapped("/boot/vmlinuz", 0xffffffff81000000, 0x100000);

Symbol symbol(const std::string& name, std::uint64_t rva, const std::string& prototype)
{
    // source_name and name both get the same name, and the symbol is marked valid.
    Symbol value;
    value.valid = true;
    value.source_name = name;
    value.rva = rva;
    value.name = name;
    value.prototype = prototype;
    return value;
}
const Symbol main_symbol = symbol("main", 0x1000, "int main(void)");
const Symbol compute_symbol = symbol("compute", 0x1080, "long compute(long)");
const Symbol fill_symbol = symbol("fill", 0x10c0, "void fill(long)");

SymbolContext symbol_context(const MappedBinary& binary, const Symbol& found, std::uint64_t rva)
{
    SymbolContext context;
    context.valid = true;
    context.binary = binary;
    context.symbol = found;
    context.rva = rva;
    return context;
}

SymbolLocation location_in(const std::string& path, std::uint64_t rva, const Symbol& found)
{
    SymbolLocation location;
    location.binary_location.binary.path = path;
    location.binary_location.location_first = rva;
    location.symbol = found;
    return location;
}
SymbolLocation demo_location(std::uint64_t rva, const Symbol& found) { return location_in("/usr/bin/demo", rva, found); }

String string_record(std::uint64_t id, const std::string& data, std::uint64_t first, std::uint64_t last,
                      std::uint64_t linear, bool utf16)
{
    // The size is the data's byte count. For the UTF-16 config string it is 20, not its 10
    // characters.
    String value;
    value.id = id;
    value.data = data;
    value.first_access = first;
    value.last_access = last;
    value.address = lin(linear);
    value.size = data.size();
    value.is_utf16 = utf16;
    return value;
}
// The explicit length 20 keeps the NUL after each of the 10 characters.
const std::string config_utf16 = std::string("c\0o\0n\0f\0i\0g\0.\0i\0n\0i\0", 20);

mini_sequence mini(std::uint64_t address, std::uint64_t size, std::vector<std::string> annotations)
{
    mini_sequence sequence;
    sequence.address = lin(address);
    sequence.size = size;
    sequence.annotations = std::move(annotations);
    return sequence;
}
// This is the wire form of a mini_sequence. It holds the address, the size in 8 bytes, the
// annotation count in 8 bytes, then each annotation as a text. Its argument order matches mini()
// so that values and bytes line up.
std::string mini_hex(std::uint64_t address, std::uint64_t size, const std::vector<std::string>& annotations)
{
    std::string out = wire::lin(address) + wire::u64(size) + wire::u64(annotations.size());
    for (const std::string& annotation : annotations) {
        out += wire::text(annotation);
    }
    return out;
}

// Uses the same byte order as wire::le but yields raw bytes, for register contents and similar
// values.
std::vector<unsigned char> le_bytes(std::uint64_t value, int size)
{
    std::vector<unsigned char> bytes;
    for (int i = 0; i < size; ++i) {
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
    return bytes;
}

// The marker "input" covers register 0 whole (no slice) and memory 0x103000 to 0x103008. It is
// propagated forward over transitions 10 to 20.
TaintBuilder input_taint()
{
    TaintBuilder builder;
    builder.tainted_range = {10, 20};
    builder.propagation_direction = PropagationDirection::forward;
    builder.tainted_data["input"].tainted_registers = {RegisterSlice{arch::Register(0), std::nullopt}};
    builder.tainted_data["input"].tainted_memories = {{0x103000, 0x103008}};
    return builder;
}
TaintQuery taint_query(TaintQuery::Type type, std::optional<unsigned long long> take_n = std::nullopt)
{
    TaintQuery query;
    query.type = type;
    query.take_n = take_n;
    return query;
}
// The query type goes out in one byte, then the fixed bytes around take_n. take_n is "00" when
// absent. When set it is "01" followed by the 8-byte count, as the taint_query_taint_states row
// passes it.
std::string taint_query_hex(std::uint64_t type, const std::string& take_n = "00")
{
    return wire::u8(type) + "00" + "00" + take_n + "00" + "00" + "00";
}
TaintMap input_map()
{
    TaintMap map;
    // Marker 0 is on both register 0 and the memory range, which is what input_taint produces.
    map.tainted_registers[RegisterSlice{arch::Register(0), std::nullopt}] = {0};
    map.tainted_memories[{0x103000, 0x103008}] = {0};
    return map;
}

// --- the table of operations --------------------------------------------------------------

struct Row {
    // The classic operation id. Each id appears in exactly one row, as the test below checks.
    std::uint16_t id;
    std::string name;
    std::string payload;                             // hex of what must go out
    // Captures the call's arguments, sends the call, and checks the reply. The payload is then
    // compared separately from what the server recorded.
    std::function<void(const CapnpClient&)> check;  // sends it and checks the reply
};

// Sends operation Id with `args` (typed call) and compares its reply with `expected`, field
// by field.
template <std::uint16_t Id, class... Args>
Row expect(std::string name, std::string payload, classic_reply_t<Id> expected, Args... args)
{
    // Arguments and the expected reply are captured by value so the row outlives this call.
    // Comparing dumps shows every differing field when a reply is wrong.
    return {Id, std::move(name), std::move(payload), [=](const CapnpClient& client) {
                EXPECT_EQ(dump(client.call<Id>(args...)), dump(expected));
            }};
}

// The same for a reply that `inspect` checks itself.
template <std::uint16_t Id, class... Args>
Row inspect(std::string name, std::string payload, std::function<void(const classic_reply_t<Id>&)> inspect,
            Args... args)
{
    return {Id, std::move(name), std::move(payload),
            [=](const CapnpClient& client) { inspect(client.call<Id>(args...)); }};
}

// The same for an operation whose reply is not read.
template <std::uint16_t Id, class... Args>
Row expect_nothing(std::string name, std::string payload, Args... args)
{
    return {Id, std::move(name), std::move(payload), [=](const CapnpClient& client) {
                // Fails the build if the operation's call returns anything, so a reply that ought
                // to be read cannot be listed here.
                static_assert(std::is_void_v<decltype(client.call<Id>(args...))>);
                client.call<Id>(args...);
            }};
}

// Every operation with arguments for the synthetic trace (testserver/trace_data.hpp). The
// rows run in this order on one connection: the last ones change what the server holds.
std::vector<Row> operation_rows()
{
    using SliceValue = TaintDiff::Value;
    // In compute, after `mov rbp, rsp`: the counter's value in rax and rdi, rbp and rsp below the
    // return address, init's r12 to r14.
    const Context context_7 = [] {
        // Built in a lambda that is called at once, so context_7 can stay const.
        Context context;
        context.asid = 0x1000;
        const std::vector<std::pair<std::uint64_t, std::vector<unsigned char>>> registers = {
            {0, le_bytes(0x2b, 8)},       {1, le_bytes(0x403000, 8)},   {2, le_bytes(0, 8)},
            {3, le_bytes(0, 8)},          {4, le_bytes(0, 8)},          {5, le_bytes(0x2b, 8)},
            {6, le_bytes(0x7ffeeff0, 8)}, {7, le_bytes(0x7ffeeff0, 8)}, {8, le_bytes(0x401084, 8)},
            {27, le_bytes(0x33, 2)},      {36, le_bytes(0, 8)},         {37, le_bytes(5, 8)},
            {38, le_bytes(0x402080, 8)},  {39, le_bytes(13, 8)},        {44, le_bytes(0x1000, 8)},
            {85, le_bytes(0x206, 8)},     {141, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f}},
            {260, std::vector<unsigned char>(16, 0)},
        };
        // Each id is wrapped as arch::Register and its bytes are stored as given. Most take 8
        // bytes, but id 27 takes 2, id 141 takes 10 and id 260 takes 16.
        for (const auto& [id, bytes] : registers) {
            context.registers[arch::Register(id)] = bytes;
        }
        return context;
    }();
    extracted::log loaded;
    loaded.message = "Trace loaded";
    // The fields are message, level and execution point, in that order.
    extracted::log missing{"Missing symbols for /lib/libc.so.6", engine::log::level_type::warning, point(10, 0)};
    extracted::log skipped{"Unsupported instruction skipped", engine::log::level_type::error, point(10, 1)};
    framebuffer frame;
    frame.width = 640;
    frame.height = 480;
    frame.bpp = 4;
    frame.line_size = 2560;
    // The total follows from the other fields: the line size is 640 * 4 = 2560, and 2560 * 480 =
    // 1228800.
    frame.total_size = 1228800;
    frame.address = phys(0x1e00000);
    MemoryHistoryQuery history_query;
    // Asking for two results yields a page of two accesses plus a resume key.
    history_query.take = 2;
    MemoryHistoryResult history_page;
    history_page.results = {counter(0, access_read, 0x2a), counter(2, access_write, 0x2b)};
    history_page.resume_key = {2, 1, true};
    Process demo_process;
    demo_process.valid = true;
    demo_process.asid = 0x2000;
    demo_process.ppid = 1;
    demo_process.pid = 42;
    demo_process.name = "demo";
    search_result found;
    found.content = {{5, 0x401080, 0x1000}, {19, 0x401089, 0x1000}};  // compute, and compute after fill
    criterion by_symbol;
    by_symbol.pattern = "compute";
    server_summary summary;
    summary.project = "synthetic";
    summary.trace_path = "/traces/synthetic";
    summary.version = "0.1-stand-in";
    summary.server_mode = server_summary::ServerMode::Trace;
    // init's only syscall: the kernel copies 16 bytes from the path.
    dereferenced_string_accesses path_history;
    path_history.unique_id = 3;
    path_history.sequences = {19};
    path_history.extra_values = {77};
    path_history.physical_addresses = {phys(0x102080)};
    path_history.linear_addresses = {lin(0x402080)};
    path_history.sizes = {16};
    path_history.symbols = {location_in("/boot/vmlinuz", 0x2000,
                                        symbol("do_syscall_64", 0x2000, "void do_syscall_64(void)"))};
    path_history.is_write = {0};
    // Latest first access first: worker's syscall (#413), demo's (#287), init's (#77).
    const String path = string_record(3, "/usr/bin/demo", 77, 77, 0x402080, false);
    const String greeting = string_record(1, "Hello, world!", 287, 99629, 0x402000, false);
    StringsResult strings_with_o;
    strings_with_o.results = {string_record(2, config_utf16, 413, 99837, 0x402040, true), greeting};
    strings_with_o.resume_key = {true, 77, 3};
    StringsResult strings_before_300;
    strings_before_300.results = {greeting, path};
    const std::vector<mini_sequence> annotated_at_start = {
        mini(0x401000, 0x40, {"loop head"}), mini(0xffffffff81003000, 31, {"syscall entry", "switches stacks"})};
    sequence_in_run annotated;
    annotated.index = 5;
    annotated.trace_infos = {{1, "hot"}};
    // In fill, `xor rax, 4` (#15) passes rax's marker to rflags; nothing else that the range runs
    // reads rax or the counter.
    TaintChange input_change;
    input_change.transition_id = 15;
    input_change.taint_diff.tainted_register_changes[RegisterSlice{arch::Register(85), std::nullopt}] =
        SliceValue{{0}, {}};
    // The trace's codes over the range, then the page fault (#11) and the iretq (#13).
    std::vector<TaintWarningState> warned(3);
    warned[0].range = {10, 20};
    warned[0].warnings = {taint::TaintWarning(0x0006), taint::TaintWarning(0x8001)};
    warned[1].range = {11, 12};
    warned[1].warnings = {taint::TaintWarning(taint::LiftingError::unsupported_non_instruction)};
    warned[2].range = {13, 14};
    warned[2].warnings = {taint::TaintWarning(taint::LiftingError::remill_instruction_not_lifted)};

    // The bytes of an empty symbol location, used inside the dynamic annotations payload below.
    const std::string no_symbol = wire::text("") + wire::u64(0) + wire::u64(0) + "00" + wire::text("") +
                                  wire::u64(0) + wire::text("") + wire::text("") + wire::u32(0);

    return {
        expect<39036>("analysis_get_framebuffer_information", "", frame),
        expect<4010>("analysis_get_logs", "", std::vector<extracted::log>{loaded, missing, skipped}),
        expect<43828>("hardware_analysing_dump_file", wire::text("e1000") + wire::text("eth0"), 17,
                      std::string("e1000"), std::string("eth0")),
        // init's syscall reads the path through xmm0: 16 bytes, the first 8 in the content.
        expect<9204>("memory_get_history_between", wire::phys(0x102080) + wire::phys(0x102090),
                     {access(77, 0, 0x402080, 0x102080, 16, access_read, 0x6e69622f7273752f)}, phys(0x102080),
                     phys(0x102090)),
        expect<47310>("memory_get_history_between_partial",
                      wire::u64(2) + "00" + wire::u64(0xBADBADBADBADCAFE) + wire::u64(0xBADBADBADBADCAFE) + "00" +
                          wire::phys(0x103000) + wire::phys(0x103008),
                      history_page, history_query, Range<PhysicalAddress>(phys(0x103000), phys(0x103008))),
        expect<19567>("memory_get_history_instruction", wire::point(0, 2),
                      {counter(2, access_write, 0x2b)}, point(0, 2)),
        // The address goes before the point.
        expect<24488>("memory_get_physical_address", wire::lin(0x402000) + wire::point(1, 2), phys(0x102000),
                      lin(0x402000), point(1, 2)),
        expect<47825>("memory_get_physical_memory_range", wire::u64(12) + wire::lin(0x4ff000) + wire::lin(0x7ffe1000),
                      {{0x1ff000, 0x200000}, {0x300000, 0x301000}}, std::uint64_t{12},
                      logical_address_range(lin(0x4ff000), lin(0x7ffe1000))),
        // The buffer at the start: the marker in the slots that iterations 39 to 42 wrote.
        expect<65250>("memory_search_buffer",
                      wire::point(0, 0) + wire::lin(0x404000) + wire::lin(0x404040) + wire::text("MARKER42"),
                      {lin(0x404000), lin(0x404008), lin(0x404010), lin(0x404038)}, point(0, 0), lin(0x404000),
                      lin(0x404040), std::string("MARKER42")),
        expect<36913>("ossi_query_current_process", wire::u64(105), demo_process, std::uint64_t{105}),
        expect<52268>("ossi_query_current_process_mapping", wire::u64(0),
                      {demo, mapped("/lib/libc.so.6", 0x7f0000000000, 0x200000)}, std::uint64_t{0}),
        // The page-fault handler's iretq.
        expect<48348>("ossi_query_current_symbol_context", wire::u64(13),
                      symbol_context(kernel, symbol("page_fault", 0x3100, "void page_fault(void)"), 0x3104),
                      std::uint64_t{13}),
        expect<28226>("ossi_query_kernel_mapping", wire::u64(0), {kernel}, std::uint64_t{0}),
        expect<45990>("ossi_query_symbol_context", wire::u64(0) + wire::u64(0x7f000009a010),
                      symbol_context(mapped("/lib/libc.so.6", 0x7f0000000000, 0x200000),
                                     symbol("malloc", 0x9a000, "void* malloc(size_t)"), 0x9a010),
                      std::uint64_t{0}, std::uint64_t{0x7f000009a010}),
        expect<11868>("replay_available_physical_memory", "", {{0x0, 0x9f000}, {0x100000, 0x1f00000}}),
        expect<55442>("replay_read_cpu_context", wire::u64(7), context_7, std::uint64_t{7}),
        expect<48716>("replay_read_physical_buffer", wire::u64(0) + wire::phys(0x102000) + wire::u64(5),
                      bytes_of("Hello"), std::uint64_t{0}, phys(0x102000), std::uint64_t{5}),
        expect<19402>("replay_read_virtual_buffer", wire::u64(0) + wire::lin(0x402080) + wire::u64(4),
                      bytes_of("/usr"), std::uint64_t{0}, lin(0x402080), std::uint64_t{4}),
        expect<7304>("run_get_execution_point_by_tsc", wire::u64(1000294), point(11, 0), std::uint64_t{1000294}),
        // The count travels in 32 bits.
        inspect<56863>(
            "run_get_instructions_range", wire::run + wire::u64(2) + wire::u32(1),
            // fill up to its first store, which takes a page fault.
            [](const std::vector<sequence_instructions>& sequences) {
                // ASSERT leaves the lambda before any out-of-range indexing when the size is
                // wrong.
                ASSERT_EQ(sequences.size(), 1u);
                EXPECT_EQ(sequences[0].sequence.index, 2u);
                EXPECT_EQ(dump(sequences[0].sequence.sequence), dump(mini(0x4010c0, 25, {})));
                EXPECT_EQ(dump(sequences[0].sequence.symbol_location), dump(demo_location(0x10c0, fill_symbol)));
                ASSERT_EQ(sequences[0].instructions.size(), 4u);
                instruction first;
                first.offset = 0x4010c0;
                first.mnemonic = "mov";
                first.operands = {"rax", "rdi"};
                first.raw_instruction = {0x48, 0x89, 0xf8};
                EXPECT_EQ(dump(sequences[0].instructions[0]), dump(first));
                instruction faulted;
                faulted.exception = "page fault";
                faulted.offset = 0x4010d1;
                faulted.mnemonic = "mov";
                faulted.operands = {"qword ptr [rax*8 + 0x404000]", "rdx"};
                faulted.raw_instruction = {0x48, 0x89, 0x14, 0xc5, 0x00, 0x40, 0x40, 0x00};
                EXPECT_EQ(dump(sequences[0].instructions[3]), dump(faulted));
            },
            std::string("Execution run"), std::uint64_t{2}, std::uint64_t{1}),
        inspect<15901>(
            "run_get_running_context",
            wire::point(4, 1) + wire::u64(1) + wire::lin(0x402000) + wire::lin(0x402005),
            // fill after its store, at `xor rax, 4`: the slot index in rax.
            [](const running_context& context) {
                // At `xor rax, 4`, rax holds 3, shown both as a number and as its "0x3" text.
                EXPECT_EQ(context.numeric_registers.at("rax").value, 3u);
                EXPECT_EQ(context.numeric_registers.at("rax").str_format, "0x3");
                EXPECT_TRUE(context.numeric_registers.at("rax").defined);
                EXPECT_EQ(context.numeric_registers.at("rip").value, 0x4010d9u);
                EXPECT_EQ(context.numeric_registers.at("cr3").value, 0x1000u);
                // The 10 raw bytes are compared as a string. The explicit length keeps the leading
                // NULs.
                EXPECT_EQ(context.float_registers.at("x87r0").value, std::string("\0\0\0\0\0\0\0\x80\xff\x3f", 10));
                EXPECT_EQ(context.vector_registers.at("xmm0").value.size(), 16u);
                EXPECT_EQ(context.register_ids.at("xmm0"), 260u);
                EXPECT_EQ(context.register_categories.at("rflags"), register_category::flags);
                ASSERT_EQ(context.memory_pages.size(), 1u);
                EXPECT_EQ(dump(context.memory_pages[0].bytes), dump(bytes_of("Hello")));
                EXPECT_EQ(dump(context.memory_pages[0].physical_address), dump(phys(0x102000)));
                EXPECT_TRUE(context.memory_pages[0].paged);
                // The one captured page holds "Hello" from 0x402000, so the byte at 0x402001 is
                // 'e'.
                EXPECT_EQ(context.read_byte(lin(0x402001)), 'e');
            },
            point(4, 1), std::vector<logical_address_range>{{lin(0x402000), lin(0x402005)}}),
        // Iteration 0x2d loads the counter, adds 1 and stores it (#45 to #47).
        inspect<6870>(
            "run_get_running_context_between", wire::run + wire::u64(12) + wire::u32(0) + wire::u64(3) + wire::u64(0),
            [](const running_context_range& range) {
                // rax changes from 0 before the range to 0x2d after it. No pages come back because
                // no memory ranges were asked for.
                EXPECT_EQ(range.before.numeric_registers.at("rax").value, 0u);
                EXPECT_EQ(range.after.numeric_registers.at("rax").value, 0x2du);
                EXPECT_TRUE(range.after.memory_pages.empty());
            },
            execution_range(12, 3, 0), std::vector<logical_address_range>{}),
        // main after compute returns, then the loop's head again.
        inspect<43076>(
            "run_get_sequence_range", wire::run + wire::u64(6) + wire::u32(0xffffffff) + wire::u64(2),
            [](const std::vector<sequence_in_run>& sequences) {
                // The first sequence has no annotations, while the second carries the static
                // annotation "loop head" on the loop's head.
                ASSERT_EQ(sequences.size(), 2u);
                EXPECT_EQ(sequences[0].index, 6u);
                EXPECT_EQ(dump(sequences[0].sequence), dump(mini(0x401012, 12, {})));
                EXPECT_EQ(dump(sequences[0].symbol_location), dump(demo_location(0x1012, main_symbol)));
                EXPECT_EQ(sequences[1].index, 7u);
                EXPECT_EQ(dump(sequences[1].sequence), dump(mini(0x401000, 18, {"loop head"})));
            },
            execution_range(6, 2)),
        expect<50857>("run_get_transition_count", "", 100000),
        // The counter's next load is the next iteration's (#24); its last store before #26 is #2.
        expect<65242>("run_search_next_memory_use",
                      wire::point(0, 4) + "01" + "01" + "00" + wire::lin(0x403000) + wire::u64(8), point(7, 0),
                      point(0, 4), true, true, false, lin(0x403000), std::uint64_t{8}),
        expect<51322>("run_search_next_memory_use_physical",
                      wire::point(7, 2) + "00" + "00" + "01" + wire::phys(0x103000) + wire::u64(8), point(0, 2),
                      point(7, 2), false, false, true, phys(0x103000), std::uint64_t{8}),
        // The first write of rcx is init's syscall (#70).
        expect<2784>("run_search_next_register_use",
                     wire::point(0, 0) + "01" + "00" + "01" + wire::text("rcx") + wire::text("") +
                         wire::u64(0xffffffffffffffff) + wire::u32(0),
                     point(17, 4), point(0, 0), true, false, true, std::string("rcx"), execution_point()),
        // The 32-bit index travels in 64 bits.
        expect<6778>("run_search_operand", wire::point(0, 0) + wire::u64(1),
                     [] {
                         // Built from the physical address and size. The virtual address and the
                         // content text are set afterwards.
                         symbolic value(phys(0x103000), 8);
                         value.virtual_address = lin(0x403000);
                         value.content = "0x2a";
                         return value;
                     }(),
                     point(0, 0), std::int32_t{1}),
        expect<55484>("run_search_sequences",
                      wire::run + wire::u64(0) + wire::u32(0xffffffff) + wire::u64(8) + "01" + wire::u64(1) +
                          "00000000" + wire::u64(0) + wire::text("compute") + "01" + wire::u32(0) + wire::u64(0),
                      found, execution_range(0, 8), search_request(by_symbol)),
        expect<13334>("server_get_info", "", summary),
        // Onto init's kernel stack at its syscall; the first switch is the page fault's (12).
        expect<13433>("stack_query_next_stack_switch", wire::u64(40), std::optional<std::uint64_t>(73),
                      std::uint64_t{40}),
        expect<4177>("stack_query_previous_stack_switch", wire::u64(12), std::nullopt, std::uint64_t{12}),
        expect<1589>("string_get_history", wire::u64(3) + "01" + wire::u64(10), path_history, std::uint64_t{3},
                     true, std::uint64_t{10}),
        expect<39484>("string_search_by_content",
                      wire::text("O") + wire::u64(2) + "00" + wire::u64(0) + wire::u64(0) + "01", strings_with_o,
                      StringsContainQuery("O", 2)),
        expect<45876>("string_search_in_range",
                      wire::u64(0) + wire::u64(300) + wire::u64(10) + "01" + wire::u64(0) + wire::u64(0) + "01",
                      strings_before_300, StringsRangeQuery(TransitionRange(0, 300), 10)),

        // From here on, requests change what the server holds.
        expect<13969>("server_set_service_timeout", wire::u64(0xffffffffffffffff), 30, std::int64_t{-1}),
        expect<35692>("sequence_get_all_static_annotations", "", annotated_at_start),
        expect<6093>("sequence_test_and_set_static_annotations",
                     wire::u64(1) + mini_hex(0x401040, 30, {"inner"}) + wire::u64(2) +
                         mini_hex(0x401000, 0x40, {"loop head"}) +
                         mini_hex(0xffffffff81003000, 31, {"syscall entry", "switches stacks"}),
                     true, std::vector<mini_sequence>{mini(0x401040, 30, {"inner"})}, annotated_at_start),
        expect_nothing<52273>("sequence_set_static_annotations", wire::u64(1) + mini_hex(0x401000, 30, {"a", "b"}),
                              std::vector<mini_sequence>{mini(0x401000, 30, {"a", "b"})}),
        expect_nothing<39413>("sequence_set_dynamic_annotations",
                              wire::run + wire::u64(0) + wire::u64(5) + mini_hex(0, 0, {}) + wire::u64(1) +
                                  wire::u32(1) + wire::text("hot") + no_symbol + "00" + "00" + wire::u16(0) +
                                  wire::u32(0) + wire::u64(0) + wire::u64(0),
                              std::string("Execution run"), annotated),
        expect<49822>("taint_start_taint",
                      wire::u64(10) + wire::u64(20) + "00" + wire::u64(1) + wire::text("input") + wire::u64(1) +
                          wire::u64(0) + "00" + wire::u64(1) + wire::u64(0x103000) + wire::u64(0x103008) + "00",
                      {"input"}, input_taint()),
        expect<6869>("taint_query_taint_states", taint_query_hex(0, "01" + wire::u64(2)),
                     {TaintState{10, input_map()}, TaintState{11, input_map()}},
                     taint_query(TaintQuery::Type::state, 2)),
        expect<33580>("taint_query_taint_changes", taint_query_hex(1), {input_change},
                      taint_query(TaintQuery::Type::change)),
        expect<63090>("taint_query_taint_warnings", taint_query_hex(2), warned,
                      taint_query(TaintQuery::Type::warning)),
        // A quarter of the range per query.
        expect<49228>("taint_query_taint_progress", "", TaintProgress{TaintProgress::Status::running, 13}),
        expect_nothing<37554>("taint_cancel_taint", ""),
    };
}

// Every test in this fixture starts with a client connected to its own fresh server.
class Classic : public ::testing::Test {
protected:
    Classic() { connect(client, server); }

    // The payload of the only classic call since the last clear_calls(), as hex.
    std::string sent_payload(std::uint16_t id)
    {
        // The recorded NetworkService.call requests since the last clear_calls(). Anything but
        // exactly one is a failure, so a row that sends twice or not at all is caught here.
        const auto calls = server.control().calls("NetworkService", "call");
        if (calls.size() != 1) {
            ADD_FAILURE() << calls.size() << " classic calls sent";
            return "";
        }
        EXPECT_EQ(calls[0].service_id, id);
        // Hex of the payload, for comparison with the rows' wire strings.
        return hex(std::string(calls[0].payload.begin(), calls[0].payload.end()));
    }

    TestServer server;
    CapnpClient client;
};

TEST_F(Classic, EveryOperationSendsItsPayloadAndReadsItsReply)
{
    // The rows run in their listed order on this one connection, so the reads happen before the
    // rows that change the server's state.
    const std::vector<Row> rows = operation_rows();
    std::set<std::uint16_t> covered;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // insert() returns false for an id that is already in the set.
        EXPECT_TRUE(covered.insert(row.id).second) << "operation listed twice";
        EXPECT_STREQ(network::classic_operation_name(row.id), row.name.c_str());
        // Clearing before each row lets sent_payload see only that row's call.
        server.control().clear_calls();
        // An exception is recorded instead of ending the test. The row's payload is still
        // compared, and the later rows still run.
        try {
            row.check(client);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "threw " << error.what();
        }
        EXPECT_EQ(sent_payload(row.id), row.payload);
    }
    std::set<std::uint16_t> listed;
    for (const auto& operation : network::classic_operations) {
        listed.insert(operation.id);
    }
    // The client lists 46 operations. The rows must cover exactly that set, and the server's
    // handlers must serve exactly that set too.
    EXPECT_EQ(listed.size(), 46u);
    EXPECT_EQ(covered, listed);
    std::set<std::uint16_t> served;
    for (const auto& [id, handler] : testserver::classic_handlers()) {
        served.insert(id);
    }
    EXPECT_EQ(served, listed);
}

// What `action` returns, as "= <dump>" ("nothing" for no value), or what it throws.
template <class Action>
std::string outcome(Action&& action)
{
    // Catch clauses are tried in order, so an exception that matches several types takes the
    // prefix of the first one listed. Exceptions of any other type are not caught here.
    try {
        // The branch is chosen at compile time, because dump() cannot take a void result.
        if constexpr (std::is_void_v<decltype(action())>) {
            action();
            return "nothing";
        } else {
            return "= " + dump(action());
        }
    } catch (const util::deserialize_error& error) {
        return std::string("deserialize_error: ") + error.what();
    } catch (const std::out_of_range& error) {
        return std::string("out_of_range: ") + error.what();
    } catch (const network::ConnectionError& error) {
        return std::string("ConnectionError: ") + error.what();
    } catch (const std::runtime_error& error) {
        return std::string("runtime_error: ") + error.what();
    }
}

// Binds the arguments now, so that a case can run the call later against whichever client it is
// given.
template <std::uint16_t Id, class... Args>
std::function<std::string(const CapnpClient&)> typed(Args... args)
{
    return [=](const CapnpClient& client) { return outcome([&] { return client.call<Id>(args...); }); };
}

TEST_F(Classic, RepliesAreReadWhateverTheirLength)
{
    const std::string io = "deserialize_error: I/O operation failed";
    const std::string register_range = "out_of_range: The requested register id is out of range";
    struct Case {
        const char* what;
        std::uint16_t id;
        std::string reply;  // hex
        std::function<std::string(const CapnpClient&)> run;
        std::string expected;
    };
    const std::string slice_5000 = wire::u64(5000) + "00";
    // The cases show how replies of any length are read. A reply shorter than its type fails with
    // the I/O deserialize_error, while bytes after a complete value are ignored. Any nonzero bool
    // or optional flag counts as set, and an optional's zero flag ignores the bytes after it. A
    // count or length beyond the reply fails rather than allocating. A register id beyond the
    // catalogue throws out_of_range, and an operation whose reply is not read returns nothing
    // whatever comes back.
    const std::vector<Case> cases = {
        {"count", 50857, wire::u64(7), typed<50857>(), "= 7"},
        {"count, extra bytes ignored", 50857, wire::u64(7) + "ff", typed<50857>(), "= 7"},
        {"count, empty reply", 50857, "", typed<50857>(), io},
        {"count, 7 of 8 bytes", 50857, "07000000000000", typed<50857>(), io},
        {"time-out, empty reply", 13969, "", typed<13969>(std::int64_t{0}), io},
        {"bool 2 is true", 6093, "02", typed<6093>(std::vector<mini_sequence>{}, std::vector<mini_sequence>{}),
         "= 1"},
        {"bool, empty reply", 6093, "", typed<6093>(std::vector<mini_sequence>{}, std::vector<mini_sequence>{}), io},
        {"optional, flag 2", 13433, "02" + wire::u64(9), typed<13433>(std::uint64_t{0}), "= 9"},
        {"optional, flag 0 with bytes after", 13433, "00" + wire::u64(9), typed<13433>(std::uint64_t{0}),
         "= none"},
        {"optional, value cut short", 4177, "01" + wire::u32(9), typed<4177>(std::uint64_t{0}), io},
        {"optional, empty reply", 4177, "", typed<4177>(std::uint64_t{0}), io},
        {"point, empty reply", 7304, "", typed<7304>(std::uint64_t{0}), io},
        {"point, run name longer than the reply", 7304, wire::u64(0xffffffffffffffff) + "41",
         typed<7304>(std::uint64_t{0}), io},
        {"list, empty reply", 4010, "", typed<4010>(), io},
        {"list, count beyond the elements", 4010, wire::u64(0xffffffffffffffff) + wire::text("m") + "00",
         typed<4010>(), io},
        {"list of strings, empty list", 49822, wire::u64(0), typed<49822>(TaintBuilder{}), "= []"},
        {"bytes, length beyond the reply", 19402, wire::u64(0x7fffffffffffffff) + "00",
         typed<19402>(std::uint64_t{0}, lin(0), std::uint64_t{0}), io},
        {"summary, text length beyond the reply", 13334, wire::u64(1ull << 40) + "00", typed<13334>(), io},
        {"context, register id beyond the catalogue", 55442,
         wire::u64(0x1000) + wire::u64(1) + wire::u64(5000) + wire::u64(1) + "00", typed<55442>(std::uint64_t{0}),
         register_range},
        {"context, register id 0", 55442, wire::u64(0x1000) + wire::u64(1) + wire::u64(0) + wire::u64(1) + "2a",
         typed<55442>(std::uint64_t{0}), "= Context{4096,{reg0:[42;];}}"},
        {"taint states, register id beyond the catalogue", 6869,
         wire::u64(1) + wire::u64(3) + wire::u64(1) + slice_5000 + wire::u64(0) + wire::u64(0),
         typed<6869>(TaintQuery{}), register_range},
        {"taint changes, register id beyond the catalogue", 33580,
         wire::u64(1) + wire::u64(3) + wire::u64(1) + slice_5000 + wire::u64(0) + wire::u64(0) + wire::u64(0),
         typed<33580>(TaintQuery{}), register_range},
        {"reply not read", 37554, "ffff", typed<37554>(), "nothing"},
        {"reply not read, empty", 52273, "", typed<52273>(std::vector<mini_sequence>{}), "nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's hex becomes the bytes that the server returns for that operation id.
        const std::string reply = test_support::bytes(c.reply);
        server.control().set_classic_reply(c.id, std::vector<std::uint8_t>(reply.begin(), reply.end()));
        EXPECT_EQ(c.run(client), c.expected);
        // The same bytes through the reader alone.
        if (c.id == 50857) {
            EXPECT_EQ(outcome([&] { return network::deserialize_reply<50857>(reply); }), c.expected);
        }
    }
}

// Each case gets its own server and client, so a behaviour set for one case cannot reach the next.
TEST_F(Classic, FailuresReachTheCaller)
{
    const std::string prefix = "remote exception: ";
    struct Case {
        const char* what;
        Behaviour call;  // of NetworkService.call
        std::function<std::string(const CapnpClient&)> run;
        std::string expected;  // ending in '*': a prefix of the outcome
    };
    // Sends hand-made payload bytes through call_service, skipping the typed serialisation.
    const auto raw = [](std::uint16_t id, std::string payload) {
        return [=](const CapnpClient& client) {
            return outcome([&] { return client.call_service(id, payload); });
        };
    };
    // A remote error beginning "std::exception: " surfaces as a runtime_error with just the rest
    // of the message. Other errors keep the "remote exception: " prefix. The disconnected kind and
    // a connection closed mid-call surface as ConnectionError. An empty answer reads as an empty
    // string through call_service but fails in the typed reader. Payloads with leftover or missing
    // bytes are reported by the server with the service id.
    const std::vector<Case> cases = {
        {"server-side std::exception", {Reply::error, "std::exception: boom"}, typed<50857>(), "runtime_error: boom"},
        {"other remote failure", {Reply::error, "boom"}, typed<50857>(), "runtime_error: " + prefix + "boom"},
        {"reply not read, still failing", {Reply::error, "std::exception: boom"}, typed<37554>(),
         "runtime_error: boom"},
        {"disconnected-typed failure", {Reply::disconnected, "gone"}, typed<50857>(),
         "ConnectionError: " + prefix + "gone"},
        {"connection closed during the call", {Reply::close, ""}, typed<50857>(), "ConnectionError: *"},
        {"answer without a result", {Reply::empty, ""}, raw(50857, ""), "= \"\""},
        {"answer without a result, typed", {Reply::empty, ""}, typed<50857>(),
         "deserialize_error: I/O operation failed"},
        {"the server refuses the arguments", {}, typed<43828>(std::string("nic"), std::string("x")),
         "runtime_error: No capture of device 'nic/x'"},
        {"payload with a byte left over", {}, raw(50857, std::string(1, '\0')),
         "runtime_error: Malformed payload for classic service 50857: 1 bytes left over"},
        {"payload cut short", {}, raw(36913, "1234"),
         "runtime_error: Malformed payload for classic service 36913: I/O operation failed"},
        {"unknown service id", {}, raw(1, ""), "runtime_error: " + prefix + "Unknown classic service id 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer fresh;
        fresh.control().set_behaviour("NetworkService", "call", c.call);
        CapnpClient connected;
        connect(connected, fresh);
        expect_outcome(c.run(connected), c.expected);
    }
}

// Neither a client that was never connected nor one that has disconnected sends anything. This
// holds even for an operation whose reply is never read, and the server records no call.
TEST_F(Classic, NothingIsSentOnADisconnectedClient)
{
    const std::string refused = "runtime_error: Attempt to call service on disconnected client";
    CapnpClient never;
    EXPECT_EQ(outcome([&] { return never.call_service(50857, ""); }), refused);
    EXPECT_EQ(typed<50857>()(never), refused);
    client.disconnect();
    EXPECT_EQ(outcome([&] { return client.call_service(50857, ""); }), refused);
    EXPECT_EQ(typed<37554>()(client), refused);
    EXPECT_TRUE(server.control().calls("NetworkService", "call").empty());
}

TEST_F(Classic, ArgumentsAreConvertedToTheirWireTypes)
{
    const std::string start = wire::point(0, 0);
    struct Case {
        const char* what;
        std::function<std::string()> write;
        std::string expected;  // the payload's dump, or the failure
    };
    // The operand index is sign-extended from 32 to 64 bits, so -1 becomes eight ff bytes and the
    // lowest int32 becomes 00000080ffffffff. A range count of 0xffffffff still fits its 32-bit
    // field. 4294967301 = 2^32 + 5 does not fit, and it is refused with the operation's name and
    // the argument's position, 3.
    const std::vector<Case> cases = {
        {"operand index -1, sign-extended",
         [] { return outcome([] { return network::serialize_request<6778>(point(0, 0), -1); }); },
         "= \"" + start + "ffffffffffffffff\""},
        {"lowest operand index",
         [] {
             return outcome([] {
                 return network::serialize_request<6778>(point(0, 0), std::numeric_limits<std::int32_t>::min());
             });
         },
         "= \"" + start + "00000080ffffffff\""},
        {"largest range count",
         [] { return outcome([] { return network::serialize_request<56863>(std::string("r"), 7, 0xffffffffull); }); },
         "= \"" + wire::text("r") + wire::u64(7) + "ffffffff\""},
        {"range count beyond 32 bits",
         [] { return outcome([] { return network::serialize_request<56863>(std::string("r"), 7, 4294967301ull); }); },
         "out_of_range: run_get_instructions_range: argument 3 is 4294967301, which does not fit its 32-bit wire "
         "field"},
        {"running context without memory ranges",
         [] {
             return outcome([] {
                 return network::serialize_request<15901>(point(0, 0), std::vector<logical_address_range>{});
             });
         },
         "= \"" + start + wire::u64(0) + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.write(), c.expected);
    }
    // A refused count leaves before anything is sent.
    EXPECT_EQ(typed<56863>(std::string("Execution run"), std::uint64_t{0}, std::uint64_t{4294967301})(client)
                  .rfind("out_of_range: ", 0),
              0u);
    // The refusal happened before sending, since the server recorded no classic call.
    EXPECT_TRUE(server.control().calls("NetworkService", "call").empty());
}

// These changes last for the connection that made them. A dynamic annotation on sequence 5 is read
// back. The timeout trace shows that 0 only reads the value: setting 0 returns 30, setting 5 still
// returns 30, and setting 0 then returns 5.
TEST_F(Classic, RequestsChangeWhatTheConnectionReadsLater)
{
    sequence_in_run annotated;
    annotated.index = 5;
    annotated.trace_infos = {{-1, "cold"}};
    client.call<network::classic_id::sequence_set_dynamic_annotations>(std::string("Execution run"), annotated);
    const auto sequences = client.call<network::classic_id::run_get_sequence_range>(execution_range(5, 1));
    ASSERT_EQ(sequences.size(), 1u);
    EXPECT_EQ(sequences[0].trace_infos, (std::map<std::int32_t, std::string>{{-1, "cold"}}));

    const std::vector<mini_sequence> other = {mini(0x401040, 1, {})};
    // The expected annotations differ from the current ones, so the test fails and the server
    // keeps its two annotations.
    EXPECT_FALSE(client.call<network::classic_id::sequence_test_and_set_static_annotations>(other, other));
    EXPECT_EQ(client.call<network::classic_id::sequence_get_all_static_annotations>().size(), 2u);
    EXPECT_EQ(client.call<network::classic_id::server_set_service_timeout>(std::int64_t{0}), 30);
    EXPECT_EQ(client.call<network::classic_id::server_set_service_timeout>(std::int64_t{5}), 30);
    EXPECT_EQ(client.call<network::classic_id::server_set_service_timeout>(std::int64_t{0}), 5);

    // Before any start, progress is not_started. After a start followed by a cancel, it is
    // canceled.
    EXPECT_EQ(client.call<network::classic_id::taint_query_taint_progress>().status,
              TaintProgress::Status::not_started);
    client.call<network::classic_id::taint_start_taint>(input_taint());
    client.call<network::classic_id::taint_cancel_taint>();
    EXPECT_EQ(client.call<network::classic_id::taint_query_taint_progress>().status, TaintProgress::Status::canceled);

    // Another connection starts from the trace's values.
    CapnpClient other_client;
    connect(other_client, server);
    // A second connection still sees the timeout of 30 and no trace infos on sequence 5. So the
    // first connection's changes did not reach it.
    EXPECT_EQ(other_client.call<network::classic_id::server_set_service_timeout>(std::int64_t{0}), 30);
    EXPECT_TRUE(other_client.call<network::classic_id::run_get_sequence_range>(execution_range(5, 1))[0]
                    .trace_infos.empty());
}

}  // namespace
}  // namespace kavel::test
