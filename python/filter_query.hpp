// The filter queries of a connection: opening one over the server's default filter view, and
// walking its ranges between two contexts a page at a time. Free of Boost.Python: the
// connection library and its C++ tests use it (filter_methods.cpp binds it).
#pragma once

#include <cstdint>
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

// The next ranges of a query's walk, at most n, cut to the span between `from` and `to`: in
// ascending order forward, descending backward. The call after the one that ended the walk
// returns nothing and frees the slot. Throws the table's look-up texts and "`n` argument must
// be > 0" before sending anything.
//
// A call that fails (the server, or an interrupt) changes nothing of the walk: the query keeps
// no position on the server, so calling again returns every range once. An answer that does
// not move the walk past its cursor ends it.
std::vector<network::filter::FilterRange> next_filter_ranges(KavelConnection& connection, std::uint64_t handle,
                                                             std::uint64_t n);

}  // namespace kavel::python
