// Filters by process and ring, and filter queries: a query is opened over a filtered default
// view and its ranges are walked between two contexts, a page at a time (filter_query.hpp).
#include "python/pch.hpp"

#include "python/filter_query.hpp"
#include "python/method_registration.hpp"

namespace kavel::python {

namespace {

void filter_query_cancel(KavelConnection& connection, std::uint64_t handle)
{
    connection.require_owner_thread();
    connection.filter_queries().cancel(handle);
}

// The walk moves on only once the page is handed out (HandOut): a page that a signal handler took
// is walked again by the next call.
HandOut<std::vector<network::filter::FilterRange>, FilterStep> filter_query_next_n(KavelConnection& connection,
                                                                                  std::uint64_t handle, std::uint64_t n)
{
    auto [ranges, step] = take_filter_ranges(connection, handle, n);
    return {std::move(ranges), std::move(step)};
}

}  // namespace

// Registered with the keyword list (self) alone: the parameters go by position.
void register_filter_methods(ConnectionClass& cls)
{
    def_method(cls, "filter_query",
               "Get a filter query corresponding to the given process and ring policies.\n"
               "\n"
               "@param process_policies: The process policies that the filter should match\n"
               "@param ring_policy: The ring policies that the filter should match\n"
               "@param from: The first context included in the returned filter ranges\n"
               "@param to: The last context included in the returned filter ranges\n"
               "@return: A handle to use in the filter_query_ functions\n",
               &open_filter_query);
    def_method(cls, "filter_query_next_n",
               "Get the N next ranges matching the process and ring policies.\n"
               "\n"
               "@param handle: The query handle\n"
               "@param N: The maximum number of ranges to fetch\n"
               "@return: A vector of filter ranges",
               &filter_query_next_n);
    def_method(cls, "filter_query_cancel",
               "Cancels a running filter query. \n"
               "\n",
               &filter_query_cancel);
}

}  // namespace kavel::python
