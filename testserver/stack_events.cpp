// The stack-event service and its call tree. Only `calltree` answers so far; the other
// methods fail as not implemented.
#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

class CallTreeImpl final : public Served<gen::stack_events::CallTree> {
public:
    using Served::Served;
};

class StackEventsImpl final : public Served<gen::StackEvents> {
public:
    using Served::Served;

    kj::Promise<void> calltree(CalltreeContext call) override
    {
        call.getResults().setCalltree(kj::heap<CallTreeImpl>(connection_ptr()));
        return kj::READY_NOW;
    }
};

}  // namespace

gen::StackEvents::Client serve_stack_events(const ContextPtr& connection)
{
    return kj::heap<StackEventsImpl>(connection);
}

}  // namespace kavel::testserver
