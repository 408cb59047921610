// The filter queries of a connection: opening one over the server's default filter view, and
// walking its ranges between two contexts a page at a time. Free of Boost.Python: the
// connection library and its C++ tests use it (filter_methods.cpp binds it).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "capnp/client/src/filter.hpp"
#include "extracted/ossi.hpp"
#include "python/connection.hpp"

namespace kavel::python {

// A running filter query (the entry of the filter-query table) and its walk from `from` to `to`,
// both included: forward when `to` is not less than `from`, backward otherwise.
struct FilterQuery {
    network::filter::Query query;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    // Forward: the last context delivered; backward: the first. `from` until a range is.
    std::uint64_t cursor = 0;
    // False once the walk reached `to` or ran out of ranges; the next call frees the slot.
    bool more = true;
    // Whether a call already asked for the range that holds `from`.
    bool started = false;
};

// Opens a filter query over a fresh default filter view in which exactly the processes of
// `shown` are shown (compared by pid, ppid, asid and name; `valid` is ignored) and only the
// contexts of `ring`, and puts it into the table. Returns its handle. Throws
// missing_feature::ossi_range without a filter view, "Unknown ring filter policy" for a ring
// the enum does not name, the table's "full" text (releasing the query), and the server's
// failures unchanged.
std::uint64_t open_filter_query(KavelConnection& connection, const std::vector<extracted::Process>& shown,
                                network::filter::RingFilterPolicy ring, std::uint64_t from, std::uint64_t to);

// The fields of a walk that a call changes. A call works on a copy, stored only when the call's
// ranges are handed out.
struct FilterWalk {
    std::uint64_t cursor;
    bool more;
    bool started;
};

// The ranges of one call, taken from the walk but not yet handed out: the walk moves on only by
// commit(). Holds the query's entry occupied (QueryTable::occupy) until it goes.
struct FilterStep {
    QueryTable<FilterQuery>::Use claimed;
    // The walk after the ranges.
    FilterWalk after;
    // The call found the walk ended: handing out its (empty) page frees the slot.
    bool frees = false;

    // Stores the walk's new position, or frees the slot of an ended walk.
    void commit() noexcept;
    // The ranges were not handed out: the walk stays where it was, and the next call returns them
    // again.
    void give_back(std::vector<network::filter::FilterRange>&&) noexcept {}
};

// The next ranges of a query's walk, at most n, cut to the span between `from` and `to`: in
// ascending order forward, descending backward; and the step that commits them. Throws the
// table's look-up texts and its "busy" text (another call of the query waits), and "`n` argument
// must be > 0", before sending anything.
//
// A call that fails (the server, or an interrupt) changes nothing of the walk: the query keeps
// no position on the server, so calling again returns every range once. An answer that does
// not move the walk past its cursor ends it.
std::pair<std::vector<network::filter::FilterRange>, FilterStep> take_filter_ranges(KavelConnection& connection,
                                                                                   std::uint64_t handle,
                                                                                   std::uint64_t n);

// take_filter_ranges, committed at once: the call after the one that ended the walk returns
// nothing and frees the slot.
std::vector<network::filter::FilterRange> next_filter_ranges(KavelConnection& connection, std::uint64_t handle,
                                                             std::uint64_t n);

}  // namespace kavel::python
