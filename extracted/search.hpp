// Searches for the sequences of an execution range that match criteria (a symbol, a binary
// or an address), and their results. Requests only go to the server, results only come back.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "extracted/execution.hpp"
#include "util/deserializer.hpp"
#include "util/serializer.hpp"

namespace kavel::extracted {

// One byte each on the wire; values outside the lists are written as they are.
enum class criterion_type : std::uint8_t {
    symbol = 0,
    binary = 1,
    address = 2,
};

enum class criterion_effect : std::uint8_t {
    match = 0,
    invert_match = 1,  // selects what does not match
};

// How the pattern of a symbol or binary criterion is matched.
enum class criterion_accuracy : std::uint8_t {
    exact = 0,
    contains = 1,
    regexp = 2,
};

// Union-like: `type` says which fields count. `pattern`, `accuracy` and `case_sensitive`
// for symbol and binary criteria, `address` for address criteria, `effect` always. Every
// field is written whatever the type.
struct criterion {
    criterion_type type = criterion_type::symbol;
    criterion_effect effect = criterion_effect::match;
    std::string pattern;
    criterion_accuracy accuracy = criterion_accuracy::exact;
    bool case_sensitive = false;
    std::uint64_t address = 0;

    // Same bytes as kavel::util::serialize(to, *this).
    template <class S>
    void serialize(S& to) const;
};

// Type and effect, then the fields that the type makes count. A criterion of an unknown type
// equals nothing, not even itself.
bool operator==(const criterion& a, const criterion& b) noexcept;
bool operator!=(const criterion& a, const criterion& b) noexcept;

struct search_request {
    std::vector<criterion> criteria;
    bool need_all = true;     // all criteria must match (AND), else any (OR)
    bool extra_flag = true;   // always sent as true
    std::uint32_t max_results = 0;     // 0: no limit
    std::uint64_t max_sequences = 0;   // sequences to check at most, 0: no limit

    search_request() = default;
    explicit search_request(std::vector<criterion> criteria, bool need_all = true)
        : criteria(std::move(criteria)), need_all(need_all)
    {
    }
    explicit search_request(const criterion& only) : criteria{only} {}
};

// search_request(<2 filters>, need_all=0)
std::ostream& operator<<(std::ostream& os, const search_request& request);

// One match.
struct search_item {
    std::uint64_t transition_id = ~std::uint64_t{0};
    std::uint64_t pc = 0;
    std::uint64_t asid = 0;
};

// The transition ids alone.
bool operator==(const search_item& a, const search_item& b) noexcept;
bool operator!=(const search_item& a, const search_item& b) noexcept;
// search_item(transition_id=10, pc=4096, asid=8192)
std::ostream& operator<<(std::ostream& os, const search_item& item);

struct search_result {
    std::vector<search_item> content;
    // What was left unchecked because a limit was reached.
    execution_range remaining_range;
};

// search_result(nodes=<3 elements>)
std::ostream& operator<<(std::ostream& os, const search_result& result);

}  // namespace kavel::extracted

namespace kavel::util {

// type, effect, accuracy, case_sensitive (1 byte each), address (8 bytes), pattern: not the
// field order.
template <class S>
void serialize(S& to, const extracted::criterion& value)
{
    if (to.enter_record(value)) {
        return;
    }
    serialize(to, value.type);
    serialize(to, value.effect);
    serialize(to, value.accuracy);
    serialize(to, value.case_sensitive);
    serialize(to, value.address);
    serialize(to, value.pattern);
}

// need_all (1 byte), criteria (count, then each), extra flag (1 byte), max results (4 bytes),
// max sequences (8 bytes): not the field order.
template <class S>
void serialize(S& to, const extracted::search_request& request)
{
    if (to.enter_record(request)) {
        return;
    }
    serialize(to, request.need_all);
    serialize(to, request.criteria);
    serialize(to, request.extra_flag);
    serialize(to, request.max_results);
    serialize(to, request.max_sequences);
}

template <class D>
void deserialize(D& from, extracted::search_item& item)
{
    from.template register_type<extracted::search_item>();
    deserialize(from, item.transition_id);
    deserialize(from, item.pc);
    deserialize(from, item.asid);
}

// items (count, then 24 bytes each), remaining range; the items held before are dropped.
template <class D>
void deserialize(D& from, extracted::search_result& result)
{
    from.template register_type<extracted::search_result>();
    result.content.clear();
    deserialize(from, result.content);
    deserialize(from, result.remaining_range);
}

}  // namespace kavel::util

namespace kavel::extracted {

template <class S>
void criterion::serialize(S& to) const
{
    util::detail::serialize_value(to, *this);
}

}  // namespace kavel::extracted
