/*
 * Carries out the operations of the filter View and Query handles, each as one Cap'n Proto request
 * sent on the handle's capability and waited on directly with the handle's wait scope. The
 * file-local helpers turn the answers back into client types. The two filters replace the View's
 * capability with the filtered view the server answers, and query() wraps a fresh capability in a
 * Query on the same origin. Ring policies are range-checked in both directions, and process lists
 * are read under a single AnswerBound.
 */
#include "capnp/client/src/filter.hpp"

#include "filter.capnp.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "capnp/client/src/answer_reading.hpp"
#include "capnp/client/src/client_impl.hpp"
#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

// Explicitly instantiates the base handle template for both capabilities in this file, the one
// place that includes their generated Cap'n Proto types.
template class ServiceHandle<ServiceHandleImpl<gen::filter::View>>;
template class ServiceHandle<ServiceHandleImpl<gen::filter::Query>>;

namespace filter {

namespace {

namespace wire = gen::filter;

// The entries of a process list; the list and every name are visited on one bound.
std::vector<ProcessPolicy> process_policies_from_capnp(wire::ProcessFilterPolicyList::Reader list)
{
    // The list and every name are read through this one bound, which the lambda captures by
    // reference, so the whole answer is checked as one and the bound must outlive the records_of
    // call.
    AnswerBound bound;
    return records_of(bound, list.getEntries(), [&bound](auto entry) {
        ProcessPolicy policy;
        policy.id = entry.getId();
        const auto process = entry.getProcess();
        policy.process.name = string_of(bound(process.getName()));
        policy.process.pid = process.getPid();
        policy.process.ppid = process.getPpid();
        policy.process.asid = process.getAsid();
        // Only wire number 0 means shown; every other number, including ones the schema does not
        // declare, becomes hidden, e.g. 1 → hidden and 7 → hidden.
        policy.policy = static_cast<std::uint16_t>(entry.getPolicy()) == 0 ? ProcessPolicy::Policy::shown
                                                                           : ProcessPolicy::Policy::hidden;
        return policy;
    });
}

RingFilterPolicy ring_policy_from_capnp(wire::RingFilterPolicy ring)
{
    const auto number = static_cast<std::uint16_t>(ring);
    // The wire value is unsigned, so only the upper end needs checking: 0, 1 and 2 map to the
    // enum, while 3 or more throws.
    if (number > static_cast<std::uint16_t>(RingFilterPolicy::R0Only)) {
        throw std::runtime_error("Unknown capnproto ring filter policy");
    }
    return static_cast<RingFilterPolicy>(number);
}

// `some` with a range gives the range; `none`, an undeclared tag, `some` without its record and
// an answer without `range` give nothing.
template <typename Results>
std::optional<FilterRange> range_from_capnp(const Results& answer)
{
    if (!answer.hasRange()) {
        return std::nullopt;
    }
    const auto maybe = answer.getRange();
    if (maybe.which() != gen::trace::MaybeContextRange::SOME || !maybe.hasSome()) {
        return std::nullopt;
    }
    const auto range = maybe.getSome();
    // The bounds are copied exactly as the server sent them.
    return FilterRange{range.getBegin(), range.getEnd()};
}

}  // namespace

bool operator==(const FilterRange& a, const FilterRange& b) noexcept { return a.begin == b.begin && a.end == b.end; }
bool operator!=(const FilterRange& a, const FilterRange& b) noexcept { return !(a == b); }

// --- View -------------------------------------------------------------------------------------

RingFilterPolicy View::ring_policy() const
{
    auto& impl = checked_impl();
    const auto answer = wait_direct(impl.capability().ringPolicyRequest().send(), *impl.wait_scope);
    return ring_policy_from_capnp(answer.getRingPolicy());
}

View& View::filter_by_ring(RingFilterPolicy ring)
{
    // Negative numbers too: the wire's 16 bits would turn them into other policies.
    const int number = static_cast<int>(ring);
    if (number < static_cast<int>(RingFilterPolicy::AllRings) || number > static_cast<int>(RingFilterPolicy::R0Only)) {
        throw std::runtime_error("Unknown ring filter policy");
    }
    auto& impl = checked_impl();
    auto request = impl.capability().filterByRingRequest();
    request.setRing(static_cast<wire::RingFilterPolicy>(number));
    auto answer = wait_direct(request.send(), *impl.wait_scope);
    // The capability is replaced only after the answer arrives, so when wait_direct throws, the
    // handle still holds the view it had before.
    impl.capability() = answer.getFilteredView();
    return *this;
}

std::vector<ProcessPolicy> View::process_policies() const
{
    auto& impl = checked_impl();
    const auto answer = wait_direct(impl.capability().processPoliciesRequest().send(), *impl.wait_scope);
    return process_policies_from_capnp(answer.getProcessPolicies());
}

View& View::filter_by_process(const std::vector<ProcessPolicy>& entries)
{
    auto& impl = checked_impl();
    auto request = impl.capability().filterByProcessRequest();
    // Cap'n Proto counts list elements in 32 bits; a longer vector gets a shorter list.
    const auto count =
        static_cast<unsigned int>(std::min<std::size_t>(entries.size(), std::numeric_limits<unsigned int>::max()));
    // The clamped count fixes the list size. With 2^32 entries, the list gets 4294967295 elements
    // and the loop below throws at the last index, before anything is sent.
    auto list = request.initProcesses().initEntries(count);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Checked before indexing, so a vector longer than the list throws instead of writing past
        // it.
        if (i >= list.size()) {
            throw std::runtime_error(
                "Computed process policy count inconsistent with actual number of process policies");
        }
        const ProcessPolicy& entry = entries[i];
        auto element = list[static_cast<unsigned int>(i)];
        element.setId(entry.id);
        auto process = element.initProcess();
        process.setName(wire_text(entry.process.name));
        process.setPid(entry.process.pid);
        process.setPpid(entry.process.ppid);
        process.setAsid(entry.process.asid);
        // Any policy number other than hidden, e.g. a cast 5, is sent as SHOWN.
        element.setPolicy(entry.policy == ProcessPolicy::Policy::hidden ? wire::ProcessFilterPolicy::HIDDEN
                                                                        : wire::ProcessFilterPolicy::SHOWN);
    }
    auto answer = wait_direct(request.send(), *impl.wait_scope);
    // As in filter_by_ring, the new view replaces the old one only once the request has succeeded.
    impl.capability() = answer.getFilteredView();
    return *this;
}

