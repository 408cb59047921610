// The filter service: views of the synthetic trace narrowed by process and ring, and queries
// that answer the ranges of contexts passing a view.
//
// Conventions (a real server may differ; tests rely on these):
// - The entry of process i of SyntheticTrace::processes has the id i. `Filters.all` answers the
//   unfiltered view: every process shown, every ring.
// - filterByProcess gives a view whose policies are the list's: a process that the list leaves
//   out is hidden, an unknown id fails ("Unknown process entry id <id>"); the ring policy stays.
//   filterByRing keeps the process policies; a number above 2 fails ("Unknown ring filter policy
//   <n>"). Each hands out a new view; a query takes the view as it is when it is made.
// - A context passes when its process (SyntheticTrace::process_at) is shown and its ring
//   (ring_at) is kept. The ranges of a query are the longest runs of passing contexts, [begin,
//   end), over contexts 0 to transition_count: `range(c)` holds c, `nextRange(c)` is the first
//   that begins after c, `previousRange(c)` the last that ends at or before c.
// - The call log tells the view or query each call reached (RecordedCall::object), e.g.
//   "view shown init,worker ring r3Only", and what the filters and range requests asked
//   (RecordedCall::detail): "entries=0:shown,1:hidden,2:shown", "ring=1", "context=15".
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

namespace wire = gen::filter;

const char* const ring_names[] = {"allRings", "r3Only", "r0Only"};

struct FilterState {
    std::vector<bool> shown;  // by process index
    wire::RingFilterPolicy ring = wire::RingFilterPolicy::ALL_RINGS;

    std::string text(const SyntheticTrace& trace) const
    {
        std::string names;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (shown[i]) {
                names += (names.empty() ? "" : ",") + trace.processes[i].name;
            }
        }
        return "shown " + (names.empty() ? std::string("-") : names) + " ring " +
               ring_names[static_cast<unsigned>(ring)];
    }

    bool passes(const SyntheticSpan& span) const
    {
        const bool ring_kept = ring == wire::RingFilterPolicy::ALL_RINGS ||
                               (ring == wire::RingFilterPolicy::R3_ONLY && span.ring == 3) ||
                               (ring == wire::RingFilterPolicy::R0_ONLY && span.ring == 0);
        return shown[span.process] && ring_kept;
    }
};

template <typename Builder>
void write_policies(const SyntheticTrace& trace, const FilterState& state, Builder list)
{
    auto entries = list.initEntries(static_cast<unsigned int>(trace.processes.size()));
    for (unsigned int i = 0; i < trace.processes.size(); ++i) {
        auto entry = entries[i];
        entry.setId(i);
        auto process = entry.initProcess();
        process.setName(trace.processes[i].name);
        process.setPid(trace.processes[i].pid);
        process.setPpid(trace.processes[i].ppid);
        process.setAsid(trace.processes[i].asid);
        entry.setPolicy(state.shown[i] ? wire::ProcessFilterPolicy::SHOWN : wire::ProcessFilterPolicy::HIDDEN);
    }
}

std::string range_detail(const std::string& method, capnp::AnyPointer::Reader params)
{
    std::uint64_t context = 0;
    if (method == "range") {
        context = params.getAs<wire::Query::RangeParams>().getContextId();
    } else if (method == "nextRange") {
        context = params.getAs<wire::Query::NextRangeParams>().getContextId();
    } else if (method == "previousRange") {
        context = params.getAs<wire::Query::PreviousRangeParams>().getContextId();
    } else {
        return {};
    }
    return "context=" + std::to_string(context);
}

// A view or a query of `Interface`, with the policies it was made with.
template <typename Interface>
class Filtered : public Served<Interface> {
public:
    Filtered(ContextPtr connection, const FilterState& state) : Served<Interface>(std::move(connection)), state_(state)
    {
    }

    kj::Promise<void> processPolicies(typename Interface::Server::ProcessPoliciesContext call) override
    {
        write_policies(this->options().trace, state_, call.getResults().initProcessPolicies());
        return kj::READY_NOW;
    }

    kj::Promise<void> ringPolicy(typename Interface::Server::RingPolicyContext call) override
    {
        call.getResults().setRingPolicy(state_.ring);
        return kj::READY_NOW;
    }

protected:
    const FilterState state_;
};

class QueryImpl final : public Filtered<wire::Query> {
public:
    QueryImpl(ContextPtr connection, const FilterState& state) : Filtered(std::move(connection), state)
    {
        // The passing spans, adjacent ones joined.
        for (const SyntheticSpan& span : options().trace.spans()) {
            if (!state_.passes(span)) {
                continue;
            }
            if (!ranges_.empty() && ranges_.back().second == span.begin) {
                ranges_.back().second = span.end;
            } else {
                ranges_.emplace_back(span.begin, span.end);
            }
        }
    }

    kj::Promise<void> range(RangeContext call) override
    {
        const std::uint64_t context = call.getParams().getContextId();
        // The first range that ends after the context holds it if it begins at or before it.
        const auto found = std::upper_bound(ranges_.begin(), ranges_.end(), context,
                                            [](std::uint64_t c, const Range& range) { return c < range.second; });
        answer(call.getResults().initRange(),
               found != ranges_.end() && found->first <= context ? &*found : nullptr);
        return kj::READY_NOW;
    }

