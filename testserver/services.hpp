// The served interfaces, one factory each. Each interface lives in its own file:
//   bootstrap.cpp  KavelServer (the bootstrap capability; hands out every other service)
//   classic.cpp    NetworkService (the classic channel; its handlers in classic_answers.cpp)
//   sessions.cpp   Sessions
//   bookmarks.cpp  Bookmarks
//   debugger.cpp   TraceDebugger, VmiDebugger
//   trace.cpp      Trace, Transition, Context (trace/types.capnp)
//   ossi.cpp       Ossi, OssiContext (made by Context.ossi)
//   prototypes.cpp Proto
//   stack_events.cpp  StackEvents, CallTree, EventsIterator
//   filter.cpp     Filters, View
//   memory_history.cpp  MemoryHistoryView
//   search_in_memory.cpp  SearchView
//   memory_watcher.cpp  MemoryWatchers
// A new service gets its own file and factory here, and KavelServer's getter returns it.
#pragma once

#include "bookmark.capnp.h"
#include "classic_ns.capnp.h"
#include "debugger.capnp.h"
#include "filter.capnp.h"
#include "kavel.capnp.h"
#include "memory_history.capnp.h"
#include "memory_watcher.capnp.h"
#include "ossi.capnp.h"
#include "prototypes.capnp.h"
#include "search_in_memory.capnp.h"
#include "session.capnp.h"
#include "stack_events.capnp.h"
#include "stack_events/calltree.capnp.h"
#include "trace.capnp.h"
#include "trace/types.capnp.h"

#include "testserver/served.hpp"

namespace kavel::testserver {

namespace gen = kavel::network::gen;

gen::KavelServer::Client serve_kavel_server(const ContextPtr& connection);
gen::NetworkService::Client serve_network_service(const ContextPtr& connection);
gen::Sessions::Client serve_sessions(const ContextPtr& connection);
gen::Bookmarks::Client serve_bookmarks(const ContextPtr& connection);
gen::TraceDebugger::Client serve_trace_debugger(const ContextPtr& connection);
gen::VmiDebugger::Client serve_vmi_debugger(const ContextPtr& connection);
gen::Trace::Client serve_trace(const ContextPtr& connection);
gen::Ossi::Client serve_ossi(const ContextPtr& connection);
// The OS view at context `context` of the synthetic trace.
gen::OssiContext::Client serve_ossi_context(const ContextPtr& connection, std::uint64_t context);
gen::Proto::Client serve_prototypes(const ContextPtr& connection);
gen::StackEvents::Client serve_stack_events(const ContextPtr& connection);
gen::filter::Filters::Client serve_filters(const ContextPtr& connection);
gen::memhist::MemoryHistoryView::Client serve_memory_history(const ContextPtr& connection);
gen::search_in_memory::SearchView::Client serve_search_view(const ContextPtr& connection);
gen::watcher::MemoryWatchers::Client serve_memory_watchers(const ContextPtr& connection);

}  // namespace kavel::testserver
