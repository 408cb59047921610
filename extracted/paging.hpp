// Paged queries: a page request (how many, from which resume key, in which order) and a page
// of answers with the key that continues after it. Instantiated over memory accesses and
// strings.
#pragma once

#include <cstdint>
#include <vector>

#include "util/deserializer.hpp"
#include "util/serializer.hpp"

namespace kavel::extracted {

enum class QueryDirection : std::uint8_t {
    Ascending = 0,
    Descending = 1,
};

// The head of a paged query over resume keys K.
template <class K>
struct PartialQuery {
    std::uint64_t take = 0;
    // Results start right after this point.
    K starting_key{};
    QueryDirection direction = QueryDirection::Ascending;

    // Same bytes as kavel::util::serialize(to, *this).
    template <class S>
    void serialize(S& to) const;
};

// One page of answers; `resume_key` is the starting key of the next query.
template <class T, class K>
struct PartialResult {
    std::vector<T> results;
    K resume_key{};

    // Same as kavel::util::deserialize(from, *this).
    template <class D>
    void deserialize(D& from);
};

}  // namespace kavel::extracted

namespace kavel::util {

// take (8 bytes), the starting key, direction (1 byte)
template <class S, class K>
void serialize(S& to, const extracted::PartialQuery<K>& query)
{
    if (to.enter_record(query)) {
        return;
    }
    serialize(to, query.take);
    serialize(to, query.starting_key);
    serialize(to, query.direction);
}

// count, the results, then the key; the results held before are dropped.
template <class D, class T, class K>
void deserialize(D& from, extracted::PartialResult<T, K>& page)
{
    from.template register_type<extracted::PartialResult<T, K>>();
    page.results.clear();
    deserialize(from, page.results);
    deserialize(from, page.resume_key);
}

}  // namespace kavel::util

namespace kavel::extracted {

template <class K>
template <class S>
void PartialQuery<K>::serialize(S& to) const
{
    util::detail::serialize_value(to, *this);
}

template <class T, class K>
template <class D>
void PartialResult<T, K>::deserialize(D& from)
{
    util::detail::deserialize_value(from, *this);
}

}  // namespace kavel::extracted
