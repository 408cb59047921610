// KavelServer: the bootstrap capability of every connection.
#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

// Bootstrap object of one connection. Most methods build a new service bound to this connection
// through connection_ptr(), and the object keeps no state of its own.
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

    // The results are empty: ping is answered simply by replying at all.
    kj::Promise<void> ping(PingContext) override { return kj::READY_NOW; }

    kj::Promise<void> bookmarks(BookmarksContext context) override
    {
        // With bookmarks turned off in the options the result is left unset, so the caller
        // receives no Bookmarks capability.
        if (options().bookmarks) {
            context.getResults().setResult(serve_bookmarks(connection_ptr()));
        }
        return kj::READY_NOW;
    }

    kj::Promise<void> debugger(DebuggerContext context) override
    {
        // Exactly one member of the result union is set: a vmi server gets the VMI debugger, and
        // any other kind gets the trace debugger.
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
        // The version comes from the synthetic trace for both kinds. Only non-vmi servers also
        // report the project and the trace path.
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

    // Every service is present; a test makes one absent with the `null` behaviour, as a
    // server without the feature answers.
    kj::Promise<void> trace(TraceContext context) override
    {
        context.getResults().setResult(serve_trace(connection_ptr()));
        return kj::READY_NOW;
    }

    // Like the services above and below, it is built anew on each call and tied to this
    // connection.
    kj::Promise<void> ossi(OssiContext context) override
    {
        context.getResults().setResult(serve_ossi(connection_ptr()));
        return kj::READY_NOW;
    }

    kj::Promise<void> searchInMemory(SearchInMemoryContext context) override
    {
        context.getResults().setResult(serve_search_view(connection_ptr()));
        return kj::READY_NOW;
    }

    kj::Promise<void> prototypes(PrototypesContext context) override
    {
        context.getResults().setResult(serve_prototypes(connection_ptr()));
        return kj::READY_NOW;
    }

    kj::Promise<void> filters(FiltersContext context) override
    {
        context.getResults().setResult(serve_filters(connection_ptr()));
        return kj::READY_NOW;
    }

    kj::Promise<void> stackEvents(StackEventsContext context) override
    {
        context.getResults().setResult(serve_stack_events(connection_ptr()));
        return kj::READY_NOW;
    }

    kj::Promise<void> memoryHistory(MemoryHistoryContext context) override
    {
        context.getResults().setResult(serve_memory_history(connection_ptr()));
        return kj::READY_NOW;
    }

    kj::Promise<void> memoryWatchers(MemoryWatchersContext context) override
    {
        context.getResults().setResult(serve_memory_watchers(connection_ptr()));
        return kj::READY_NOW;
    }
};

}  // namespace

// The returned client owns the heap object, which lives as long as any reference to the capability
// does.
gen::KavelServer::Client serve_kavel_server(const ContextPtr& connection)
{
    return kj::heap<KavelServerImpl>(connection);
}

}  // namespace kavel::testserver
