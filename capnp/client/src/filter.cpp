#include "capnp/client/src/filter.hpp"

#include "filter.capnp.h"

#include "capnp/client/src/answer_reading.hpp"
#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

template class ServiceHandle<ServiceHandleImpl<gen::filter::View>>;

namespace filter {

namespace {

// The entries of a process list; the list and every name are visited on one bound.
std::vector<ProcessPolicy> process_policies_from_capnp(gen::filter::ProcessFilterPolicyList::Reader list)
{
    AnswerBound bound;
    const auto entries = bound(list.getEntries());
    std::vector<ProcessPolicy> policies;
    policies.reserve(entries.size());
    for (const auto entry : entries) {
        ProcessPolicy policy;
        policy.id = entry.getId();
        const auto process = entry.getProcess();
        policy.process.name = string_of(bound(process.getName()));
        policy.process.pid = process.getPid();
        policy.process.ppid = process.getPpid();
        policy.process.asid = process.getAsid();
        policy.policy = static_cast<std::uint16_t>(entry.getPolicy()) == 0 ? ProcessPolicy::Policy::shown
                                                                           : ProcessPolicy::Policy::hidden;
        policies.push_back(std::move(policy));
    }
    return policies;
}

}  // namespace

std::vector<ProcessPolicy> View::process_policies() const
{
    auto& impl = checked_impl();
    const auto answer = wait_direct(impl.capability().processPoliciesRequest().send(), *impl.wait_scope);
    return process_policies_from_capnp(answer.getProcessPolicies());
}

}  // namespace filter
}  // namespace kavel::network
