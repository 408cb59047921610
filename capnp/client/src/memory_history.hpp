// The history of memory accesses: views narrowed by filters, and queries over them that hand
// the accesses out page by page. Free of Cap'n Proto; the reader of the wire record has a header
// of its own (memory_history_wire.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "capnp/client/src/service_handle.hpp"
#include "extracted/address.hpp"

namespace kavel::network {

namespace gen::memhist {
struct MemoryHistoryView;
struct Query;
}  // namespace gen::memhist

namespace memhist {

// The order of the accesses of a view, by transition; the numbers of the wire's Order.
enum class Order : int {
    unordered = 0,
    ascending = 1,
    descending = 2,
};

// One access of the history.
struct MemoryAccess {
    // The numbers of the wire's MemoryAccess.Operation.
    enum class Operation : int {
        unknown = 0,
        read = 1,
        write = 2,
        execute = 3,
    };

    std::uint64_t row_id = 0;  // the server's id of the access, its identity
    std::uint64_t transition = 0;
    std::uint64_t physical_address = 0;
    std::optional<extracted::VirtualAddress> virtual_address;  // when the server knows it
    std::uint64_t size = 0;  // bytes
    Operation operation = Operation::unknown;
};

// Compares the row ids alone: the other fields do not count.
bool operator==(const MemoryAccess& a, const MemoryAccess& b) noexcept;
bool operator!=(const MemoryAccess& a, const MemoryAccess& b) noexcept;

class Query;
// The implementation of Query: the query's capability and the accesses the server handed out
// that no call returned yet (memory_history.cpp).
class QueryImpl;

// Handle of a view of the memory history, made (unfiltered) by
// CapnpClient::memory_history_view.
//
// The filters cost no round trip: each sends its request and, without waiting, takes the view
// that the answer promises in place of the one it held, so that later calls travel behind the
// filter request. Successive filters therefore narrow each other. A filter that the server
// refuses fails nothing here; its failure shows at the next call that waits on the view or on a
// query made from it.
class MemoryHistoryView : public ServiceHandle<ServiceHandleImpl<gen::memhist::MemoryHistoryView>> {
public:
    using ServiceHandle::ServiceHandle;

    // Keeps the accesses of transitions [begin, end).
    MemoryHistoryView& filter_by_transition(std::uint64_t begin, std::uint64_t end);
    // Keeps the accesses at physical addresses [begin, end).
    MemoryHistoryView& filter_by_physical_address(std::uint64_t begin, std::uint64_t end);
    // Keeps the kinds of access whose flag is true.
    MemoryHistoryView& filter_by_operation(bool read, bool write, bool execute);
    // Orders the accesses by transition. An order that the enum does not name throws
    // std::runtime_error "Unexpected order" before anything is sent; the view is unchanged.
    MemoryHistoryView& order_by_transition(Order order);
    // A new query over the accesses of the view as it is now (one round trip). Later filters do
    // not change it.
    Query query() const;
};

// Handle of one query over a view, made by MemoryHistoryView::query on the same connection. Its
// position lives on the server: each call continues where the previous one stopped. Dropping
// the handle releases the query on the server; it must outlive its own calls.
//
// A next_n interrupted while it waits (its interrupt check threw) loses nothing: the requests
// stay in flight, their answers and the accesses of the waves answered before are kept, and the
// next call hands them out first. Accesses the server handed out beyond a call's n are kept the
// same way.
//
// Failures reach the caller as the Cap'n Proto exception of the request, or the conversion's
// std::runtime_error ("Unknown memory access operation", the address conversion's texts). A
// call that fails once the server has handed out accesses that it cannot return (a request of
// a page failed after accesses were handed out, an access did not convert, or next() was
// interrupted with its request in flight) leaves the query's position unknown: the query is
// then lost (position_lost()), and every later call refuses with std::runtime_error rather than
// silently skip those accesses.
class Query : public ServiceHandle<QueryImpl> {
public:
    using ServiceHandle::ServiceHandle;

    // The next access, or nothing at the end of the query; an access kept from next_n first.
    std::optional<MemoryAccess> next();
    // The next accesses, at most n, in the query's order: fewer than n only at the end of the
    // query. The accesses kept from earlier calls come first; for the rest it asks in requests
    // of at most 500000 accesses each, sent in waves of three before each wait. An empty answer
    // ends the page (the answers after it are ignored), and a wave that holds a short answer is
    // the last. n = 0 sends nothing.
    std::vector<MemoryAccess> next_n(std::uint64_t n);
    // Puts the accesses of the last next_n() call back, to be handed out first by the next call,
    // as if that call had not returned them (a caller that could not pass them on after all). No
    // other call may come between.
    void give_back(std::vector<MemoryAccess>&& accesses);

    // True once a failed call left the server's position unknown (see above).
    bool position_lost() const noexcept { return position_lost_; }

    // The most accesses one request asks for, and the requests sent before each wait.
    static constexpr std::uint64_t chunk_size = 500000;
    static constexpr std::size_t chunks_per_wave = 3;

private:
    // Waits for the wave kept in `impl` and puts its accesses after those kept (see next_n).
    void settle_wave(QueryImpl& impl);

    bool position_lost_ = false;
};

}  // namespace memhist
}  // namespace kavel::network
