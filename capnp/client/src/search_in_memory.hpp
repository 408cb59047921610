// Search in memory: a byte pattern followed through the memory of the trace. The search runs on
// the server, which reports how matches come and go through a callback capability that the
// client hands it with each advance; the events reach the caller's listener (OnEvent).
//
// Starting a search costs no round trip: the view, its filter and the query are pipelined, and
// a failure of any of them shows at the first advance or progress.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "capnp/client/src/service_handle.hpp"
#include "extracted/address.hpp"

namespace kavel::network {

namespace gen::search_in_memory {
struct SearchView;
}  // namespace gen::search_in_memory

namespace search_in_memory {

// The events of a search, copied from the server's callback arguments. A match_id names one
// match across its events; transition_id is where the event happened. virtual_address is empty
// when the server sent none.
namespace event {

// A new match is written.
struct New {
    std::uint64_t match_id = 0;
    std::uint64_t transition_id = 0;
    std::uint64_t start_address = 0;
    std::optional<extracted::VirtualAddress> virtual_address;
};

// A match the search had not seen written is read.
struct FirstAccess {
    std::uint64_t match_id = 0;
    std::uint64_t transition_id = 0;
    std::uint64_t start_address = 0;
    std::optional<extracted::VirtualAddress> virtual_address;
};

// A known match is accessed; offset and size of the access as the server reports them.
struct Access {
    std::uint64_t match_id = 0;
    std::uint64_t transition_id = 0;
    std::uint64_t access_offset = 0;
    std::uint64_t access_size = 0;
    std::optional<extracted::VirtualAddress> virtual_address;
};

// A known match is overwritten.
struct Del {
    std::uint64_t match_id = 0;
    std::uint64_t transition_id = 0;
    std::optional<extracted::VirtualAddress> virtual_address;
};

}  // namespace event

// What a search reports to its caller, one call per event, on the thread that waits on the
// connection and only from inside such a wait (in practice during Query::advance, but an event
// the server sends after its answer is delivered during whatever wait comes next, of this
// connection or of another one of the thread: they share one event loop).
//
// An operation must not wait on a connection of the thread: KJ refuses a wait inside an event
// callback, and the waiting operation fails. It must not close the search's own connection
// either: CapnpClient refuses that while an event is delivered. What an operation throws fails
// that one callback call towards the server; a listener should catch its own errors. After each
// event, stop_waiting() tells whether the advance that waits should stop waiting at once.
//
// The listener is owned by the callback capability, which the Query and the server's references
// keep alive: it may outlive the Query, and it is destroyed wherever the last reference goes,
// possibly when the connection closes on its thread's end. It should own nothing that needs more
// than its thread to be destroyed.
class OnEvent {
public:
    virtual ~OnEvent() = default;
    virtual void on_event(const event::New& event) = 0;
    virtual void on_event(const event::FirstAccess& event) = 0;
    virtual void on_event(const event::Access& event) = 0;
    virtual void on_event(const event::Del& event) = 0;
    // Asked after each event that an operation handled: once true, the wait of the search's
    // advance in progress ends at once, and so does that of every later advance (Query::advance).
    // Never by default.
    virtual bool stop_waiting() const noexcept { return false; }
};

// The implementation of Query: the search's capability and the callback capability
// (search_in_memory.cpp).
class QueryImpl;

// One running search, made by SearchView::query. Dropping it releases the search and the
// client's reference to the callback capability: that is how a search is cancelled.
class Query : public ServiceHandle<QueryImpl> {
public:
    using ServiceHandle::ServiceHandle;

    // Lets the search run on the server for about `milliseconds` (it answers earlier when the
    // search is over), delivering its events to the listener meanwhile. True when the search is
    // over; an answer without it reads as false. Waits through the wait helper: a lost
    // connection throws ConnectionError, any other failure std::runtime_error; the search is left
    // as it was.
    //
    // The advance stays in flight when its wait ends early: interrupted (the interrupt check
    // threw), or stopped by the listener (OnEvent::stop_waiting; false is returned then). The
    // next advance sends nothing new: it waits for that one, whose remaining events reach the
    // listener first, and returns its answer.
    bool advance(std::uint64_t milliseconds);
    // The transition the search has reached (0 when the answer holds none). Same wait as advance.
    std::uint64_t progress() const;
};

// Handle of the search service, made by CapnpClient::search_view without waiting: the
// capability is the one promised by the answer, so a failure of that request shows at the
// first wait of the search.
class SearchView : public ServiceHandle<ServiceHandleImpl<gen::search_in_memory::SearchView>> {
public:
    using ServiceHandle::ServiceHandle;

    // Narrows the view to the transitions [begin, end), within what it covered already; the
    // narrowed view (promised, not waited for) replaces this one's capability. Returns *this.
    SearchView& filter_by_transition(std::uint64_t begin, std::uint64_t end);
    // Starts a search for `pattern` (copied as it is) over this view, without waiting. The
    // listener, which must not be null (std::invalid_argument), is owned by the search's callback
    // capability from now on. The view stays usable and may be dropped at once.
    Query query(std::string_view pattern, std::unique_ptr<OnEvent> listener) const;
};

}  // namespace search_in_memory
}  // namespace kavel::network
