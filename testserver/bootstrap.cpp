// KavelServer: the bootstrap capability of every connection.
#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

class KavelServerImpl final : public Served<gen::KavelServer> {
public:
    using Served::Served;

    kj::Promise<void> networkService(NetworkServiceContext context) override
    {
        context.getResults().setResult(serve_network_service(connection_ptr()));
        return kj::READY_NOW;
    }

    kj::Promise<void> sessions(SessionsContext context) override
    {
        context.getResults().setResult(serve_sessions(connection_ptr()));
        return kj::READY_NOW;
    }

    kj::Promise<void> ping(PingContext) override { return kj::READY_NOW; }

    kj::Promise<void> bookmarks(BookmarksContext context) override
    {
        if (options().bookmarks) {
            context.getResults().setResult(serve_bookmarks(connection_ptr()));
        }
        return kj::READY_NOW;
    }

    kj::Promise<void> debugger(DebuggerContext context) override
    {
        auto debugger = context.getResults().initResult();
        if (options().kind == ServerKind::vmi) {
            debugger.setVmi(serve_vmi_debugger(connection_ptr()));
        } else {
            debugger.setTrace(serve_trace_debugger(connection_ptr()));
        }
        return kj::READY_NOW;
    }

    kj::Promise<void> serverInfo(ServerInfoContext context) override
    {
        const SyntheticTrace& trace = options().trace;
        auto info = context.getResults().initResult();
        if (options().kind == ServerKind::vmi) {
            info.initVmi().setVersion(trace.version);
        } else {
            auto described = info.initTrace();
            described.setVersion(trace.version);
            described.setProject(trace.project);
            described.setTracePath(trace.trace_path);
        }
        return kj::READY_NOW;
    }

    // Services not served yet answer a null capability, as a server without the feature does.
    kj::Promise<void> trace(TraceContext) override { return kj::READY_NOW; }
    kj::Promise<void> ossi(OssiContext) override { return kj::READY_NOW; }
    kj::Promise<void> searchInMemory(SearchInMemoryContext) override { return kj::READY_NOW; }
    kj::Promise<void> prototypes(PrototypesContext) override { return kj::READY_NOW; }
    kj::Promise<void> filters(FiltersContext) override { return kj::READY_NOW; }
    kj::Promise<void> stackEvents(StackEventsContext) override { return kj::READY_NOW; }
    kj::Promise<void> memoryHistory(MemoryHistoryContext) override { return kj::READY_NOW; }
    kj::Promise<void> memoryWatchers(MemoryWatchersContext) override { return kj::READY_NOW; }
};

}  // namespace

gen::KavelServer::Client serve_kavel_server(const ContextPtr& connection)
{
    return kj::heap<KavelServerImpl>(connection);
}

}  // namespace kavel::testserver
