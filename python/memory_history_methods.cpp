// Memory-history view and queries: the filters narrow the connection's one view, a query is made
// from the view as it is then, and its accesses are pulled page by page.
#include "python/pch.hpp"

#include "capnp/client/src/memory_history.hpp"
#include "python/memory_history_query.hpp"
#include "python/method_registration.hpp"

namespace kavel::python {

namespace {

using network::memhist::MemoryAccess;
using network::memhist::Order;

// Put before the text of a page that failed after the server had handed out accesses of it.
const char* const query_ended_note =
    "The memory history query was ended, since the server had already moved past accesses that this call "
    "could not return: ";

// The current exception again, its text after query_ended_note. Out of memory and exceptions of
// the interpreter (a signal handler's) pass on unchanged.
[[noreturn]] void rethrow_as_ended()
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        throw std::runtime_error(query_ended_note + std::string(error.what()));
    }
}

// The filters send their request and take the promised view, without waiting.
void memory_history_view_filter_by_transition(KavelConnection& connection, std::uint64_t begin, std::uint64_t end)
{
    connection.memory_history_view().filter_by_transition(begin, end);
}

void memory_history_view_filter_by_physical_address(KavelConnection& connection, std::uint64_t begin,
                                                    std::uint64_t end)
{
    connection.memory_history_view().filter_by_physical_address(begin, end);
}

void memory_history_view_filter_by_operation(KavelConnection& connection, bool read, bool write, bool execute)
{
    connection.memory_history_view().filter_by_operation(read, write, execute);
}

void memory_history_view_order_by_transition(KavelConnection& connection, Order order)
{
    connection.memory_history_view().order_by_transition(order);
}

void memory_history_view_reset(KavelConnection& connection) { connection.reset_memory_history_view(); }

// The query is of the view as it is now (the feature check, then a round trip); a full table
// releases it.
std::uint64_t memory_history_view_query(KavelConnection& connection)
{
    return connection.memory_history_queries().add(MemoryHistoryQuery{connection.memory_history_view().query()});
}

// A page of a query, handed out once no signal handler raised (HandOut). A page shorter than n
// ends the query: the slot is freed then, unless the script let go of it while the call waited
// (the slot may hold another query by now). A page that a handler took goes back to the query,
// which hands it out first next time; the slot stays.
struct KeptAccesses {
    QueryTable<MemoryHistoryQuery>::Use claimed;
    bool finished;

    void commit() noexcept
    {
        if (finished) {
            claimed.release();
        }
    }
    void give_back(std::vector<MemoryAccess>&& accesses) noexcept
    {
        try {
            claimed.entry().query.give_back(std::move(accesses));
        } catch (...) {
            // Closed meanwhile (by the handler): nothing is kept any more.
        }
    }
};

// An interrupted page leaves the slot and loses nothing (the query hands that page out next). A
// failed page leaves the slot as it was, unless the server had already handed out accesses of it:
// then the query's position is past accesses the script never saw, and it is ended rather than
// silently skip them. A signal handler of this wait cannot take a page of the same query (occupy).
HandOut<std::vector<MemoryAccess>, KeptAccesses> memory_history_query_next_n(KavelConnection& connection,
                                                                            std::uint64_t handle, std::uint64_t n)
{
    auto claimed = connection.memory_history_queries().occupy(handle);
    network::memhist::Query& query = claimed.entry().query;
    std::vector<MemoryAccess> accesses;
    try {
        accesses = query.next_n(n);
    } catch (...) {
        if (!query.position_lost()) {
            throw;
        }
        claimed.release();
        rethrow_as_ended();
    }
    const bool finished = accesses.size() < n;
    return {std::move(accesses), KeptAccesses{std::move(claimed), finished}};
}

void memory_history_query_cancel(KavelConnection& connection, std::uint64_t handle)
{
    connection.require_owner_thread();
    connection.memory_history_queries().cancel(handle);
}

}  // namespace

// Registered with the keyword list (self) alone: the parameters go by position.
void register_memory_history_methods(ConnectionClass& cls)
{
    def_method(cls, "memory_history_view_filter_by_transition",
               "Filter the current memory history view by a transition range. \n"
               "\n"
               "@param begin: The first transition in the range\n"
               "@param end: The first transition not in the range",
               &memory_history_view_filter_by_transition);
    def_method(cls, "memory_history_view_filter_by_physical_address",
               "Filter the current memory history view by a physical range. \n"
               "\n"
               "@param begin: The first physical address in the range\n"
               "@param end: The first physical address not in the range",
               &memory_history_view_filter_by_physical_address);
    def_method(cls, "memory_history_view_filter_by_operation",
               "Filter the current memory history view by operations. \n"
               "\n"
               "@param read: Keep the read accesses\n"
               "@param write: Keep the write accesses\n"
               "@param execute: Keep the execute accesses\n",
               &memory_history_view_filter_by_operation);
    def_method(cls, "memory_history_view_order_by_transition",
               "Order the current memory history view by a transition. \n"
               "\n"
               "@param order: The order of the accesses\n",
               &memory_history_view_order_by_transition);
    def_method(cls, "memory_history_view_reset",
               "Reset the current memory history view to remove all filters/order prevously applied",
               &memory_history_view_reset);
    def_method(cls, "memory_history_view_query",
               "Get the query corresponding to the current memory view\n"
               "\n"
               "@returns A handle to the query, to use in memory_history_query_next_n\n",
               &memory_history_view_query);
    def_method(cls, "memory_history_query_next_n",
               "Get the N next accesses\n"
               "\n"
               "@param N: The maximum number of accesses to fetch\n"
               "\n"
               "@returns A vector of at most N accesses",
               &memory_history_query_next_n);
    def_method(cls, "memory_history_query_cancel",
               "Cancels a running memory history query. \n"
               "\n",
               &memory_history_query_cancel);
}

}  // namespace kavel::python
