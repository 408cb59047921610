// Field dumps of the OS, sequence, search, string and server records (every field, also those
// that equality ignores). The dumps live beside the records so that the container dumps of
// support/dump.hpp find them by argument lookup.
#pragma once

#include <ostream>

#include "extracted/instruction.hpp"
#include "extracted/ossi.hpp"
#include "extracted/search.hpp"
#include "extracted/server_records.hpp"
#include "extracted/strings.hpp"
#include "helpers.hpp"

namespace kavel::extracted {

// Each entry names a record and, as v.<field>, every field its dump prints; a field left out is
// never printed, so values that differ only in that field would print the same dump.
#define RECORD_HELPERS_LIST(X)                                                                         \
    X(Thread, v.valid, v.tid, v.pid)                                                                   \
    X(Process, v.valid, v.asid, v.ppid, v.pid, v.name)                                                 \
    X(Binary, v.path)                                                                                  \
    X(MappedMemoryArea, v.begin, v.size)                                                               \
    X(MappedBinary, v.binary_id, v.base_address, v.memory_areas)                                       \
    X(Symbol, v.valid, v.source_name, v.rva, v.name, v.prototype, v.symbol_kind)                       \
    X(SymbolContext, v.valid, v.binary, v.symbol, v.rva)                                               \
    X(BinaryLocation, v.binary, v.location_first, v.location_second)                                   \
    X(SymbolLocation, v.binary_location, v.symbol)                                                     \
    X(instruction, v.exception, v.offset, v.prefixes, v.mnemonic, v.operands, v.raw_instruction,       \
      v.extra_flag)                                                                                    \
    X(mini_sequence, v.address, v.size, v.annotations)                                                 \
    X(sequence_in_run, v.run_id, v.index, v.sequence, v.trace_infos, v.symbol_location, v.has_bug,     \
      v.children_have_bugs, v.extra_u16, v.extra_u32, v.extra_u64a, v.extra_u64b)                     \
    X(sequence_instructions, v.sequence, v.instructions)                                               \
    X(criterion, v.type, v.effect, v.pattern, v.accuracy, v.case_sensitive, v.address)                 \
    X(search_request, v.criteria, v.need_all, v.extra_flag, v.max_results, v.max_sequences)            \
    X(search_item, v.transition_id, v.pc, v.asid)                                                      \
    X(search_result, v.content, v.remaining_range)                                                     \
    X(String, v.id, v.data, v.first_access, v.last_access, v.address, v.size, v.is_utf16)              \
    X(StringsResumeKey, v.valid, v.transition_id, v.row_id)                                            \
    X(StringsContainQuery, v.take, v.starting_key, v.direction, v.string)                              \
    X(StringsRangeQuery, v.take, v.starting_key, v.direction, v.range)                                 \
    X(StringsResult, v.results, v.resume_key)                                                          \
    X(dereferenced_string_accesses, v.unique_id, v.sequences, v.extra_values, v.physical_addresses,    \
      v.linear_addresses, v.sizes, v.symbols, v.is_write)                                              \
    X(log, v.message, v.type, v.location)                                                              \
    X(server_summary, v.project, v.trace_path, v.version, v.extra_flag, v.server_mode, v.server_arch) \
    X(framebuffer, v.width, v.height, v.bpp, v.line_size, v.total_size, v.address)                     \
    X(scenario_item, v.validation_point, v.index, v.tsc, v.content)

// Every record gets a declaration before any dump body, so a dump that prints a nested record's
// field can call that record's dump wherever it sits in the list; the macro is undefined
// afterwards so the name does not reach files that include this header.
RECORD_HELPERS_LIST(TEST_SUPPORT_DECLARE_DUMP)
RECORD_HELPERS_LIST(TEST_SUPPORT_DEFINE_DUMP)
#undef RECORD_HELPERS_LIST

}  // namespace kavel::extracted
