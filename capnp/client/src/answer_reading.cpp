#include "capnp/client/src/answer_reading.hpp"

#include <iterator>
#include <stdexcept>

namespace kavel::network {

void AnswerBound::visit(Location location)
{
    if (location.size == 0) {
        return;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(location.begin);
    const auto end = begin + location.size;
    // The first location that starts at or after `begin`, and the one before it: the only two
    // that could overlap, since the visited locations are disjoint.
    auto next = visited_.lower_bound(begin);
    if (next != visited_.end() && next->first < end) {
        throw std::runtime_error(refusal);
    }
    if (next != visited_.begin() && std::prev(next)->second > begin) {
        throw std::runtime_error(refusal);
    }
    visited_.emplace_hint(next, begin, end);
}

}  // namespace kavel::network
