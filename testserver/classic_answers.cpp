// The answers of the classic services, computed from the synthetic trace, and their table.
// Each entry names the argument types of its payload in wire order; the handler reads them
// with the classic readers (classic.hpp).
//
// Conventions of these answers (a real server may differ; tests rely on these):
// - Points name transitions: sequence s, instruction i is transition sequence_start(s) + i.
//   A point outside the trace, of another run, or an unknown context id fails the call.
// - Memory is read at a context: at a point, the context before its transition.
// - Reads of memory, searches of memory and running-context ranges are limited to 16 MiB;
//   a memory search returns at most 1024 matches.
// - Paged queries: a `take` of 0 means no limit.
// - Searches that find nothing answer an invalid execution_point (the default one).
#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <stdexcept>

#include "testserver/classic.hpp"
#include "testserver/text.hpp"

namespace kavel::testserver {

namespace {

using namespace kavel::extracted;

// Limits memory_search_buffer: once this many start addresses are found, the search answers them
// and stops.
constexpr std::size_t max_matches = 1024;

// Every failure in the handlers goes through here. The runtime_error escapes the handler, and the
// dispatch turns it into a failed call carrying this text.
[[noreturn]] void fail(const std::string& text)
{
    throw std::runtime_error(text);
}

// --- points, ranges, contexts ---------------------------------------------------------------

void check_run(const SyntheticTrace& trace, const std::string& run_name)
{
    // Run names must match exactly, so a point or range of any other run fails.
    if (run_name != trace.run_name) {
        fail("Unknown run '" + run_name + "'");
    }
}

// Maps a point to its global transition index. Example: if sequence 2 starts at transition 10 and
// has 4 instructions, index 3 gives 13, and index 4 fails.
std::uint64_t transition_of(const SyntheticTrace& trace, const execution_point& point)
{
    check_run(trace, point.run_name);
    const std::uint64_t sequence = point.sequence_identifier;
    // Checked first, because sequence_start(sequence + 1) below is only meaningful for a sequence
    // inside the trace.
    if (sequence >= trace.sequence_count()) {
        fail("No sequence " + std::to_string(sequence) + " in the trace");
    }
    const std::uint64_t first = trace.sequence_start(sequence);
    // A negative index fails here as well. Only execution_range gives a negative index the
    // whole-sequence meaning.
    if (point.instruction_index < 0 ||
        static_cast<std::uint64_t>(point.instruction_index) >= trace.sequence_start(sequence + 1) - first) {
        fail("No instruction " + std::to_string(point.instruction_index) + " in sequence " +
             std::to_string(sequence));
    }
    return first + static_cast<std::uint64_t>(point.instruction_index);
}

// Inverse of transition_of. The index within the sequence is narrowed to the int32 that
// execution_point holds.
execution_point point_of(const SyntheticTrace& trace, std::uint64_t transition)
{
    const auto [sequence, index] = trace.sequence_of(transition);
    return execution_point(trace.run_name, sequence, static_cast<std::int32_t>(index));
}

// The transitions [first, end) of a range: `range` instructions from a point, or `range` whole
// sequences from a sequence (negative index); cut at the end of the trace.
std::pair<std::uint64_t, std::uint64_t> transitions_of(const SyntheticTrace& trace, const execution_range& range)
{
    // A negative instruction index selects the whole-sequence form. Example: sequence 5 with range
    // 3 in a trace of 6 sequences gives count min(3, 1) = 1, so the transitions are [start(5),
    // start(6)).
    if (range.instruction_index < 0) {
        check_run(trace, range.run_name);
        const std::uint64_t sequence = range.sequence_identifier;
        if (sequence >= trace.sequence_count()) {
            fail("No sequence " + std::to_string(sequence) + " in the trace");
        }
        const std::uint64_t count = std::min<std::uint64_t>(range.range, trace.sequence_count() - sequence);
        return {trace.sequence_start(sequence), trace.sequence_start(sequence + count)};
    }
    // The instruction form validates its first point like any other point, so a point outside the
    // trace fails here.
    const std::uint64_t first = transition_of(trace, range.begin());
    const std::uint64_t count = range.range;
    // The count is compared with the remaining transitions instead of adding first + count, so a
    // huge count cannot wrap. Example: first 8, 10 transitions, range 5 gives end 10.
    const std::uint64_t end = count > trace.transition_count - first ? trace.transition_count : first + count;
    return {first, end};
}

// --- memory -------------------------------------------------------------------------------

std::vector<std::uint8_t> read_linear(const SyntheticTrace& trace, std::uint64_t linear, std::uint64_t size,
                                      std::uint64_t context, const MemoryWrites* writes = nullptr)
{
    // The size is checked before any mapping is looked at.
    check_span(size);
    // mapped_length counts the mapped bytes from linear onward, and the error names the first
    // unmapped byte. Example: linear 0x1000, size 0x20, 0x10 mapped reports 0x1010.
    const std::uint64_t mapped = trace.mapped_length(linear, size);
    if (mapped < size) {
        fail("Virtual address " + hex(linear + mapped) + " is not mapped");
    }
    // When writes is given (the connection's memory writes), it is passed on to the trace's read
    // with the bytes.
    return trace.read_linear(linear, size, context, writes);
}

std::vector<std::uint8_t> read_physical(const SyntheticTrace& trace, std::uint64_t physical, std::uint64_t size,
                                        std::uint64_t context, const MemoryWrites* writes = nullptr)
{
    check_span(size);
    // The whole physical range must be available; otherwise the error names its start and size and
    // nothing is read.
    if (!trace.physical_available(physical, size)) {
        fail("Physical range " + hex(physical) + "+" + std::to_string(size) + " is not in the machine's memory");
    }
    return trace.read_physical(physical, size, context, writes);
}

// An unmapped linear address gives a default-constructed PhysicalAddress instead of a failure.
PhysicalAddress physical_address(const SyntheticTrace& trace, std::uint64_t linear)
{
    const auto physical = trace.physical_of(linear);
    return physical ? PhysicalAddress(*physical) : PhysicalAddress();
}

memory_access access_record(const SyntheticTrace& trace, const SyntheticAccess& access)
{
    // run_id is always 0, the timestamp is the transition itself, and instruction_index is the
    // position within the transition's sequence.
    memory_access record;
    record.run_id = 0;
    record.timestamp = access.transition;
    record.instruction_index = trace.sequence_of(access.transition).second;
    record.logical = VirtualAddress(access.linear);
    record.physical = PhysicalAddress(access.physical);
    record.size = access.size;
    record.type = access.type;
    record.content = access.content;
    record.tsc = trace.tsc(access.transition);
    return record;
}

// The end of [address, address + size), cut at the end of the address space.
std::uint64_t end_of(std::uint64_t address, std::uint64_t size)
{
    // Saturates instead of wrapping. Example: address UINT64_MAX - 3 with size 10 gives
    // UINT64_MAX, so the range stays [address, UINT64_MAX) and is not empty.
    return size > UINT64_MAX - address ? UINT64_MAX : address + size;
}

bool is_write(const SyntheticAccess& access) { return access.type == memory_access::access_type::write; }

// The nearest access after (forward) or before the point's transition whose kind is asked for
// and whose bytes meet [address, address + size), linear or physical.
execution_point next_memory_use(const SyntheticTrace& trace, const execution_point& point, bool forward, bool read,
                                bool write, std::uint64_t address, std::uint64_t size, bool physical)
{
    // An invalid point fails here before any access is examined.
    const std::uint64_t from = transition_of(trace, point);
    std::optional<std::uint64_t> found;
    // Candidate rows are the accesses whose bytes meet the range, taken from the physical or the
    // linear index as asked.
    for (const std::size_t row : trace.access_rows_at(address, end_of(address, size), physical)) {
        const SyntheticAccess& access = trace.accesses()[row];
        // A write access counts only when writes are asked for; every other access type counts as
        // a read.
        if (!(is_write(access) ? write : read)) {
            continue;
        }
        // The access must be strictly after the point's transition, and the smallest one is kept,
        // so the order of the rows does not matter.
        if (forward && access.transition > from && (!found || access.transition < *found)) {
            found = access.transition;
        }
        // Backward keeps the largest transition strictly before the point, so an access of the
        // point's own transition is never found in either direction.
        if (!forward && access.transition < from && (!found || access.transition > *found)) {
            found = access.transition;
        }
    }
    // No match answers the default execution_point, which is the invalid one.
    return found ? point_of(trace, *found) : execution_point();
}

// --- operating system ------------------------------------------------------------------------

Process process_record(const SyntheticProcess& process)
{
    // valid is always set, because a record is only built from a process the trace knows.
    Process record;
    record.valid = true;
    record.asid = process.asid;
    record.ppid = process.ppid;
    record.pid = process.pid;
    record.name = process.name;
    return record;
}

// One memory area covers the whole binary, from its base for its size, and binary_id is the
// binary's path.
MappedBinary mapped_binary(const SyntheticBinary& binary)
{
    MappedBinary record;
    record.binary_id = binary.path;
    record.base_address = binary.base;
    record.memory_areas = {MappedMemoryArea{binary.base, binary.size}};
    return record;
}

std::vector<MappedBinary> mapped_binaries(const std::vector<SyntheticBinary>& binaries)
{
    // One record per binary, in the order of the given list.
    std::vector<MappedBinary> records;
    for (const SyntheticBinary& binary : binaries) {
        records.push_back(mapped_binary(binary));
    }
    return records;
}

// A null symbol leaves the default Symbol, with valid unset. Otherwise both source_name and name
// take the symbol's name.
Symbol symbol_record(const SyntheticSymbol* symbol)
{
    Symbol record;
    if (symbol != nullptr) {
        record.valid = true;
        record.source_name = symbol->name;
        record.rva = symbol->rva;
        record.name = symbol->name;
        record.prototype = symbol->prototype;
        record.symbol_kind = symbol->kind;
    }
    return record;
}

// The rva is relative to the binary's base, and the symbol is looked up by that rva. Outside every
// binary the default, invalid context is answered.
SymbolContext symbol_context(const SyntheticTrace& trace, std::uint64_t linear)
{
    SymbolContext context;
    if (const SyntheticBinary* binary = trace.binary_at(linear)) {
        context.valid = true;
        context.binary = mapped_binary(*binary);
        context.rva = linear - binary->base;
        context.symbol = symbol_record(SyntheticTrace::symbol_at(*binary, context.rva));
    }
    return context;
}

SymbolLocation symbol_location(const SyntheticTrace& trace, std::uint64_t linear)
{
    SymbolLocation location;
    // Same lookup as symbol_context, but with location_first holding the rva and no validity flag.
    // An address outside every binary leaves the location default.
    if (const SyntheticBinary* binary = trace.binary_at(linear)) {
        location.binary_location.binary.path = binary->path;
        location.binary_location.location_first = linear - binary->base;
        location.symbol = symbol_record(SyntheticTrace::symbol_at(*binary, linear - binary->base));
    }
    return location;
}

// --- code ---------------------------------------------------------------------------------

// A sequence's instructions lie one after the other: it ends at the first control transfer.
mini_sequence mini_sequence_of(const SyntheticTrace& trace, const ClassicState& state, std::uint64_t sequence)
{
    // The address is the program counter of the sequence's first transition. The size adds the
    // byte lengths of its instructions; for example, instructions of 3, 2 and 5 bytes give 10.
    mini_sequence record;
    record.address = VirtualAddress(trace.pc(trace.sequence_start(sequence)));
    for (std::uint64_t t = trace.sequence_start(sequence); t < trace.sequence_start(sequence + 1); ++t) {
        record.size += trace.instruction_at(t).bytes.size();
    }
    // Static annotations are matched by address only. If several entries share the address, the
    // last one in the list wins.
    for (const mini_sequence& annotated : state.static_annotations) {
        if (annotated.address == record.address) {
            record.annotations = annotated.annotations;
        }
    }
    return record;
}

sequence_in_run sequence_record(const SyntheticTrace& trace, const ClassicState& state, std::uint64_t sequence)
{
    sequence_in_run record;
    record.run_id = 0;
    record.index = sequence;
    record.sequence = mini_sequence_of(trace, state, sequence);
    // trace_infos are set only when sequence_set_dynamic_annotations or the trace gave this index
    // infos.
    const auto annotated = state.dynamic_annotations.find(sequence);
    if (annotated != state.dynamic_annotations.end()) {
        record.trace_infos = annotated->second;
    }
    // The symbol location is that of the sequence's first address.
    record.symbol_location = symbol_location(trace, record.sequence.address.offset);
    return record;
}

instruction instruction_record(const SyntheticTrace& trace, std::uint64_t transition)
{
    const SyntheticInstruction& source = trace.instruction_at(transition);
    instruction record;
    // The exception is copied only when the trace reports one at this transition.
    if (const auto exception = trace.exception_at(transition)) {
        record.exception = *exception;
    }
    record.offset = source.address;
    record.mnemonic = source.mnemonic;
    for (const SyntheticOperand& operand : source.operands) {
        // Operands are passed on as their text only.
        record.operands.push_back(operand.text);
    }
    record.raw_instruction.assign(source.bytes.begin(), source.bytes.end());
    return record;
}

// Reads least significant byte first and uses at most the first 8 bytes. Example: {0x2a, 0x01}
// gives 0x12a.
std::uint64_t numeric_value(const std::vector<std::uint8_t>& bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) {
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    return value;
}

// A number of any size given least significant byte first, in hexadecimal: "0x2a".
std::string big_endian_hex(const std::vector<std::uint8_t>& bytes)
{
    // Walks from the most significant byte and skips leading zero bytes. Example: {0x2a, 0x01,
    // 0x00} gives "0x12a"; empty or all-zero input gives "0x0".
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte = bytes.rbegin(); byte != bytes.rend(); ++byte) {
        if (text.empty() && *byte == 0) {
            continue;
        }
        // Only the first printed byte may drop its high digit when it is below 0x10. Every later
        // byte prints two digits, so inner zeros are kept.
        if (!text.empty() || *byte >= 0x10) {
            text += digits[*byte >> 4];
        }
        text += digits[*byte & 0xf];
    }
    return "0x" + (text.empty() ? "0" : text);
}

Context cpu_context(const SyntheticTrace& trace, std::uint64_t context)
{
    Context record;
    // The asid is that of the process running at the context, and each register of the trace is
    // keyed by its architecture id with its raw bytes.
    record.asid = trace.process_at(context).asid;
    const SyntheticState state = trace.state_at(context);
    for (const SyntheticRegister& reg : trace.registers) {
        const auto bytes = trace.register_bytes(reg, state);
        record.registers[arch::Register(reg.id)] = std::vector<unsigned char>(bytes.begin(), bytes.end());
    }
    return record;
}

running_context running_context_at(const SyntheticTrace& trace, std::uint64_t context,
                                   const std::vector<logical_address_range>& ranges)
{
    running_context record;
    // Registers are sorted into maps by shape. Numeric ones get a value from at most 8 bytes and
    // hex text; floating and vector ones keep raw bytes with empty text.
    const SyntheticState state = trace.state_at(context);
    for (const SyntheticRegister& reg : trace.registers) {
        const auto bytes = trace.register_bytes(reg, state);
        const std::string raw(bytes.begin(), bytes.end());
        switch (reg.shape) {
        case SyntheticRegister::Shape::numeric: {
            numeric_register value;
            value.type = reg.type;
            value.value = numeric_value(bytes);
            value.str_format = hex(value.value);
            value.defined = true;
            record.numeric_registers[reg.name] = value;
            break;
        }
        case SyntheticRegister::Shape::floating:
            record.float_registers[reg.name] = float_register{raw, "", true};
            break;
        case SyntheticRegister::Shape::vector:
            record.vector_registers[reg.name] = vector_register{raw, "", true};
            break;
        }
        record.register_ids[reg.name] = reg.id;
        record.register_categories[reg.name] = reg.category;
    }
    // Each range adds at most max_span + 1 to the running total. One huge range therefore cannot
    // overflow the total, yet still makes it exceed the span limit.
    std::uint64_t total = 0;
    for (const logical_address_range& range : ranges) {
        // A reversed range fails the whole call, unlike an unmapped range, which only leaves its
        // chunk empty.
        if (range.end.offset < range.start.offset) {
            fail("Memory range ends before it starts: " + hex(range.start.offset) + "-" + hex(range.end.offset));
        }
        const std::uint64_t size = range.end.offset - range.start.offset;
        total += std::min(size, max_span + 1);
        check_span(total);
        memory_page_chunk chunk;
        chunk.logical_address = range.start;
        chunk.size = size;
        // An unmapped or partly unmapped range leaves a chunk with its size but no bytes, no
        // physical address and paged not set.
        try {
            const auto bytes = read_linear(trace, range.start.offset, size, context);
            chunk.bytes.assign(bytes.begin(), bytes.end());
            chunk.physical_address = physical_address(trace, range.start.offset);
            chunk.paged = true;
        } catch (const std::runtime_error&) {
            // Not (wholly) mapped: the chunk carries no bytes.
        }
        record.memory_pages.push_back(std::move(chunk));
    }
    return record;
}

symbolic operand_value(const SyntheticTrace& trace, std::uint64_t transition, std::int64_t index)
{
    const SyntheticInstruction& source = trace.instruction_at(transition);
    // Any index outside the instruction's operand list fails, negative ones included.
    if (index < 0 || static_cast<std::uint64_t>(index) >= source.operands.size()) {
        fail("No operand " + std::to_string(index) + " at transition " + std::to_string(transition));
    }
    const SyntheticOperand& operand = source.operands[static_cast<std::size_t>(index)];
    switch (operand.kind) {
    // A register operand's value is the register's bytes at the transition, as big-endian hex. The
    // register must be known to the trace.
    case SyntheticOperand::Kind::reg: {
        const SyntheticRegister* reg = trace.find_register(operand.reg);
        if (reg == nullptr) {
            fail("No value for register '" + operand.reg + "'");
        }
        return symbolic(reg->name, big_endian_hex(trace.register_bytes(*reg, transition)), reg->type,
                        static_cast<std::uint16_t>(reg->size));
    }
    case SyntheticOperand::Kind::memory: {
        // Its address from the registers of the context before the transition.
        const std::uint64_t address = trace.state_at(transition).address_of(operand);
        // A memory operand carries its physical and virtual address and its content read at the
        // transition. An unmapped operand fails the call through read_linear.
        symbolic value(physical_address(trace, address), static_cast<std::uint16_t>(operand.size));
        value.virtual_address = VirtualAddress(address);
        value.content = big_endian_hex(read_linear(trace, address, operand.size, transition));
        return value;
    }
    // Immediates and branch targets fall through and answer their text as both name and value,
    // typed integer with size 8.
    case SyntheticOperand::Kind::immediate:
    case SyntheticOperand::Kind::target:
        break;
    }
    return symbolic(operand.text, operand.text, symbolic_type::integer, 8);
}

// --- searches -------------------------------------------------------------------------------

std::string lower(std::string text)
{
    for (char& c : text) {
        // The cast to unsigned char keeps std::tolower defined for bytes above 0x7f.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool text_matches(const criterion& rule, const std::string& text)
{
    switch (rule.accuracy) {
    case criterion_accuracy::exact:
        // Case-insensitive comparisons lower both sides; this only folds what std::tolower folds.
        return rule.case_sensitive ? text == rule.pattern : lower(text) == lower(rule.pattern);
    case criterion_accuracy::contains:
        return rule.case_sensitive ? text.find(rule.pattern) != std::string::npos
                                   : lower(text).find(lower(rule.pattern)) != std::string::npos;
    case criterion_accuracy::regexp:
        try {
            auto flags = std::regex::ECMAScript;
            if (!rule.case_sensitive) {
                flags |= std::regex::icase;
            }
            // The pattern is compiled on every call, and regex_search accepts a match anywhere in
            // the text, not only the whole text.
            return std::regex_search(text, std::regex(rule.pattern, flags));
        } catch (const std::regex_error&) {
            // An uncompilable pattern fails the call instead of counting as no match.
            fail("Bad regular expression '" + rule.pattern + "'");
        }
    }
    // Reached only for an accuracy other than the three handled above.
    fail("Unknown criterion accuracy " + std::to_string(static_cast<int>(rule.accuracy)));
}

bool sequence_matches(const SyntheticTrace& trace, std::uint64_t sequence, const search_request& request)
{
    // Every criterion is tested against the address of the sequence's first transition and the
    // binary and symbol found there.
    const std::uint64_t address = trace.pc(trace.sequence_start(sequence));
    const SymbolContext where = symbol_context(trace, address);
    // Each criterion's result, after inversion, is folded into both all and any, and need_all
    // picks one. Example: results true and false give false with need_all and true without it.
    bool all = true;
    bool any = false;
    for (const criterion& rule : request.criteria) {
        bool matched = false;
        switch (rule.type) {
        case criterion_type::symbol:
            matched = where.symbol.valid && text_matches(rule, where.symbol.name);
            break;
        case criterion_type::binary:
            matched = where.valid && text_matches(rule, where.binary.binary_id);
            break;
        case criterion_type::address:
            matched = address == rule.address;
            break;
        default:
            fail("Unknown criterion type " + std::to_string(static_cast<int>(rule.type)));
        }
        // Inversion applies after the test, so an inverted symbol criterion also matches sequences
        // outside every binary.
        if (rule.effect == criterion_effect::invert_match) {
            matched = !matched;
        }
        all = all && matched;
        any = any || matched;
    }
    // A request without criteria matches every sequence.
    return request.criteria.empty() || (request.need_all ? all : any);
}

search_result search_sequences(const SyntheticTrace& trace, const execution_range& range,
                               const search_request& request)
{
    const auto [first, end] = transitions_of(trace, range);
    search_result result;
    // An empty range answers an empty result with no remaining range.
    if (first == end) {
        return result;
    }
    // The searched sequences are those that the range's transitions touch, from the sequence of
    // first to that of end - 1.
    const std::uint64_t first_sequence = trace.sequence_of(first).first;
    const std::uint64_t end_sequence = trace.sequence_of(end - 1).first + 1;
    std::uint64_t sequence = first_sequence;
    for (; sequence < end_sequence; ++sequence) {
        // Both limits are checked before a sequence is examined, and 0 means no limit.
        // max_sequences counts sequences examined; max_results counts matches.
        const bool checked_enough = request.max_sequences != 0 && sequence - first_sequence >= request.max_sequences;
        const bool found_enough = request.max_results != 0 && result.content.size() >= request.max_results;
        if (checked_enough || found_enough) {
            break;
        }
        if (sequence_matches(trace, sequence, request)) {
            const std::uint64_t transition = trace.sequence_start(sequence);
            result.content.push_back(search_item{transition, trace.pc(transition), trace.process_at(transition).asid});
        }
    }
    // When a limit stopped the search, the rest is answered in the whole-sequence form. Example:
    // sequences 0 to 9 with max_sequences 4 stop at 4 and give remaining (run, 4, 6, -1).
    if (sequence < end_sequence) {
        result.remaining_range = execution_range(trace.run_name, sequence, end_sequence - sequence, -1);
    }
    return result;
}

// --- strings --------------------------------------------------------------------------------

// The accesses to a string's bytes.
std::vector<const SyntheticAccess*> string_accesses(const SyntheticTrace& trace, const SyntheticString& text)
{
    std::vector<const SyntheticAccess*> found;
    // Only linear accesses are used: every access whose bytes meet [linear, linear + size of the
    // data).
    for (const std::size_t row : trace.access_rows_at(text.linear, text.linear + text.data.size(), false)) {
        found.push_back(&trace.accesses()[row]);
    }
    return found;
}

String string_record(const SyntheticTrace& trace, const SyntheticString& text)
{
    String record;
    record.id = text.id;
    record.data = text.data;
    const auto accesses = string_accesses(trace, text);
    // first_access and last_access come from the ends of that list. A string with no access keeps
    // the defaults of both.
    if (!accesses.empty()) {
        record.first_access = accesses.front()->transition;
        record.last_access = accesses.back()->transition;
    }
    record.address = VirtualAddress(text.linear);
    record.size = text.data.size();
    record.is_utf16 = text.utf16;
    return record;
}

// The characters of a string (every other byte of UTF-16 text, which is ASCII here).
std::string plain_text(const SyntheticString& text)
{
    // UTF-16 text keeps its bytes at even positions only; other text is answered as stored.
    if (!text.utf16) {
        return text.data;
    }
    std::string plain;
    for (std::size_t i = 0; i < text.data.size(); i += 2) {
        plain += text.data[i];
    }
    return plain;
}

// One page of the strings that `selected` keeps, ordered by (first access, id). The resume
// key names the first string of the next page (included), as the query's key does.
StringsResult strings_page(const SyntheticTrace& trace, const StringsQueryHead& query,
                           const std::function<bool(const String&, const SyntheticString&)>& selected)
{
    // Every string of the trace becomes a record first, so the filter can use its accesses; then
    // the kept ones are sorted.
    std::vector<String> all;
    for (const SyntheticString& text : trace.strings) {
        String record = string_record(trace, text);
        if (selected(record, text)) {
            all.push_back(std::move(record));
        }
    }
    // The order is (first access, id). Descending order is the reverse of the sorted list, so the
    // key comparison below flips with it.
    const auto before = [](const String& a, const String& b) {
        return std::make_pair(a.first_access, a.id) < std::make_pair(b.first_access, b.id);
    };
    std::sort(all.begin(), all.end(), before);
    const bool descending = query.direction == QueryDirection::Descending;
    if (descending) {
        std::reverse(all.begin(), all.end());
    }
    StringsResult page;
    // A valid key at transition 0 and row 0 is where the library's range query starts: the
    // first result, in either direction.
    const auto key = std::make_pair(query.starting_key.transition_id, query.starting_key.row_id);
    // A key at (0, 0) counts as no key, so the page starts at the first result in either
    // direction.
    const bool keyed = query.starting_key.valid && key != std::make_pair(std::uint64_t{0}, std::uint64_t{0});
    for (const String& record : all) {
        const auto position = std::make_pair(record.first_access, record.id);
        // Records before the key in the page's direction are skipped; the key's own record is
        // included.
        if (keyed && (descending ? position > key : position < key)) {
            continue;
        }
        // When take records are on the page, the next kept record becomes the resume key. Example:
        // take 2 with 3 kept records gives 2 results and the third as key; a list that runs out
        // leaves the key default.
        if (query.take != 0 && page.results.size() == query.take) {
            page.resume_key = StringsResumeKey{true, record.first_access, record.id};
            break;
        }
        page.results.push_back(record);
    }
    return page;
}

// --- the table ------------------------------------------------------------------------------

using u64 = std::uint64_t;
using s64 = std::int64_t;

std::map<std::uint16_t, ClassicHandler> make_handlers()
{
    // Each entry is keyed by its 16-bit service id. The template arguments of classic_handler list
    // the payload's values in wire order.
    std::map<std::uint16_t, ClassicHandler> table;

    // analysis_get_framebuffer_information
    table[39036] = classic_handler<>([](ClassicCall& call) { return call.trace().framebuffer; });

    // analysis_get_logs
    table[4010] = classic_handler<>([](ClassicCall& call) {
        std::vector<extracted::log> logs;
        // One entry per log of the trace, in its order; a location is set only for logs that have
        // a transition.
        for (const SyntheticLog& source : call.trace().logs) {
            extracted::log entry;
            entry.message = source.message;
            entry.type = source.level;
            if (source.transition) {
                entry.location = point_of(call.trace(), *source.transition);
            }
            logs.push_back(entry);
        }
        return logs;
    });

    // hardware_analysing_dump_file: the number of packets of the device's capture
    table[43828] = classic_handler<std::string, std::string>(
        [](ClassicCall& call, const std::string& device, const std::string& subdevice) {
            // Answers the packet count of the first device whose device and subdevice names both
            // match exactly; if none matches, the call fails.
            for (const SyntheticDevice& known : call.trace().devices) {
                if (known.device == device && known.subdevice == subdevice) {
                    return known.packets;
                }
            }
            fail("No capture of device '" + device + "/" + subdevice + "'");
        });

    // memory_get_history_between: accesses whose physical bytes meet [start, end)
    table[9204] = classic_handler<PhysicalAddress, PhysicalAddress>(
        [](ClassicCall& call, const PhysicalAddress& start, const PhysicalAddress& end) {
            const SyntheticTrace& trace = call.trace();
            std::vector<memory_access> accesses;
            // Unlike the partial query, every access whose physical bytes meet [start, end) is
            // answered in one list.
            for (const std::size_t row : trace.access_rows_at(start.offset, end.offset, true)) {
                accesses.push_back(access_record(trace, trace.accesses()[row]));
            }
            return accesses;
        });

    // memory_get_history_between_partial: the same, paged by (transition, row in the trace's
    // list of accesses). The resume key is the last access returned; a page starts right after
    // its key (a key without row: at the key's transition).
    table[47310] = classic_handler<MemoryHistoryQuery, Range<PhysicalAddress>>(
        [](ClassicCall& call, const MemoryHistoryQuery& query, const Range<PhysicalAddress>& addresses) {
            const SyntheticTrace& trace = call.trace();
            // Rows are physical accesses that meet the range; they are walked front to back, or
            // back to front when descending.
            const auto rows = trace.access_rows_at(addresses.begin.offset, addresses.end.offset, true);
            const bool descending = query.direction == QueryDirection::Descending;
            const MemoryHistoryResumeKey& key = query.starting_key;
            // A transition_id equal to unfilled_key means no key, so the page starts at the first
            // access.
            const bool keyed = key.transition_id != MemoryHistoryResumeKey::unfilled_key;
            MemoryHistoryResult page;
            bool more = false;
            for (std::size_t i = 0; i < rows.size() && !more; ++i) {
                const std::size_t row = descending ? rows[rows.size() - 1 - i] : rows[i];
                const SyntheticAccess& access = trace.accesses()[row];
                if (keyed) {
                    const bool same = access.transition == key.transition_id;
                    const bool after = descending ? access.transition < key.transition_id
                                                  : access.transition > key.transition_id;
                    // Without a row id, every access at the key's transition qualifies. Example:
                    // ascending key (7, row 3) keeps rows above 3 at transition 7 and any access
                    // after transition 7.
                    const bool row_after = !key.has_row_id || (descending ? row < key.row_id : row > key.row_id);
                    if (!after && !(same && row_after)) {
                        continue;
                    }
                }
                // One qualifying access beyond take sets more and ends the loop. The resume key is
                // then the last access on the page.
                if (query.take != 0 && page.results.size() == query.take) {
                    more = true;
                } else {
                    page.results.push_back(access_record(trace, access));
                    page.resume_key = MemoryHistoryResumeKey{access.transition, row, true};
                }
            }
            // When nothing was left over, the key is reset to its default to mark the end.
            if (!more) {
                page.resume_key = MemoryHistoryResumeKey{};
            }
            return page;
        });

    // memory_get_history_instruction: the accesses of the point's transition
    table[19567] = classic_handler<execution_point>([](ClassicCall& call, const execution_point& point) {
        const SyntheticTrace& trace = call.trace();
        const std::uint64_t transition = transition_of(trace, point);
        // access_rows gives the half-open row span of the accesses of the single transition [t, t
        // + 1).
        const auto [first, end] = trace.access_rows(transition, transition + 1);
        std::vector<memory_access> accesses;
        for (std::size_t row = first; row < end; ++row) {
            accesses.push_back(access_record(trace, trace.accesses()[row]));
        }
        return accesses;
    });

    // memory_get_physical_address: not valid where the address is not mapped
    table[24488] = classic_handler<VirtualAddress, execution_point>(
        [](ClassicCall& call, const VirtualAddress& address, const execution_point& point) {
            // The point is only validated; the answer does not depend on it.
            transition_of(call.trace(), point);
            return physical_address(call.trace(), address.offset);
        });

    // memory_get_physical_memory_range: the physical ranges behind [start, end), by mapping
    table[47825] = classic_handler<u64, logical_address_range>(
        [](ClassicCall& call, u64 context, const logical_address_range& range) {
            // The context is validated. Each mapping is clipped to the range, and overlaps become
            // physical ranges in mapping order. Example: mapping linear 0x1000, size 0x1000,
            // physical 0x8000 with range [0x1800, 0x3000) gives [0x8800, 0x9000).
            call.trace().checked_context(context);
            std::vector<Range<unsigned long long>> ranges;
            for (const SyntheticMapping& mapping : call.trace().mappings) {
                const std::uint64_t begin = std::max(range.start.offset, mapping.linear);
                const std::uint64_t end = std::min(range.end.offset, mapping.linear + mapping.size);
                if (begin < end) {
                    ranges.emplace_back(mapping.physical + (begin - mapping.linear),
                                        mapping.physical + (end - mapping.linear));
                }
            }
            return ranges;
        });

    // memory_search_buffer: where `pattern` starts in [first, last) at the point, mapped memory
    // only
    table[65250] = classic_handler<execution_point, VirtualAddress, VirtualAddress, std::string>(
        [](ClassicCall& call, const execution_point& point, const VirtualAddress& first, const VirtualAddress& last,
           const std::string& pattern) {
            // The point's transition is the context, so memory is read before that transition
            // runs.
            const std::uint64_t context = transition_of(call.trace(), point);
            if (pattern.empty()) {
                fail("Empty search pattern");
            }
            std::vector<VirtualAddress> found;
            // An empty or reversed range answers no matches instead of failing, but only after the
            // pattern check above.
            if (last.offset <= first.offset) {
                return found;
            }
            check_span(last.offset - first.offset);
            for (const SyntheticMapping& mapping : call.trace().mappings) {
                const std::uint64_t begin = std::max(first.offset, mapping.linear);
                const std::uint64_t end = std::min(last.offset, mapping.linear + mapping.size);
                if (begin >= end) {
                    continue;
                }
                // Bytes are read through each mapping's physical range, so unmapped gaps are never
                // searched and a match never spans two mappings.
                const auto bytes =
                    call.trace().read_physical(mapping.physical + (begin - mapping.linear), end - begin, context);
                // The search resumes one byte after each match start, so overlapping matches
                // count: "aa" in "aaa" is found at two addresses.
                for (auto at = bytes.begin();
                     (at = std::search(at, bytes.end(), pattern.begin(), pattern.end())) != bytes.end(); ++at) {
                    // The limit is checked before a match is added, so at most max_matches
                    // addresses are answered.
                    if (found.size() == max_matches) {
                        return found;
                    }
                    found.push_back(VirtualAddress(begin + static_cast<std::uint64_t>(at - bytes.begin())));
                }
            }
            return found;
        });

    // ossi_query_current_process
    table[36913] = classic_handler<u64>([](ClassicCall& call, u64 context) {
        // Answers the process running at the validated context.
        return process_record(call.trace().process_at(call.trace().checked_context(context)));
    });

    // ossi_query_current_process_mapping: every process maps the user binaries
    table[52268] = classic_handler<u64>([](ClassicCall& call, u64 context) {
        call.trace().checked_context(context);
        // The answer is the same user binaries for every valid context.
        return mapped_binaries(call.trace().user_binaries);
    });

    // ossi_query_current_symbol_context: where the context's program counter lies
    table[48348] = classic_handler<u64>([](ClassicCall& call, u64 context) {
        // The symbol context is taken at the program counter of the validated context.
        return symbol_context(call.trace(), call.trace().pc(call.trace().checked_context(context)));
    });

    // ossi_query_kernel_mapping
    table[28226] = classic_handler<u64>([](ClassicCall& call, u64 context) {
        call.trace().checked_context(context);
        // The answer is the same kernel binaries for every valid context.
        return mapped_binaries(call.trace().kernel_binaries);
    });

    // ossi_query_symbol_context: invalid where no binary lies
    table[45990] = classic_handler<u64, u64>([](ClassicCall& call, u64 context, u64 address) {
        call.trace().checked_context(context);
        // The context is only validated; the address is looked up as given.
        return symbol_context(call.trace(), address);
    });

    // replay_available_physical_memory
    table[11868] = classic_handler<>([](ClassicCall& call) { return call.trace().physical_memory; });

    // replay_read_cpu_context
    table[55442] = classic_handler<u64>([](ClassicCall& call, u64 context) {
        // Every register of the trace is read at the validated context.
        return cpu_context(call.trace(), call.trace().checked_context(context));
    });

    // replay_read_physical_buffer
    table[48716] = classic_handler<u64, PhysicalAddress, u64>(
        [](ClassicCall& call, u64 context, const PhysicalAddress& address, u64 size) {
            call.trace().checked_context(context);
            // Unlike memory searches, these reads see the memory writes this connection made.
            return read_physical(call.trace(), address.offset, size, context, &call.connection.memory_writes);
        });

    // replay_read_virtual_buffer: fs has its base, every other segment is flat; the
    // connection's memory writes are seen
    table[19402] = classic_handler<u64, VirtualAddress, u64>(
        [](ClassicCall& call, u64 context, const VirtualAddress& address, u64 size) {
            call.trace().checked_context(context);
            // linear_of turns the segment-relative address into a linear one before it is read
            // with the connection's writes.
            return read_linear(call.trace(), call.trace().linear_of(address), size, context,
                               &call.connection.memory_writes);
        });

    // run_get_execution_point_by_tsc: the first transition whose time stamp is at least `tsc`,
    // or an invalid point past the last one
    table[7304] = classic_handler<u64>([](ClassicCall& call, u64 tsc) {
        const SyntheticTrace& trace = call.trace();
        // A tsc before the start maps to transition 0, and the division rounds up. Example: start
        // 100, step 10, tsc 115 gives 15, so transition 2.
        const u64 after_start = tsc < trace.tsc_start ? 0 : tsc - trace.tsc_start;
        const u64 transition = after_start / trace.tsc_step + (after_start % trace.tsc_step != 0 ? 1 : 0);
        return transition < trace.transition_count ? point_of(trace, transition) : execution_point();
    });

    // run_get_instructions_range: `count` sequences from `sequence`, cut at the end of the trace
    table[56863] = classic_handler<std::string, u64, std::uint32_t>(
        [](ClassicCall& call, const std::string& run_name, u64 sequence, std::uint32_t count) {
            const SyntheticTrace& trace = call.trace();
            check_run(trace, run_name);
            std::vector<sequence_instructions> sequences;
            // The loop stops at the end of the trace or after count sequences, whichever comes
            // first; a start past the end answers an empty list.
            for (u64 s = sequence; s < trace.sequence_count() && s - sequence < count; ++s) {
                sequence_instructions record;
                record.sequence = sequence_record(trace, call.state, s);
                for (u64 t = trace.sequence_start(s); t < trace.sequence_start(s + 1); ++t) {
                    record.instructions.push_back(instruction_record(trace, t));
                }
                sequences.push_back(std::move(record));
            }
            return sequences;
        });

    // run_get_running_context
    table[15901] = classic_handler<execution_point, std::vector<logical_address_range>>(
        [](ClassicCall& call, const execution_point& point, const std::vector<logical_address_range>& ranges) {
            // The context is the one before the point's transition, with the requested memory
            // ranges read at it.
            return running_context_at(call.trace(), transition_of(call.trace(), point), ranges);
        });

    // run_get_running_context_between: the contexts before the range's first transition and
    // after its last
    table[6870] = classic_handler<execution_range, std::vector<logical_address_range>>(
        [](ClassicCall& call, const execution_range& range, const std::vector<logical_address_range>& ranges) {
            // end may equal the transition count, so the second context can be the one after the
            // trace's last transition.
            const auto [first, end] = transitions_of(call.trace(), range);
            return running_context_range{running_context_at(call.trace(), first, ranges),
                                         running_context_at(call.trace(), end, ranges)};
        });

    // run_get_sequence_range: the sequences that the range's transitions touch
    table[43076] = classic_handler<execution_range>([](ClassicCall& call, const execution_range& range) {
        const SyntheticTrace& trace = call.trace();
        const auto [first, end] = transitions_of(trace, range);
        std::vector<sequence_in_run> sequences;
        if (first < end) {
            // The bound is inclusive, because the range's last transition is end - 1.
            for (u64 s = trace.sequence_of(first).first; s <= trace.sequence_of(end - 1).first; ++s) {
                sequences.push_back(sequence_record(trace, call.state, s));
            }
        }
        return sequences;
    });

    // run_get_transition_count
    table[50857] = classic_handler<>([](ClassicCall& call) { return call.trace().transition_count; });

    // run_search_next_memory_use, by linear address
    table[65242] = classic_handler<execution_point, bool, bool, bool, VirtualAddress, u64>(
        [](ClassicCall& call, const execution_point& point, bool forward, bool read, bool write,
           const VirtualAddress& address, u64 size) {
            return next_memory_use(call.trace(), point, forward, read, write, address.offset, size, false);
        });

    // run_search_next_memory_use_physical
    table[51322] = classic_handler<execution_point, bool, bool, bool, PhysicalAddress, u64>(
        [](ClassicCall& call, const execution_point& point, bool forward, bool read, bool write,
           const PhysicalAddress& address, u64 size) {
            return next_memory_use(call.trace(), point, forward, read, write, address.offset, size, true);
        });

    // run_search_next_register_use: the nearest transition strictly between the point and
    // `stop` whose instruction reads (or writes) the register; an invalid stop is no limit
    table[2784] = classic_handler<execution_point, bool, bool, bool, std::string, execution_point>(
        [](ClassicCall& call, const execution_point& point, bool forward, bool read, bool write,
           const std::string& register_name, const execution_point& stop) {
            const SyntheticTrace& trace = call.trace();
            // An unknown register fails before the point is checked.
            if (trace.find_register(register_name) == nullptr) {
                fail("Unknown register '" + register_name + "'");
            }
            const u64 from = transition_of(trace, point);
            const auto uses = [&](u64 transition) {
                const auto has = [&](const std::vector<std::string>& names) {
                    return std::find(names.begin(), names.end(), register_name) != names.end();
                };
                return (read && has(trace.registers_read(transition))) ||
                       (write && has(trace.registers_written(transition)));
            };
            if (forward) {
                // Forward searches from + 1 up to, but not including, the stop's transition;
                // without a stop, up to the end of the trace.
                const u64 limit = stop.valid() ? transition_of(trace, stop) : trace.transition_count;
                for (u64 t = from + 1; t < limit; ++t) {
                    if (uses(t)) {
                        return point_of(trace, t);
                    }
                }
            } else {
                // t counts down and tests t - 1, so transitions from - 1 down to the limit are
                // examined. A stop is excluded through + 1; without a stop, transition 0 is
                // included.
                const u64 limit = stop.valid() ? transition_of(trace, stop) + 1 : 0;
                for (u64 t = from; t > limit; --t) {
                    if (uses(t - 1)) {
                        return point_of(trace, t - 1);
                    }
                }
            }
            return execution_point();
        });

    // run_search_operand
    table[6778] = classic_handler<execution_point, s64>(
        [](ClassicCall& call, const execution_point& point, s64 operand_index) {
            return operand_value(call.trace(), transition_of(call.trace(), point), operand_index);
        });

    // run_search_sequences
    table[55484] = classic_handler<execution_range, search_request>(
        [](ClassicCall& call, const execution_range& range, const search_request& request) {
            return search_sequences(call.trace(), range, request);
        });

    // sequence_get_all_static_annotations
    table[35692] = classic_handler<>([](ClassicCall& call) { return call.state.static_annotations; });

    // sequence_set_dynamic_annotations: the trace infos of that sequence
    table[39413] = classic_handler<std::string, sequence_in_run>(
        [](ClassicCall& call, const std::string& run_name, const sequence_in_run& sequence) {
            check_run(call.trace(), run_name);
            if (sequence.index >= call.trace().sequence_count()) {
                fail("No sequence " + std::to_string(sequence.index) + " in the trace");
            }
            // Replaces that sequence's infos wholesale; the state of other sequences is kept.
            call.state.dynamic_annotations[sequence.index] = sequence.trace_infos;
        });

    // sequence_set_static_annotations
    table[52273] = classic_handler<std::vector<mini_sequence>>(
        [](ClassicCall& call, const std::vector<mini_sequence>& sequences) {
            // The whole list is replaced with no validation; the answer is empty.
            call.state.static_annotations = sequences;
        });

    // sequence_test_and_set_static_annotations: replaced only when `old` is what is held
    // (address, size and annotations of each, in order)
    table[6093] = classic_handler<std::vector<mini_sequence>, std::vector<mini_sequence>>(
        [](ClassicCall& call, const std::vector<mini_sequence>& replacement, const std::vector<mini_sequence>& old) {
            const auto& held = call.state.static_annotations;
            // The four-iterator std::equal also requires equal lengths, so a longer or shorter old
            // never matches.
            const bool same = std::equal(held.begin(), held.end(), old.begin(), old.end(),
                                         [](const mini_sequence& a, const mini_sequence& b) {
                                             return a.address == b.address && a.size == b.size &&
                                                    a.annotations == b.annotations;
                                         });
            if (same) {
                call.state.static_annotations = replacement;
            }
            // Answers whether the replacement was made.
            return same;
        });

    // server_get_info
    table[13334] = classic_handler<>([](ClassicCall& call) {
        server_summary summary;
        summary.project = call.trace().project;
        summary.trace_path = call.trace().trace_path;
        summary.version = call.trace().version;
        // The mode follows the server's options; the architecture is always Amd64.
        summary.server_mode = call.options().kind == ServerKind::vmi ? server_summary::ServerMode::Vmi
                                                                     : server_summary::ServerMode::Trace;
        summary.server_arch = server_summary::ServerArch::Amd64;
        return summary;
    });

    // server_set_service_timeout: answers the previous time-out; 0 keeps it
    table[13969] = classic_handler<s64>([](ClassicCall& call, s64 timeout) {
        const s64 previous = call.state.service_timeout;
        // A time-out of 0 only reads the current value; any other value, negative ones included,
        // replaces it.
        if (timeout != 0) {
            call.state.service_timeout = timeout;
        }
        return previous;
    });

    // stack_query_next_stack_switch: the first switch after the context
    table[13433] = classic_handler<u64>([](ClassicCall& call, u64 context) {
        call.trace().checked_context(context);
        const auto& switches = call.trace().stack_switches();
        // upper_bound finds the first switch strictly after the context. The binary search needs
        // stack_switches in ascending order.
        const auto after = std::upper_bound(switches.begin(), switches.end(), context);
        return after == switches.end() ? std::optional<u64>() : std::optional<u64>(*after);
    });

    // stack_query_previous_stack_switch: the last switch before the context
    table[4177] = classic_handler<u64>([](ClassicCall& call, u64 context) {
        call.trace().checked_context(context);
        const auto& switches = call.trace().stack_switches();
        // lower_bound stops at the first switch at or after the context, so the one before it is
        // strictly earlier. Before any switch, the answer is empty.
        const auto at = std::lower_bound(switches.begin(), switches.end(), context);
        return at == switches.begin() ? std::optional<u64>() : std::optional<u64>(*(at - 1));
    });

    // string_get_history: one entry per access to the string; symbols only when asked
    table[1589] = classic_handler<u64, bool, u64>([](ClassicCall& call, u64 id, bool resolve_ossi, u64 timeout) {
        const SyntheticTrace& trace = call.trace();
        for (const SyntheticString& text : trace.strings) {
            if (text.id != id) {
                continue;
            }
            dereferenced_string_accesses history;
            history.unique_id = id;
            // The lists are parallel, with one entry per access. symbols is filled only with
            // resolve_ossi, so it may be empty while the others are not.
            for (const SyntheticAccess* access : string_accesses(trace, text)) {
                history.sequences.push_back(trace.sequence_of(access->transition).first);
                history.extra_values.push_back(access->transition);
                history.physical_addresses.push_back(PhysicalAddress(access->physical));
                history.linear_addresses.push_back(VirtualAddress(access->linear));
                history.sizes.push_back(access->size);
                if (resolve_ossi) {
                    history.symbols.push_back(symbol_location(trace, trace.pc(access->transition)));
                }
                history.is_write.push_back(is_write(*access) ? 1 : 0);
            }
            return history;
        }
        // Reached only when no string of the trace has this id.
        fail("Unknown string id " + std::to_string(id));
    });

    // string_search_by_content: case-insensitive
    table[39484] = classic_handler<StringsContainQuery>([](ClassicCall& call, const StringsContainQuery& query) {
        // The filter searches the plain text, so UTF-16 strings match on their characters, and
        // both sides are lowered.
        const std::string wanted = lower(query.string);
        return strings_page(call.trace(), query, [&](const String&, const SyntheticString& text) {
            return lower(plain_text(text)).find(wanted) != std::string::npos;
        });
    });

    // string_search_in_range: strings accessed in [begin, end)
    table[45876] = classic_handler<StringsRangeQuery>([](ClassicCall& call, const StringsRangeQuery& query) {
        const SyntheticTrace& trace = call.trace();
        return strings_page(trace, query, [&](const String&, const SyntheticString& text) {
            for (const SyntheticAccess* access : string_accesses(trace, text)) {
                // A string qualifies when any of its accesses lies in the half-open transition
                // range.
                if (access->transition >= query.range.begin && access->transition < query.range.end) {
                    return true;
                }
            }
            return false;
        });
    });

    // taint_cancel_taint
    table[37554] = classic_handler<>([](ClassicCall& call) {
        // Cancelling before any analysis has started is not an error and does nothing.
        if (call.state.taint) {
            call.state.taint->cancel();
        }
    });

    // taint_query_taint_changes
    table[33580] = classic_handler<TaintQuery>([](ClassicCall& call, const TaintQuery& query) {
        // Before any analysis, the query answers an empty list instead of failing; the same holds
        // for states and warnings.
        return call.state.taint ? call.state.taint->changes(call.trace(), query) : std::vector<TaintChange>{};
    });

    // taint_query_taint_progress: not started before the first analysis
    table[49228] = classic_handler<>([](ClassicCall& call) {
        // Before any analysis, this answers a default TaintProgress.
        return call.state.taint ? call.state.taint->progress() : TaintProgress{};
    });

    // taint_query_taint_states
    table[6869] = classic_handler<TaintQuery>([](ClassicCall& call, const TaintQuery& query) {
        return call.state.taint ? call.state.taint->states(call.trace(), query) : std::vector<TaintState>{};
    });

    // taint_query_taint_warnings
    table[63090] = classic_handler<TaintQuery>([](ClassicCall& call, const TaintQuery& query) {
        return call.state.taint ? call.state.taint->warnings(call.trace(), query) : std::vector<TaintWarningState>{};
    });

    // taint_start_taint: answers the marker names, whose positions are the marker numbers of the
    // results. A refused builder leaves the analysis before it in place.
    table[49822] = classic_handler<TaintBuilder>([](ClassicCall& call, const TaintBuilder& builder) {
        // If construction throws, the assignment below never happens and the previous analysis
        // stays in the state.
        TaintAnalysis analysis(call.trace(), builder);
        std::vector<std::string> names = analysis.marker_names();
        call.state.taint = std::move(analysis);
        return names;
    });

    return table;
}

}  // namespace

// Copies the trace's annotations and time-out; taint stays empty until taint_start_taint.
ClassicState initial_classic_state(const SyntheticTrace& trace)
{
    ClassicState state;
    state.static_annotations = trace.static_annotations;
    state.dynamic_annotations = trace.dynamic_annotations;
    state.service_timeout = trace.service_timeout;
    return state;
}

const std::map<std::uint16_t, ClassicHandler>& classic_handlers()
{
    // Built once on first use (C++ guarantees that initialization of this static is thread-safe)
    // and shared by every connection. Per-connection data lives in ClassicState, not in the table.
    static const std::map<std::uint16_t, ClassicHandler> handlers = make_handlers();
    return handlers;
}

}  // namespace kavel::testserver
