// The server's half of the classic byte format: writers of the records that only the server
// sends, and readers of the arguments that only the client sends. The library has the other
// halves (a reader for each reply record, a writer for each argument record); together they
// let the stand-in server decode every request with the library's readers and encode every
// reply that the library's readers read back.
//
// Written like the library's own (same namespace, found the same way by argument lookup), each
// after the byte layout documented beside the library's reader or writer of the same record.
// Should the library gain one of these functions, delete it here: the compiler reports the
// duplicate.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "extracted/address.hpp"
#include "extracted/execution.hpp"
#include "extracted/instruction.hpp"
#include "extracted/memory.hpp"
#include "extracted/ossi.hpp"
#include "extracted/paging.hpp"
#include "extracted/running_context.hpp"
#include "extracted/search.hpp"
#include "extracted/server_records.hpp"
#include "extracted/strings.hpp"
#include "extracted/taint.hpp"
#include "util/deserializer.hpp"
#include "util/serializer.hpp"

namespace kavel::util {

// --- replies -------------------------------------------------------------------------------

template <class S, class T, class K>
void serialize(S& to, const extracted::PartialResult<T, K>& page)
{
    // When enter_record returns true, the function returns at once and writes none of the record's
    // fields. Every writer below opens the same way, so a record's body is written only when
    // enter_record returns false.
    if (to.enter_record(page)) {
        return;
    }
    // Fields go out one after another with no name or tag between them, so the order of these
    // calls is the byte layout. Here the results come first and the resume key second, which is
    // the order the library's page reader takes them back in.
    serialize(to, page.results);
    serialize(to, page.resume_key);
}

template <class S>
void serialize(S& to, const extracted::memory_access& access)
{
    if (to.enter_record(access)) {
        return;
    }
    // A memory access is nine fields in this fixed sequence, from run_id to tsc. A field added to
    // the record has to be written here at the position the library's reader expects it.
    serialize(to, access.run_id);
    serialize(to, access.timestamp);
    serialize(to, access.instruction_index);
    serialize(to, access.logical);
    serialize(to, access.physical);
    serialize(to, access.size);
    serialize(to, access.type);
    serialize(to, access.content);
    serialize(to, access.tsc);
}

template <class S>
void serialize(S& to, const extracted::PhysicalMemoryRegion& region)
{
    if (to.enter_record(region)) {
        return;
    }
    serialize(to, region.begin);
    serialize(to, region.size);
}

template <class S>
void serialize(S& to, const extracted::memory_page_chunk& chunk)
{
    if (to.enter_record(chunk)) {
        return;
    }
    // Both the bytes and the separate size field are written. This writer does not compare them,
    // so the chunk goes out exactly as the caller filled it.
    serialize(to, chunk.logical_address);
    serialize(to, chunk.physical_address);
    serialize(to, chunk.bytes);
    serialize(to, chunk.size);
    serialize(to, chunk.paged);
}

template <class S>
void serialize(S& to, const extracted::numeric_register& reg)
{
    if (to.enter_record(reg)) {
        return;
    }
    // Only the numeric register leads with type and carries extra_flag. The float and vector
    // writers below write just value, str_format and defined, so the three register records have
    // different layouts.
    serialize(to, reg.type);
    serialize(to, reg.value);
    serialize(to, reg.str_format);
    serialize(to, reg.extra_flag);
    serialize(to, reg.defined);
}

template <class S>
void serialize(S& to, const extracted::float_register& reg)
{
    if (to.enter_record(reg)) {
        return;
    }
    // The layout is value, then str_format, then defined, with no type or extra_flag, unlike the
    // numeric register above.
    serialize(to, reg.value);
    serialize(to, reg.str_format);
    serialize(to, reg.defined);
}

template <class S>
void serialize(S& to, const extracted::vector_register& reg)
{
    if (to.enter_record(reg)) {
        return;
    }
    serialize(to, reg.value);
    serialize(to, reg.str_format);
    serialize(to, reg.defined);
}

template <class S>
void serialize(S& to, const extracted::running_context& context)
{
    if (to.enter_record(context)) {
        return;
    }
    // The three register lists come first, then the register ids and categories, then the memory
    // pages. Container fields go to the library's container writer, which finds the element
    // writers in this file by argument lookup.
    serialize(to, context.numeric_registers);
    serialize(to, context.float_registers);
    serialize(to, context.vector_registers);
    serialize(to, context.register_ids);
    serialize(to, context.register_categories);
    serialize(to, context.memory_pages);
}

template <class S>
void serialize(S& to, const extracted::running_context_range& range)
{
    if (to.enter_record(range)) {
        return;
    }
    // The context before the step is written ahead of the context after it.
    serialize(to, range.before);
    serialize(to, range.after);
}

template <class S>
void serialize(S& to, const extracted::Context& context)
{
    if (to.enter_record(context)) {
        return;
    }
    // This is the one writer here that lays out a container by hand: asid, then an entry count,
    // then each entry's register id and bytes. For two registers the output is asid, 2, id, bytes,
    // id, bytes. Only reg.id() is written for each key, never the key object itself.
    serialize(to, context.asid);
    // The count is cast to std::uint64_t so it has the same width whatever size type the platform
    // uses.
    serialize(to, static_cast<std::uint64_t>(context.registers.size()));
    for (const auto& [reg, bytes] : context.registers) {
        serialize(to, reg.id());
        serialize(to, bytes);
    }
}

template <class S>
void serialize(S& to, const extracted::symbolic& value)
{
    if (to.enter_record(value)) {
        return;
    }
    serialize(to, value.name);
    serialize(to, value.physical_address);
    serialize(to, value.virtual_address);
    serialize(to, value.extra_flag);
    serialize(to, value.content);
    serialize(to, value.type);
    serialize(to, value.read_only);
    serialize(to, value.size);
}

template <class S>
void serialize(S& to, const extracted::Process& process)
{
    if (to.enter_record(process)) {
        return;
    }
    // All five fields are written whatever valid holds. The flag travels as data for the reader
    // and does not switch anything here.
    serialize(to, process.valid);
    serialize(to, process.asid);
    serialize(to, process.ppid);
    serialize(to, process.pid);
    serialize(to, process.name);
}

template <class S>
void serialize(S& to, const extracted::MappedMemoryArea& area)
{
    if (to.enter_record(area)) {
        return;
    }
    serialize(to, area.begin);
    serialize(to, area.size);
}

template <class S>
void serialize(S& to, const extracted::MappedBinary& binary)
{
    if (to.enter_record(binary)) {
        return;
    }
    // The memory area list is written after the base address and binary id, and each area goes
    // through the MappedMemoryArea writer above.
    serialize(to, binary.base_address);
    serialize(to, binary.binary_id);
    serialize(to, binary.memory_areas);
}

template <class S>
void serialize(S& to, const extracted::SymbolContext& context)
{
    if (to.enter_record(context)) {
        return;
    }
    // As with Process, valid is written first and the other fields follow regardless of its value.
    // The nested binary is written through the MappedBinary writer above.
    serialize(to, context.valid);
    serialize(to, context.binary);
    serialize(to, context.symbol);
    serialize(to, context.rva);
}

template <class S>
void serialize(S& to, const extracted::instruction& value)
{
    if (to.enter_record(value)) {
        return;
    }
    // The exception field leads the instruction record, ahead of the offset and the decoded text
    // fields.
    serialize(to, value.exception);
    serialize(to, value.offset);
    serialize(to, value.prefixes);
    serialize(to, value.mnemonic);
    serialize(to, value.operands);
    serialize(to, value.raw_instruction);
    serialize(to, value.extra_flag);
}

template <class S>
void serialize(S& to, const extracted::sequence_instructions& sequence)
{
    if (to.enter_record(sequence)) {
        return;
    }
    // The sequence value comes before its instruction list, and each element goes through the
    // instruction writer above.
    serialize(to, sequence.sequence);
    serialize(to, sequence.instructions);
}

template <class S>
void serialize(S& to, const extracted::search_item& item)
{
    if (to.enter_record(item)) {
        return;
    }
    serialize(to, item.transition_id);
    serialize(to, item.pc);
    serialize(to, item.asid);
}

template <class S>
void serialize(S& to, const extracted::search_result& result)
{
    if (to.enter_record(result)) {
        return;
    }
    // The found content is written first, then the range left to search.
    serialize(to, result.content);
    serialize(to, result.remaining_range);
}

template <class S>
void serialize(S& to, const extracted::String& value)
{
    if (to.enter_record(value)) {
        return;
    }
    serialize(to, value.id);
    serialize(to, value.data);
    serialize(to, value.first_access);
    serialize(to, value.last_access);
    serialize(to, value.address);
    serialize(to, value.size);
    serialize(to, value.is_utf16);
}

template <class S>
void serialize(S& to, const extracted::dereferenced_string_accesses& accesses)
{
    if (to.enter_record(accesses)) {
        return;
    }
    // Each member list is written in full before the next begins, in the order unique_id,
    // sequences, extra_values, addresses, sizes, symbols and is_write.
    serialize(to, accesses.unique_id);
    serialize(to, accesses.sequences);
    serialize(to, accesses.extra_values);
    serialize(to, accesses.physical_addresses);
    serialize(to, accesses.linear_addresses);
    serialize(to, accesses.sizes);
    serialize(to, accesses.symbols);
    serialize(to, accesses.is_write);
}

template <class S>
void serialize(S& to, const extracted::log& entry)
{
    if (to.enter_record(entry)) {
        return;
    }
    serialize(to, entry.message);
    serialize(to, entry.type);
    serialize(to, entry.location);
}

template <class S>
void serialize(S& to, const extracted::server_summary& summary)
{
    if (to.enter_record(summary)) {
        return;
    }
    serialize(to, summary.project);
    serialize(to, summary.trace_path);
    serialize(to, summary.version);
    serialize(to, summary.extra_flag);
    serialize(to, summary.server_mode);
    serialize(to, summary.server_arch);
}

template <class S>
void serialize(S& to, const extracted::framebuffer& frame)
{
    if (to.enter_record(frame)) {
        return;
    }
    // Only the frame's geometry and its address are written; no pixel content is part of this
    // record.
    serialize(to, frame.width);
    serialize(to, frame.height);
    serialize(to, frame.bpp);
    serialize(to, frame.line_size);
    serialize(to, frame.total_size);
    serialize(to, frame.address);
}

template <class S>
void serialize(S& to, const extracted::TaintMap& map)
{
    if (to.enter_record(map)) {
        return;
    }
    serialize(to, map.tainted_registers);
    serialize(to, map.tainted_memories);
}

template <class S>
void serialize(S& to, const extracted::TaintState& state)
{
    if (to.enter_record(state)) {
        return;
    }
    // The state id comes first, then the map through the TaintMap writer above.
    serialize(to, state.state_id);
    serialize(to, state.taint_map);
}

template <class S>
void serialize(S& to, const extracted::TaintDiff::Value& value)
{
    if (to.enter_record(value)) {
        return;
    }
    // Gained markers are written before lost markers.
    serialize(to, value.gained_markers);
    serialize(to, value.lost_markers);
}

template <class S>
void serialize(S& to, const extracted::TaintDiff& diff)
{
    if (to.enter_record(diff)) {
        return;
    }
    // Register changes come before memory changes, and each change value is written through the
    // TaintDiff::Value writer above.
    serialize(to, diff.tainted_register_changes);
    serialize(to, diff.tainted_memory_changes);
}

template <class S>
void serialize(S& to, const extracted::TaintChange& change)
{
    if (to.enter_record(change)) {
        return;
    }
    serialize(to, change.transition_id);
    serialize(to, change.taint_diff);
}

template <class S>
void serialize(S& to, const taint::TaintWarning& warning)
{
    if (to.enter_record(warning)) {
        return;
    }
    // A warning is written as the value of code() alone, so nothing else about it reaches the
    // client.
    serialize(to, warning.code());
}

template <class S>
void serialize(S& to, const extracted::TaintWarningState& state)
{
    if (to.enter_record(state)) {
        return;
    }
    // The range is written first, then the warnings, each through the TaintWarning writer above.
    serialize(to, state.range);
    serialize(to, state.warnings);
}

template <class S>
void serialize(S& to, const extracted::TaintProgress& progress)
{
    if (to.enter_record(progress)) {
        return;
    }
    // The status comes before the last known state.
    serialize(to, progress.status);
    serialize(to, progress.last_known_state);
}

// --- requests ------------------------------------------------------------------------------

template <class D>
void deserialize(D& from, extracted::logical_address_range& range)
{
    // Each reader first calls register_type for its record's type, then reads the fields in the
    // order the library's writer of that record emits them. The template keyword is required
    // because from's type depends on D and register_type takes an explicit template argument.
    from.template register_type<extracted::logical_address_range>();
    deserialize(from, range.start);
    deserialize(from, range.end);
}

template <class D>
void deserialize(D& from, extracted::TransitionRange& range)
{
    from.template register_type<extracted::TransitionRange>();
    deserialize(from, range.begin);
    deserialize(from, range.end);
}

template <class D, class K>
void deserialize(D& from, extracted::PartialQuery<K>& query)
{
    // The registered type includes K, so each key type of a query is registered separately. The
    // fields are read as take, starting_key, direction.
    from.template register_type<extracted::PartialQuery<K>>();
    deserialize(from, query.take);
    deserialize(from, query.starting_key);
    deserialize(from, query.direction);
}

template <class D>
void deserialize(D& from, extracted::StringsContainQuery& query)
{
    from.template register_type<extracted::StringsContainQuery>();
    // The derived query's own field comes first in the bytes, and the shared head follows it.
    deserialize(from, query.string);
    // Casting to the base reference makes overload resolution pick the StringsQueryHead reader
    // instead of this function again. The inherited fields are then filled in place, right after
    // the string.
    deserialize(from, static_cast<extracted::StringsQueryHead&>(query));
}

template <class D>
void deserialize(D& from, extracted::StringsRangeQuery& query)
{
    from.template register_type<extracted::StringsRangeQuery>();
    deserialize(from, query.range);
    // Same pattern as the contain query: the range is read first, then the shared head through its
    // own reader.
    deserialize(from, static_cast<extracted::StringsQueryHead&>(query));
}

template <class D>
void deserialize(D& from, extracted::criterion& value)
{
    from.template register_type<extracted::criterion>();
    // The six fields are read in writer order, from type to pattern. Reordering these lines would
    // shift every later field.
    deserialize(from, value.type);
    deserialize(from, value.effect);
    deserialize(from, value.accuracy);
    deserialize(from, value.case_sensitive);
    deserialize(from, value.address);
    deserialize(from, value.pattern);
}

template <class D>
void deserialize(D& from, extracted::search_request& request)
{
    from.template register_type<extracted::search_request>();
    deserialize(from, request.need_all);
    // The criteria are emptied before reading, so if the container reader adds to what is already
    // there, entries left in a reused request cannot mix with the decoded ones.
    request.criteria.clear();
    deserialize(from, request.criteria);
    deserialize(from, request.extra_flag);
    deserialize(from, request.max_results);
    deserialize(from, request.max_sequences);
}

template <class D>
void deserialize(D& from, extracted::TaintedData& data)
{
    from.template register_type<extracted::TaintedData>();
    // Both lists are cleared just before their own read, for the same reason as the criteria
    // above.
    data.tainted_registers.clear();
    deserialize(from, data.tainted_registers);
    data.tainted_memories.clear();
    deserialize(from, data.tainted_memories);
}

template <class D>
void deserialize(D& from, extracted::TaintBuilder& builder)
{
    from.template register_type<extracted::TaintBuilder>();
    deserialize(from, builder.tainted_range);
    deserialize(from, builder.propagation_direction);
    // The tainted data is cleared before it is read. The range and direction before it, and the
    // granularity after it, are plain fields read in order.
    builder.tainted_data.clear();
    deserialize(from, builder.tainted_data);
    deserialize(from, builder.result_granularity);
}

template <class D>
void deserialize(D& from, extracted::TaintQuery& query)
{
    from.template register_type<extracted::TaintQuery>();
    // The seven fields are read in the fixed order type, range, resume_at, take_n, markers,
    // tainted_date, order.
    deserialize(from, query.type);
    deserialize(from, query.range);
    deserialize(from, query.resume_at);
    deserialize(from, query.take_n);
    deserialize(from, query.markers);
    deserialize(from, query.tainted_date);
    deserialize(from, query.order);
}

}  // namespace kavel::util
