/*
 * Defines equality of accessed strings over all seven fields and the constructors of the two paged
 * string queries, whose short forms delegate to the three-argument forms.
 */
#include "extracted/strings.hpp"

#include <utility>

namespace kavel::extracted {

bool operator==(const String& a, const String& b) noexcept
{
    return a.id == b.id && a.data == b.data && a.first_access == b.first_access && a.last_access == b.last_access &&
           a.address == b.address && a.size == b.size && a.is_utf16 == b.is_utf16;
}

bool operator!=(const String& a, const String& b) noexcept { return !(a == b); }

// Delegates with StringsResumeKey{}: valid false, transition and row 0.
StringsContainQuery::StringsContainQuery(std::string string, std::uint64_t max_result)
    : StringsContainQuery(std::move(string), max_result, StringsResumeKey{})
{
}

// Only max_result and the key come from the caller; the direction is always descending here.
StringsContainQuery::StringsContainQuery(std::string string, std::uint64_t max_result,
                                         const StringsResumeKey& resume_key)
    : StringsQueryHead{max_result, resume_key, QueryDirection::Descending}, string(std::move(string))
{
}

// Unlike the content query, this key is marked valid, at transition 0 and row 0.
StringsRangeQuery::StringsRangeQuery(const TransitionRange& range, std::uint64_t max_result)
    : StringsRangeQuery(range, max_result, StringsResumeKey{true, 0, 0})
{
}

StringsRangeQuery::StringsRangeQuery(const TransitionRange& range, std::uint64_t max_result,
                                     const StringsResumeKey& resume_key)
    : StringsQueryHead{max_result, resume_key, QueryDirection::Descending}, range(range)
{
}

}  // namespace kavel::extracted
