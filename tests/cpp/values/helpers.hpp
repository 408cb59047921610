// Shared by the value-type tests: text forms, and a dump of every field of a record (also
// the fields that equality ignores) to compare values read. The record dumps live beside the
// records so that the container dumps of support/dump.hpp find them by argument lookup.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>

#include "extracted/address.hpp"
#include "extracted/execution.hpp"
#include "extracted/memory.hpp"
#include "extracted/running_context.hpp"
#include "support/dump.hpp"
#include "support/hex.hpp"

namespace values_test {

using test_support::bytes;
using test_support::dump;
using test_support::hex;

// The text form of `value`; also checks that it leaves the stream decimal without prefix.
template <class T>
std::string text(const T& value)
{
    std::ostringstream os;
    os << value << '|' << 255;
    std::string all = os.str();
    EXPECT_EQ(all.substr(all.size() - 4), "|255") << all;
    return all.substr(0, all.size() - 4);
}

using namespace kavel::extracted;

}  // namespace values_test

namespace kavel::arch {

inline void dump(std::ostream& os, const Register& v) { os << "reg" << v.id(); }

}  // namespace kavel::arch

namespace kavel::extracted {

// Every record and its fields, in one list: all declared first, then defined.
#define VALUES_TEST_RECORDS(X)                                                                   \
    X(execution_point, v.run_name, v.sequence_identifier, v.instruction_index)                   \
    X(execution_range, v.run_name, v.sequence_identifier, v.instruction_index, v.range)          \
    X(VirtualAddress, v.segment_register, v.segment_index, v.offset)                             \
    X(PhysicalAddress, v.valid, v.offset)                                                        \
    X(logical_address_range, v.start, v.end)                                                     \
    X(Range<unsigned char>, v.begin, v.end)                                                      \
    X(Range<unsigned long long>, v.begin, v.end)                                                 \
    X(Range<PhysicalAddress>, v.begin, v.end)                                                    \
    X(memory_access, v.run_id, v.timestamp, v.instruction_index, v.logical, v.physical, v.size, \
      v.type, v.content, v.tsc)                                                                  \
    X(PhysicalMemoryRegion, v.begin, v.size)                                                     \
    X(memory_page_chunk, v.logical_address, v.physical_address, v.bytes, v.size, v.paged)        \
    X(TransitionRange, v.begin, v.end)                                                           \
    X(MemoryHistoryResumeKey, v.transition_id, v.row_id, v.has_row_id)                           \
    X(MemoryHistoryQuery, v.take, v.starting_key, v.direction)                                   \
    X(MemoryHistoryResult, v.results, v.resume_key)                                              \
    X(numeric_register, v.type, v.value, v.str_format, v.extra_flag, v.defined)                  \
    X(float_register, v.value, v.str_format, v.defined)                                          \
    X(vector_register, v.value, v.str_format, v.defined)                                         \
    X(running_context, v.numeric_registers, v.float_registers, v.vector_registers,               \
      v.register_ids, v.register_categories, v.memory_pages)                                     \
    X(running_context_range, v.before, v.after)                                                  \
    X(Context, v.asid, v.registers)                                                              \
    X(symbolic, v.name, v.content, v.physical_address, v.virtual_address, v.extra_flag, v.type,  \
      v.read_only, v.size)

VALUES_TEST_RECORDS(TEST_SUPPORT_DECLARE_DUMP)
VALUES_TEST_RECORDS(TEST_SUPPORT_DEFINE_DUMP)
#undef VALUES_TEST_RECORDS

}  // namespace kavel::extracted
