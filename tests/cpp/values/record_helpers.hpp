// Field dumps of the OS, sequence, search, string and server records (every field, also those
// that equality ignores), and a golden-bytes harness over them. The dumps live beside the
// records so that the container dumps of helpers.hpp find them by argument lookup.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeindex>
#include <utility>

#include "extracted/instruction.hpp"
#include "extracted/ossi.hpp"
#include "extracted/search.hpp"
#include "extracted/server_records.hpp"
#include "extracted/strings.hpp"
#include "helpers.hpp"

namespace kavel::extracted {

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

#define RECORD_HELPERS_DECLARE(Type, ...) inline void dump(std::ostream& os, const Type& v);
RECORD_HELPERS_LIST(RECORD_HELPERS_DECLARE)
#undef RECORD_HELPERS_DECLARE

#define RECORD_HELPERS_DEFINE(Type, ...)                 \
    inline void dump(std::ostream& os, const Type& v)    \
    {                                                    \
        os << #Type "{";                                 \
        values_test::dump_fields(os, __VA_ARGS__);       \
        os << '}';                                       \
    }
RECORD_HELPERS_LIST(RECORD_HELPERS_DEFINE)
#undef RECORD_HELPERS_DEFINE
#undef RECORD_HELPERS_LIST

}  // namespace kavel::extracted

namespace records_test {

using values_test::bytes;
using values_test::hex;

// One row of golden bytes: what the writer must produce and what the reader must return.
struct Golden {
    std::string name;
    std::string hex_bytes;
    std::function<void(const std::string&)> check_write;  // empty for records only read
    std::function<void(const std::string&)> check_read;   // empty for records only written
};

// The writer, directly and through the type model, gives exactly `expected`.
template <class T>
std::function<void(const std::string&)> writer_of(T value)
{
    return [value](const std::string& expected) {
        kavel::util::serializer_string direct;
        kavel::util::serialize(direct, value);
        EXPECT_EQ(hex(direct.payload()), hex(expected)) << "direct writer";

        kavel::util::serializer_string through_model;
        through_model.register_types<T>();
        through_model.registry().at(std::type_index(typeid(T)))->serialize(through_model, &value);
        EXPECT_EQ(hex(through_model.payload()), hex(expected)) << "through the type model";
    };
}

// The reader, directly and through the type model, turns `data` into `value`, every field
// included, and consumes all of it.
template <class T>
std::function<void(const std::string&)> reader_of(T value)
{
    return [value](const std::string& data) {
        kavel::util::deserializer_string from(data);
        T got;
        kavel::util::deserialize(from, got);
        EXPECT_EQ(values_test::dump(got), values_test::dump(value)) << "direct reader";
        EXPECT_EQ(from.remaining(), 0u) << "bytes left unread";

        kavel::util::deserializer_string through_model(data);
        through_model.register_type<T>();
        const auto& model = through_model.registry().at(std::type_index(typeid(T)));
        auto created = model->create();
        EXPECT_EQ(values_test::dump(*static_cast<T*>(created.get())), values_test::dump(T{})) << "created value";
        model->deserialize(through_model, created.get());
        EXPECT_EQ(values_test::dump(*static_cast<T*>(created.get())), values_test::dump(value))
            << "through the type model";
    };
}

template <class T>
Golden both(std::string name, T value, std::string hex_bytes)
{
    return {std::move(name), std::move(hex_bytes), writer_of(value), reader_of(value)};
}

template <class T>
Golden written(std::string name, T value, std::string hex_bytes)
{
    return {std::move(name), std::move(hex_bytes), writer_of(value), {}};
}

template <class T>
Golden read(std::string name, T value, std::string hex_bytes)
{
    return {std::move(name), std::move(hex_bytes), {}, reader_of(value)};
}

inline void check(const std::vector<Golden>& rows)
{
    for (const Golden& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string data = bytes(row.hex_bytes);
        if (row.check_write) {
            row.check_write(data);
        }
        if (row.check_read) {
            row.check_read(data);
        }
    }
}

}  // namespace records_test
