// The object behind the Python class kavel_connection: one open connection to an analysis
// server and the feature clients fetched from it when it opened.
//
// Free of Boost.Python, so it is also built and tested without the interpreter. It holds the
// client and service handles: a handle whose operations return the server's whole answer for the
// caller to read (ossi.hpp, like trace/context.hpp) includes the generated headers of its
// schemas, so this header brings Cap'n Proto's in; the client itself stays free of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "capnp/client/src/client.hpp"
#include "capnp/client/src/filter.hpp"
#include "capnp/client/src/memory_history.hpp"
#include "capnp/client/src/ossi.hpp"
#include "capnp/client/src/prototypes_client.hpp"
#include "capnp/client/src/stack_events.hpp"
#include "capnp/client/src/trace.hpp"
#include "capnp/client/src/trace_debugger.hpp"
#include "capnp/client/src/vmi_debugger.hpp"
#include "extracted/hash.hpp"
#include "python/query_table.hpp"

namespace kavel::python {

// The texts of the runtime errors raised by a method whose feature is absent on the server.
namespace missing_feature {
inline constexpr const char* memory_history = "Memory history feature not available";
inline constexpr const char* trace_debugger = "Trace debugger feature not available";
inline constexpr const char* vmi_debugger = "VMI debugger feature not available";
// Both debuggers absent (the breakpoint methods take whichever is present, trace first).
inline constexpr const char* debuggers = "Trace debugger and VMI debugger feature not available";
inline constexpr const char* prototypes = "Prototypes feature not available";
inline constexpr const char* ossi = "OSSI feature not available";
inline constexpr const char* stack_events = "Stack events feature not available";
// The default filter view, fetched at each use rather than kept.
inline constexpr const char* ossi_range = "OSSI range feature not available";
}  // namespace missing_feature

// The texts of the running-query tables (query_table.hpp).
namespace table_texts {
inline constexpr QueryTableTexts search_requests = {
    "Too many search requests running", "Could not find search request",
    "Could not find search request; did the search finish?",
    "The search request is in use by a call that waits for its advance"};
inline constexpr QueryTableTexts memory_history_queries = {
    "Too many memory history query running", "Could not find the memory history query",
    "Could not find the memory history query; did the query finish?",
    "The memory history query is in use by a call that waits for its accesses"};
inline constexpr QueryTableTexts filter_queries = {
    "Too many filter queries running", "Could not find the filter query",
    "Could not find the filter query; did the query finish?",
    "The filter query is in use by a call that waits for its ranges"};
inline constexpr QueryTableTexts stack_events_iterators = {
    "Too many stack events iterators running", "Could not find the stack events iterator",
    "Could not find the stack events iterator; did the iterator finish?",
    "The stack events iterator is in use by a call that waits for its events"};
}  // namespace table_texts

// The entries of the tables whose methods define them (a table can be declared and emptied
// before that, see query_table.hpp): a search in memory, a memory-history query and a filter
// query with its walk.
struct SearchRequest;
struct MemoryHistoryQuery;
struct FilterQuery;

// One connection. Every member function runs on the calling Python thread and waits there for
// the server; the connection has no thread or lock of its own. Everything it holds belongs to
// the thread that constructed it: from another thread, every operation that would reach the
// server, and every cancel of a running query (require_owner_thread), raises "Attempt to use
// the connection from a thread other than the one that opened it" (std::runtime_error);
// destruction there closes the connection at once and leaves its memory to its own thread (see
// CapnpClient's destructor). A connection still open when that thread ends is closed there
// (CapnpClient); the Python layer closes its own before, with the interpreter lock that what the
// searches hold needs, and this only closes one it could not reach.
//
// In a child process made by fork(), a connection of the parent raises "Attempt to use a
// connection of the parent process in a forked child" (network::forked_child_message) instead;
// its disconnect() and destruction only close the child's copy of its socket, leaving the
// parent's connection untouched.
class KavelConnection {
public:
    enum class BookmarkEditResultStatus : std::uint32_t {
        CouldEdit = 0,
        DoesNotExist = 1,
        AlreadyLocked = 2,
        OutOfDate = 3,
    };

    // The run state of the VMI debugger's machine.
    enum class VmiStatus : std::uint32_t {
        Running = 0,
        Break = 1,
        Pause = 2,
        Unknown = 3,
    };

    // A breakpoint of the server's debugger: its number and its address.
    struct Breakpoint {
        std::uint64_t id = 0;
        std::uint64_t addr = 0;

        friend bool operator==(const Breakpoint& a, const Breakpoint& b) { return a.id == b.id && a.addr == b.addr; }
        // Over the fields that == compares.
        friend std::size_t hash_value(const Breakpoint& breakpoint) noexcept
        {
            std::size_t seed = 0;
            extracted::hash_combine(seed, breakpoint.id);
            extracted::hash_combine(seed, breakpoint.addr);
            return seed;
        }
    };

    // Connects to localhost:13370.
    KavelConnection();
    // Connects, pings, and fetches the feature clients in a fixed order: memory-history view,
    // the debugger of the server's kind, trace, prototypes, OSSI, stack events. Throws on every
    // failure: the client's own for connect and the getters, std::runtime_error "Could not
    // establish the connection to the server" when the ping fails, std::invalid_argument for a
    // host holding a NUL character. Whatever was fetched is released before the error leaves.
    KavelConnection(const std::string& host, std::uint16_t port);
    KavelConnection(const KavelConnection&) = delete;
    KavelConnection& operator=(const KavelConnection&) = delete;
    // disconnect(); off the connection's thread, nothing is released (see the class comment).
    ~KavelConnection();