Query View::query() const
{
    auto& impl = checked_impl();
    auto answer = wait_direct(impl.capability().queryRequest().send(), *impl.wait_scope);
    // The Query gets its own capability and the View's origin, so later filters, which replace
    // only the View's capability, leave this query unchanged.
    return make_handle<Query>(answer.getQuery(), impl.origin());
}

// --- Query ------------------------------------------------------------------------------------

std::optional<FilterRange> Query::range(std::uint64_t context_id) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().rangeRequest();
    request.setContextId(context_id);
    // The three range lookups differ only in which request they send; they share range_from_capnp,
    // so `none` and an incomplete `some` both come back empty.
    return range_from_capnp(wait_direct(request.send(), *impl.wait_scope));
}

std::optional<FilterRange> Query::next_range(std::uint64_t context_id) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().nextRangeRequest();
    request.setContextId(context_id);
    return range_from_capnp(wait_direct(request.send(), *impl.wait_scope));
}

std::optional<FilterRange> Query::previous_range(std::uint64_t context_id) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().previousRangeRequest();
    request.setContextId(context_id);
    return range_from_capnp(wait_direct(request.send(), *impl.wait_scope));
}

RingFilterPolicy Query::ring_policy() const
{
    auto& impl = checked_impl();
    const auto answer = wait_direct(impl.capability().ringPolicyRequest().send(), *impl.wait_scope);
    // The same conversion as View::ring_policy, so an out-of-range wire number throws here too.
    return ring_policy_from_capnp(answer.getRingPolicy());
}

std::vector<ProcessPolicy> Query::process_policies() const
{
    auto& impl = checked_impl();
    const auto answer = wait_direct(impl.capability().processPoliciesRequest().send(), *impl.wait_scope);
    return process_policies_from_capnp(answer.getProcessPolicies());
}

}  // namespace filter
}  // namespace kavel::network
