// The served interfaces, one factory each. Each interface lives in its own file:
//   bootstrap.cpp  KavelServer (the bootstrap capability; hands out every other service)
//   classic.cpp    NetworkService (the classic channel; its handlers in classic_answers.cpp)
//   sessions.cpp   Sessions
//   bookmarks.cpp  Bookmarks
//   debugger.cpp   TraceDebugger, VmiDebugger
// A new service gets its own file and factory here, and KavelServer's getter returns it.
#pragma once

#include "bookmark.capnp.h"
#include "classic_ns.capnp.h"
#include "debugger.capnp.h"
#include "kavel.capnp.h"
#include "session.capnp.h"

#include "testserver/served.hpp"

namespace kavel::testserver {

namespace gen = kavel::network::gen;

gen::KavelServer::Client serve_kavel_server(const ContextPtr& connection);
gen::NetworkService::Client serve_network_service(const ContextPtr& connection);
gen::Sessions::Client serve_sessions(const ContextPtr& connection);
gen::Bookmarks::Client serve_bookmarks(const ContextPtr& connection);
gen::TraceDebugger::Client serve_trace_debugger(const ContextPtr& connection);
gen::VmiDebugger::Client serve_vmi_debugger(const ContextPtr& connection);

}  // namespace kavel::testserver