    kj::Promise<void> nextRange(NextRangeContext call) override
    {
        const std::uint64_t context = call.getParams().getContextId();
        const auto found = std::upper_bound(ranges_.begin(), ranges_.end(), context,
                                            [](std::uint64_t c, const Range& range) { return c < range.first; });
        answer(call.getResults().initRange(), found != ranges_.end() ? &*found : nullptr);
        return kj::READY_NOW;
    }

    kj::Promise<void> previousRange(PreviousRangeContext call) override
    {
        const std::uint64_t context = call.getParams().getContextId();
        // The first range that ends after the context; the one before it ends at or before it.
        const auto after = std::upper_bound(ranges_.begin(), ranges_.end(), context,
                                            [](std::uint64_t c, const Range& range) { return c < range.second; });
        answer(call.getResults().initRange(), after != ranges_.begin() ? &*(after - 1) : nullptr);
        return kj::READY_NOW;
    }

    kj::Promise<void> view(ViewContext call) override;

protected:
    void describe(RecordedCall& call, capnp::AnyPointer::Reader params) override
    {
        call.object = "query " + state_.text(options().trace);
        call.detail = range_detail(call.method, params);
    }

private:
    using Range = std::pair<std::uint64_t, std::uint64_t>;

    static void answer(gen::trace::MaybeContextRange::Builder into, const Range* range)
    {
        if (range == nullptr) {
            into.setNone();
            return;
        }
        auto some = into.initSome();
        some.setBegin(range->first);
        some.setEnd(range->second);
    }

    std::vector<Range> ranges_;  // ascending, disjoint, never adjacent
};

class ViewImpl final : public Filtered<wire::View> {
public:
    using Filtered::Filtered;

    kj::Promise<void> filterByProcess(FilterByProcessContext call) override
    {
        FilterState narrowed = state_;
        std::fill(narrowed.shown.begin(), narrowed.shown.end(), false);
        for (const auto entry : call.getParams().getProcesses().getEntries()) {
            if (entry.getId() >= narrowed.shown.size()) {
                throw std::runtime_error("Unknown process entry id " + std::to_string(entry.getId()));
            }
            narrowed.shown[entry.getId()] = entry.getPolicy() == wire::ProcessFilterPolicy::SHOWN;
        }
        call.getResults().setFilteredView(kj::heap<ViewImpl>(connection_ptr(), narrowed));
        return kj::READY_NOW;
    }

    kj::Promise<void> filterByRing(FilterByRingContext call) override
    {
        const auto ring = call.getParams().getRing();
        if (static_cast<unsigned>(ring) > static_cast<unsigned>(wire::RingFilterPolicy::R0_ONLY)) {
            throw std::runtime_error("Unknown ring filter policy " + std::to_string(static_cast<unsigned>(ring)));
        }
        FilterState narrowed = state_;
        narrowed.ring = ring;
        call.getResults().setFilteredView(kj::heap<ViewImpl>(connection_ptr(), narrowed));
        return kj::READY_NOW;
    }

    kj::Promise<void> query(QueryContext call) override
    {
        call.getResults().setQuery(kj::heap<QueryImpl>(connection_ptr(), state_));
        return kj::READY_NOW;
    }

protected:
    void describe(RecordedCall& call, capnp::AnyPointer::Reader params) override
    {
        call.object = "view " + state_.text(options().trace);
        if (call.method == "filterByProcess") {
            std::string detail;
            for (const auto entry : params.getAs<wire::View::FilterByProcessParams>().getProcesses().getEntries()) {
                const auto policy = static_cast<unsigned>(entry.getPolicy());
                detail += (detail.empty() ? "entries=" : ",") + std::to_string(entry.getId()) + ":" +
                          (policy == 0 ? "shown" : policy == 1 ? "hidden" : std::to_string(policy));
            }
            call.detail = detail.empty() ? "entries=-" : detail;
        } else if (call.method == "filterByRing") {
            call.detail =
                "ring=" + std::to_string(static_cast<unsigned>(params.getAs<wire::View::FilterByRingParams>().getRing()));
        }
    }
};

kj::Promise<void> QueryImpl::view(ViewContext call)
{
    call.getResults().setView(kj::heap<ViewImpl>(connection_ptr(), state_));
    return kj::READY_NOW;
}

class FiltersImpl final : public Served<wire::Filters> {
public:
    using Served::Served;

    kj::Promise<void> all(AllContext call) override
    {
        FilterState unfiltered;
        unfiltered.shown.assign(options().trace.processes.size(), true);
        call.getResults().setView(kj::heap<ViewImpl>(connection_ptr(), unfiltered));
        return kj::READY_NOW;
    }
};

}  // namespace

gen::filter::Filters::Client serve_filters(const ContextPtr& connection)
{
    return kj::heap<FiltersImpl>(connection);
}

}  // namespace kavel::testserver
