// The filter service and its views. `Filters.all` answers the unfiltered view, whose
// processPolicies lists every process of the synthetic trace, shown; the views' other methods
// fail as not implemented.
//
// Conventions (a real server may differ; tests rely on these): the entry of process i of
// SyntheticTrace::processes has the id i.
#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

class ViewImpl final : public Served<gen::filter::View> {
public:
    using Served::Served;

    kj::Promise<void> processPolicies(ProcessPoliciesContext call) override
    {
        const auto& processes = options().trace.processes;
        auto entries = call.getResults().initProcessPolicies().initEntries(static_cast<unsigned int>(processes.size()));
        for (unsigned int i = 0; i < processes.size(); ++i) {
            auto entry = entries[i];
            entry.setId(i);
            auto process = entry.initProcess();
            process.setName(processes[i].name);
            process.setPid(processes[i].pid);
            process.setPpid(processes[i].ppid);
            process.setAsid(processes[i].asid);
            entry.setPolicy(gen::filter::ProcessFilterPolicy::SHOWN);
        }
        return kj::READY_NOW;
    }
};

class FiltersImpl final : public Served<gen::filter::Filters> {
public:
    using Served::Served;

    kj::Promise<void> all(AllContext call) override
    {
        call.getResults().setView(kj::heap<ViewImpl>(connection_ptr()));
        return kj::READY_NOW;
    }
};

}  // namespace

gen::filter::Filters::Client serve_filters(const ContextPtr& connection)
{
    return kj::heap<FiltersImpl>(connection);
}

}  // namespace kavel::testserver