    // Closes the connection, then releases what it held: first the tables are closed for good
    // and the client is disconnected (which releases every capability held on the server before
    // the network connection closes), and only then are the entries and feature clients
    // destroyed. Code that the destruction runs (a dropped callable's finaliser) can start
    // nothing: a new entry of any table, a new view and every round trip are refused with
    // network::disconnected_client_message (the client's getters with their own disconnected
    // texts). Does nothing on a closed connection. Off the connection's thread, while one of its
    // calls waits (from a signal handler or a callback run by that wait) and while one of its
    // server's callbacks runs (from a search's callable, whichever connection's wait delivered
    // it), it refuses (CapnpClient::require_closable) before closing anything. In a forked child,
    // a connection of the parent is closed for the child alone (see the class comment).
    void disconnect();
    // True while disconnect() releases what the connection held.
    bool closing() const noexcept { return closing_; }

    // Throws std::runtime_error(network::wrong_thread_message) off the thread that constructed
    // the connection, open or closed (network::forked_child_message for a connection of the
    // parent process). For the methods that reach no server (the cancels).
    void require_owner_thread() const;
    // As require_owner_thread, but only while the connection is open: a closed one answers every
    // thread as it answers its own. Run before a missing feature is told, so that another thread
    // (or a forked child) gets its own error whatever the server offers.
    void require_owner_thread_while_open() const;
    bool on_owner_thread() const noexcept { return network::this_thread_serial() == owner_; }

    // The interrupt check of the connections constructed from now on (CapnpClient::
    // set_interrupt_check); none at first. The module sets one that runs Python's signal
    // handlers.
    static void set_interrupt_check(void (*check)());

    // --- for the methods --------------------------------------------------------------------
    // The feature clients, checked: each throws require_owner_thread_while_open's error first,
    // then std::runtime_error with its missing_feature text when the server offered no such
    // service or the connection was closed. The handles' operations make the thread and
    // connection checks themselves.
    network::memhist::MemoryHistoryView& memory_history_view();
    // Replaces the memory-history view by a fresh, unfiltered one from the server (a round
    // trip), or drops it when the server offers none, and then throws the missing_feature text.
    // A failure of the round trip leaves the view as it was.
    void reset_memory_history_view();
    const network::debugger::TraceDebugger& trace_debugger() const;
    const network::debugger::VmiDebugger& vmi_debugger() const;
    const network::prototypes::Prototypes& prototypes() const;
    const network::ossi::Ossi& ossi() const;
    const network::stack_events::StackEvents& stack_events() const;
    // The trace service; engaged while the connection is open. Once closed: std::bad_optional_access.
    const network::trace::Trace& trace() const;
    // The server's default filter view, fetched anew (a round trip); missing_feature::ossi_range
    // when the server offers none.
    network::filter::View ossi_range_view() const;

    // The listener of a search in memory, which calls the script's callables
    // (search_in_memory_methods.cpp).
    class OnEvent;

    // The running searches in memory; their entries are defined with their methods.
    QueryTable<SearchRequest>& search_requests() noexcept { return search_requests_; }
    const QueryTable<SearchRequest>& search_requests() const noexcept { return search_requests_; }

    // The running stack-events iterators.
    QueryTable<network::stack_events::EventsIterator>& stack_events_iterators() noexcept
    {
        return stack_events_iterators_;
    }

    // The running memory-history queries (memory_history_query.hpp defines the entry).
    QueryTable<MemoryHistoryQuery>& memory_history_queries() noexcept { return memory_history_queries_; }

    // The running filter queries; filter_query.hpp defines the entry and opens and walks the
    // queries.
    QueryTable<FilterQuery>& filter_queries() noexcept { return filter_queries_; }

    bool has_trace_debugger() const noexcept { return trace_debugger_.has_value(); }
    bool has_vmi_debugger() const noexcept { return vmi_debugger_.has_value(); }

    const network::CapnpClient& client() const noexcept { return client_; }
    network::CapnpClient& client() noexcept { return client_; }

private:
    // Declaration order is the order of construction; the destructor runs disconnect() first,
    // which releases them in its own order: the client first, then the search table, the feature
    // clients and the other three tables.
    const network::ThreadSerial owner_ = network::this_thread_serial();
    bool closed_ = false;   // by disconnect(), for good
    bool closing_ = false;  // disconnect() is releasing
    network::CapnpClient client_;
    QueryTable<SearchRequest> search_requests_{table_texts::search_requests};
    std::optional<network::memhist::MemoryHistoryView> memory_history_view_;
    QueryTable<MemoryHistoryQuery> memory_history_queries_{table_texts::memory_history_queries};
    QueryTable<FilterQuery> filter_queries_{table_texts::filter_queries};
    QueryTable<network::stack_events::EventsIterator> stack_events_iterators_{table_texts::stack_events_iterators};
    std::optional<network::debugger::TraceDebugger> trace_debugger_;
    std::optional<network::debugger::VmiDebugger> vmi_debugger_;
    std::optional<network::trace::Trace> trace_;
    std::optional<network::prototypes::Prototypes> prototypes_;
    std::optional<network::ossi::Ossi> ossi_;
    std::optional<network::stack_events::StackEvents> stack_events_;
};

}  // namespace kavel::python
