#include "python/filter_query.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

namespace kavel::python {

namespace {

using network::filter::FilterRange;
using network::filter::ProcessPolicy;

// Walks forward from the cursor, the cursor being the last context delivered.
void walk_forward(const FilterQuery& entry, FilterWalk& walk, std::uint64_t n, std::vector<FilterRange>& ranges)
{
    const std::uint64_t from = entry.from;
    const std::uint64_t to = entry.to;
    // Appends [begin, end) cut to end after `to`; false when the walk ends with it.
    const auto deliver = [&](std::uint64_t begin, std::uint64_t end) {
        if (end < to) {
            ranges.push_back({begin, end});
            walk.cursor = end - 1;
            return true;
        }
        ranges.push_back({begin, end == to ? end : to + 1});
        walk.more = false;
        return false;
    };
    if (!walk.started) {
        walk.started = true;
        if (const std::optional<FilterRange> range = entry.query.range(from)) {
            // A range that does not hold `from` would take the cursor back.
            if (range->end <= from) {
                walk.more = false;
                return;
            }
            if (!deliver(from, range->end)) {
                return;
            }
        }
    }
    while (ranges.size() < n) {
        const std::optional<FilterRange> range = entry.query.next_range(walk.cursor);
        if (!range || range->begin > to) {
            walk.more = false;
            return;
        }
        // Not past the cursor: asking again would give it again.
        if (range->end == 0 || range->end - 1 <= walk.cursor) {
            walk.more = false;
            return;
        }
        if (!deliver(range->begin, range->end)) {
            return;
        }
    }
}

// Walks backward from the cursor, the cursor being the first context delivered.
void walk_backward(const FilterQuery& entry, FilterWalk& walk, std::uint64_t n, std::vector<FilterRange>& ranges)
{
    const std::uint64_t from = entry.from;
    const std::uint64_t to = entry.to;
    // Appends [begin, end) cut to begin at `to`; false when the walk ends with it.
    const auto deliver = [&](std::uint64_t begin, std::uint64_t end) {
        if (begin > to) {
            ranges.push_back({begin, end});
            walk.cursor = begin;
            return true;
        }
        ranges.push_back({to, end});
        walk.more = false;
        return false;
    };
    if (!walk.started) {
        walk.started = true;
        if (const std::optional<FilterRange> range = entry.query.range(from)) {
            // A range that does not hold `from` would take the cursor forward.
            if (range->begin > from) {
                walk.more = false;
                return;
            }
            if (!deliver(range->begin, from + 1)) {
                return;
            }
        }
    }
    while (ranges.size() < n) {
        const std::optional<FilterRange> range = entry.query.previous_range(walk.cursor);
        if (!range || range->end <= to) {
            walk.more = false;
            return;
        }
        // Not before the cursor: asking again would give it again.
        if (range->begin >= walk.cursor) {
            walk.more = false;
            return;
        }
        if (!deliver(range->begin, range->end)) {
            return;
        }
    }
}

}  // namespace

std::uint64_t open_filter_query(KavelConnection& connection, const std::vector<extracted::Process>& shown,
                                network::filter::RingFilterPolicy ring, std::uint64_t from, std::uint64_t to)
{
    network::filter::View view = connection.ossi_range_view();
    std::vector<ProcessPolicy> policies = view.process_policies();

    // Sorted, so that marking the server's entries costs a search each rather than a pass over
    // the script's list.
    using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::string_view>;
    std::vector<Key> keys;
    keys.reserve(shown.size());
    for (const extracted::Process& process : shown) {
        keys.emplace_back(process.pid, process.ppid, process.asid, process.name);
    }
    std::sort(keys.begin(), keys.end());
    for (ProcessPolicy& policy : policies) {
        const Key key{policy.process.pid, policy.process.ppid, policy.process.asid, policy.process.name};
        policy.policy = std::binary_search(keys.begin(), keys.end(), key) ? ProcessPolicy::Policy::shown
                                                                          : ProcessPolicy::Policy::hidden;
    }

    view.filter_by_process(policies).filter_by_ring(ring);
    // A full table releases the query.
    return connection.filter_queries().add(FilterQuery{view.query(), from, to, from, true, false});
}

void FilterStep::commit() noexcept
{
    if (frees) {
        claimed.release();
        return;
    }
    FilterQuery& entry = claimed.entry();
    entry.cursor = after.cursor;
    entry.more = after.more;
    entry.started = after.started;
}

std::pair<std::vector<FilterRange>, FilterStep> take_filter_ranges(KavelConnection& connection, std::uint64_t handle,
                                                                   std::uint64_t n)
{
    auto claimed = connection.filter_queries().occupy(handle);
    if (n == 0) {
        throw std::runtime_error("`n` argument must be > 0");
    }
    const FilterQuery& entry = claimed.entry();
    FilterWalk walk{entry.cursor, entry.more, entry.started};
    std::vector<FilterRange> ranges;
    if (!entry.more) {
        return {std::move(ranges), FilterStep{std::move(claimed), walk, true}};
    }
    if (entry.to >= entry.from) {
        walk_forward(entry, walk, n, ranges);
    } else {
        walk_backward(entry, walk, n, ranges);
    }
    return {std::move(ranges), FilterStep{std::move(claimed), walk, false}};
}

std::vector<FilterRange> next_filter_ranges(KavelConnection& connection, std::uint64_t handle, std::uint64_t n)
{
    auto [ranges, step] = take_filter_ranges(connection, handle, n);
    step.commit();
    return std::move(ranges);
}

}  // namespace kavel::python
