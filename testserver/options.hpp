// How a stand-in server is set up: where it listens, what kind of server it plays, and the
// named presets (scenarios) that the executable offers with --scenario.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testserver/control.hpp"
#include "testserver/trace_data.hpp"

namespace kavel::testserver {

enum class ServerKind {
    trace,  // a recorded trace: serverInfo answers `trace`, debugger a TraceDebugger
    vmi,    // a live virtual machine: serverInfo answers `vmi`, debugger a VmiDebugger
};

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port (TestServer::port tells which)
    ServerKind kind = ServerKind::trace;
    bool bookmarks = true;  // false: KavelServer.bookmarks answers a null capability
    SyntheticTrace trace = synthetic_trace();
    // Behaviours in force from the first connection on.
    std::vector<Fault> faults;
    // How much of the call log is kept (Control::set_call_log_limit changes it later).
    CallLogLimit call_log_limit;
};

struct Scenario {
    std::string_view name;
    std::string_view description;
    ServerKind kind;
    bool bookmarks;
};

// Every scenario, the default (`trace`) first.
const std::vector<Scenario>& scenarios();

// Options of the named scenario (host and port left at their defaults), or nothing.
std::optional<Options> scenario_options(std::string_view name);

}  // namespace kavel::testserver
