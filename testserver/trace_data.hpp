// The synthetic trace that the stand-in server serves. Small, fixed and deterministic, so that
// tests can state exact expected values. Grow it here when a served interface needs more data,
// and keep every value derivable by a reader of this file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavel::testserver {

struct SyntheticBookmark {
    std::uint64_t id;
    std::uint64_t transition;
    std::string description;
};

struct SyntheticTrace {
    // What serverInfo tells about the server.
    std::string version;
    std::string project;
    std::string trace_path;

    std::uint64_t transition_count;
    std::vector<SyntheticBookmark> bookmarks;
};

// The trace every scenario starts from.
SyntheticTrace synthetic_trace();

}  // namespace kavel::testserver
