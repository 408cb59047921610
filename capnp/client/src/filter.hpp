// Filters of the trace by process and ring: views and queries over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capnp/client/src/service_handle.hpp"

namespace kavel::network {

namespace gen::filter {
struct View;
struct Query;
}  // namespace gen::filter

namespace filter {

// A range of consecutive contexts that passes a filter: [begin, end).
struct FilterRange {
    std::uint64_t begin = 0;  // the first context of the range
    std::uint64_t end = 0;    // the first context after it
};

bool operator==(const FilterRange& a, const FilterRange& b) noexcept;
bool operator!=(const FilterRange& a, const FilterRange& b) noexcept;

// The rings a filter keeps; the numbers of the wire's RingFilterPolicy.
enum class RingFilterPolicy : int {
    AllRings = 0,
    R3Only = 1,
    R0Only = 2,
};

// One entry of a view's process list: a process and whether its contexts pass the filter.
struct ProcessPolicy {
    struct Process {
        std::string name;
        std::uint64_t pid = 0;
        std::uint64_t ppid = 0;
        std::uint64_t asid = 0;  // address space identifier
    };
    // The numbers of the wire's ProcessFilterPolicy.
    enum class Policy : int { shown = 0, hidden = 1 };

    std::uint64_t id = 0;  // the server's identifier of the entry
    Process process;
    Policy policy = Policy::shown;
};

class Query;

// Handle of a filter view, made (unfiltered) by CapnpClient::default_filter_view. Every
// operation sends one request and waits for it directly: failures reach the caller as the
// Cap'n Proto exception, and a filter that fails leaves the handle on the view it held.
class View : public ServiceHandle<ServiceHandleImpl<gen::filter::View>> {
public:
    using ServiceHandle::ServiceHandle;

    // The ring policy of the view. A wire number above 2 throws std::runtime_error "Unknown
    // capnproto ring filter policy".
    RingFilterPolicy ring_policy() const;
    // Narrows the view to the rings of `ring`; the handle then holds the filtered view. A ring
    // that the enum does not name throws std::runtime_error "Unknown ring filter policy" before
    // anything is sent.
    View& filter_by_ring(RingFilterPolicy ring);
    // The policy of every process of the view, in the answer's order: `hidden` for any wire
    // policy but 0. An answer whose pointers share their targets is refused (AnswerBound).
    std::vector<ProcessPolicy> process_policies() const;
    // Narrows the view to the given process policies (ids sent unchanged; `hidden` sent as
    // hidden, any other number as shown); the handle then holds the filtered view.
    View& filter_by_process(const std::vector<ProcessPolicy>& entries);
    // A new query over the view as it is now. Later filters do not change it.
    Query query() const;
};

// Handle of a query over a view, made by View::query on the same connection. It keeps no
// position: every call names its context. Dropping it releases the query on the server.
class Query : public ServiceHandle<ServiceHandleImpl<gen::filter::Query>> {
public:
    using ServiceHandle::ServiceHandle;

    // The range that holds the context, the first range after it, the last range before it;
    // empty when the server answers none, or `some` without a range.
    std::optional<FilterRange> range(std::uint64_t context_id) const;
    std::optional<FilterRange> next_range(std::uint64_t context_id) const;
    std::optional<FilterRange> previous_range(std::uint64_t context_id) const;

    // The policies of the view the query was made from (as View's).
    RingFilterPolicy ring_policy() const;
    std::vector<ProcessPolicy> process_policies() const;
};

}  // namespace filter
}  // namespace kavel::network
