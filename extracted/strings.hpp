// Strings that the recorded execution accessed: the strings, the paged queries for them
// (by content and by range of transitions), and every access to one string.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "extracted/address.hpp"
#include "extracted/memory.hpp"
#include "extracted/ossi.hpp"
#include "extracted/paging.hpp"
#include "util/deserializer.hpp"
#include "util/serializer.hpp"

namespace kavel::extracted {

struct String {
    std::uint64_t id = 0;  // what the string-history request takes
    std::string data;      // the bytes as the server sends them
    std::uint64_t first_access = 0;  // transitions
    std::uint64_t last_access = 0;
    VirtualAddress address;  // linear
    std::uint64_t size = 0;  // bytes
    bool is_utf16 = false;   // else UTF-8
};

// All seven fields.
bool operator==(const String& a, const String& b) noexcept;
bool operator!=(const String& a, const String& b) noexcept;

// Where a strings query starts or continues; the server alone interprets it.
struct StringsResumeKey {
    bool valid = false;
    std::uint64_t transition_id = 0;  // first transition searched (included)
    std::uint64_t row_id = 0;         // first row of the server's database (included)
};

using StringsQueryHead = PartialQuery<StringsResumeKey>;

// Strings containing `string` (the server ignores case). Its member serialize writes the
// whole query; the head alone is written through a StringsQueryHead reference.
struct StringsContainQuery : StringsQueryHead {
    std::string string;

    // Takes 0 from an invalid key, ascending.
    StringsContainQuery() = default;
    // From an invalid key, descending.
    StringsContainQuery(std::string string, std::uint64_t max_result);
    StringsContainQuery(std::string string, std::uint64_t max_result, const StringsResumeKey& resume_key);

    // Same bytes as kavel::util::serialize(to, *this).
    template <class S>
    void serialize(S& to) const;
};

// Strings accessed in a range of transitions. Its member serialize writes the whole query.
struct StringsRangeQuery : StringsQueryHead {
    TransitionRange range;

    // Takes 0 from an invalid key, ascending.
    StringsRangeQuery() = default;
    // From a valid key at transition and row 0 (unlike the content query), descending.
    StringsRangeQuery(const TransitionRange& range, std::uint64_t max_result);
    StringsRangeQuery(const TransitionRange& range, std::uint64_t max_result, const StringsResumeKey& resume_key);

    // Same bytes as kavel::util::serialize(to, *this).
    template <class S>
    void serialize(S& to) const;
};

using StringsResult = PartialResult<String, StringsResumeKey>;

// Every access to one string: element i of each list describes access i. Nothing makes the
// lists the same length.
struct dereferenced_string_accesses {
    std::uint64_t unique_id = 0;
    std::vector<std::uint64_t> sequences;
    std::vector<std::uint64_t> extra_values;  // carried as the server sent them
    std::vector<PhysicalAddress> physical_addresses;
    std::vector<VirtualAddress> linear_addresses;
    std::vector<std::uint64_t> sizes;  // bytes
    std::vector<SymbolLocation> symbols;  // filled when the request asked for symbols
    std::vector<unsigned char> is_write;  // non-zero for a write
};

}  // namespace kavel::extracted

namespace kavel::util {

template <class D>
void deserialize(D& from, extracted::String& value)
{
    from.template register_type<extracted::String>();
    deserialize(from, value.id);
    deserialize(from, value.data);
    deserialize(from, value.first_access);
    deserialize(from, value.last_access);
    deserialize(from, value.address);
    deserialize(from, value.size);
    deserialize(from, value.is_utf16);
}

// valid (1 byte), transition id, row id (8 bytes each)
template <class S>
void serialize(S& to, const extracted::StringsResumeKey& key)
{
    if (to.enter_record(key)) {
        return;
    }
    serialize(to, key.valid);
    serialize(to, key.transition_id);
    serialize(to, key.row_id);
}

template <class D>
void deserialize(D& from, extracted::StringsResumeKey& key)
{
    from.template register_type<extracted::StringsResumeKey>();
    deserialize(from, key.valid);
    deserialize(from, key.transition_id);
    deserialize(from, key.row_id);
}

// the text, then the 26-byte head: the head comes last.
template <class S>
void serialize(S& to, const extracted::StringsContainQuery& query)
{
    if (to.enter_record(query)) {
        return;
    }
    serialize(to, query.string);
    serialize(to, static_cast<const extracted::StringsQueryHead&>(query));
}

// the range (16 bytes), then the 26-byte head: the head comes last.
template <class S>
void serialize(S& to, const extracted::StringsRangeQuery& query)
{
    if (to.enter_record(query)) {
        return;
    }
    serialize(to, query.range);
    serialize(to, static_cast<const extracted::StringsQueryHead&>(query));
}

// unique id, then the seven lists in field order (count, then each element); what the
// lists held before is dropped.
template <class D>
void deserialize(D& from, extracted::dereferenced_string_accesses& accesses)
{
    from.template register_type<extracted::dereferenced_string_accesses>();
    deserialize(from, accesses.unique_id);
    accesses.sequences.clear();
    deserialize(from, accesses.sequences);
    accesses.extra_values.clear();
    deserialize(from, accesses.extra_values);
    accesses.physical_addresses.clear();
    deserialize(from, accesses.physical_addresses);
    accesses.linear_addresses.clear();
    deserialize(from, accesses.linear_addresses);
    accesses.sizes.clear();
    deserialize(from, accesses.sizes);
    accesses.symbols.clear();
    deserialize(from, accesses.symbols);
    accesses.is_write.clear();
    deserialize(from, accesses.is_write);
}

}  // namespace kavel::util

namespace kavel::extracted {

template <class S>
void StringsContainQuery::serialize(S& to) const
{
    util::detail::serialize_value(to, *this);
}

template <class S>
void StringsRangeQuery::serialize(S& to) const
{
    util::detail::serialize_value(to, *this);
}

}  // namespace kavel::extracted
