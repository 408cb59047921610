// The debuggers that KavelServer.debugger hands out, one per server kind. Served, but no
// method answers yet (each fails as not implemented).
#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

class TraceDebuggerImpl final : public Served<gen::TraceDebugger> {
public:
    using Served::Served;
};

class VmiDebuggerImpl final : public Served<gen::VmiDebugger> {
public:
    using Served::Served;
};

}  // namespace

gen::TraceDebugger::Client serve_trace_debugger(const ContextPtr& connection)
{
    return kj::heap<TraceDebuggerImpl>(connection);
}

gen::VmiDebugger::Client serve_vmi_debugger(const ContextPtr& connection)
{
    return kj::heap<VmiDebuggerImpl>(connection);
}

}  // namespace kavel::testserver
