/*
 * Compares and prints the search types. Criteria compare by the fields their type makes count, and
 * items by transition id alone. Requests and results print counts rather than their contents.
 */
#include "extracted/search.hpp"

namespace kavel::extracted {

bool operator==(const criterion& a, const criterion& b) noexcept
{
    if (a.type != b.type || a.effect != b.effect) {
        return false;
    }
    switch (a.type) {
    case criterion_type::symbol:
    case criterion_type::binary:
        // Symbol and binary criteria ignore address; address criteria ignore pattern, accuracy and
        // case_sensitive.
        return a.accuracy == b.accuracy && a.case_sensitive == b.case_sensitive && a.pattern == b.pattern;
    case criterion_type::address:
        return a.address == b.address;
    }
    return false;
}

bool operator!=(const criterion& a, const criterion& b) noexcept { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const search_request& request)
{
    // need_all prints as 1 or 0 unless the stream has boolalpha set; extra_flag and the limits are
    // not shown.
    return os << "search_request(<" << request.criteria.size() << " filters>, need_all=" << request.need_all << ')';
}

bool operator==(const search_item& a, const search_item& b) noexcept { return a.transition_id == b.transition_id; }
bool operator!=(const search_item& a, const search_item& b) noexcept { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const search_item& item)
{
    return os << "search_item(" << "transition_id=" << item.transition_id << ", pc=" << item.pc
              << ", asid=" << item.asid << ')';
}

std::ostream& operator<<(std::ostream& os, const search_result& result)
{
    return os << "search_result(" << "nodes=<" << result.content.size() << " elements>)";
}

}  // namespace kavel::extracted
