/*
 * Compares and prints the server's records. Log entries compare on message, level and location,
 * and scenario items compare on their index alone. Logs and summaries each print as one line of
 * named fields.
 */
#include "extracted/server_records.hpp"

namespace kavel::extracted {

namespace {

// The level's text with its comma; nothing for a level the server sent outside the list.
const char* level_text(engine::log::level_type level) noexcept
{
    // Each listed level carries its own comma, so the caller writes no separator between the level
    // and "location=".
    switch (level) {
    case engine::log::level_type::success:
        return "success,";
    case engine::log::level_type::general:
        return "general,";
    case engine::log::level_type::error:
        return "error,";
    case engine::log::level_type::warning:
        return "warning,";
    }
    // A level outside the four enumerators prints as nothing, giving "type=location=[...]".
    return "";
}

}  // namespace

bool operator==(const log& a, const log& b) noexcept
{
    return a.message == b.message && a.type == b.type && a.location == b.location;
}

bool operator!=(const log& a, const log& b) noexcept { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const log& entry)
{
    os << "log(" << "message=" << entry.message << ", " << "type=" << level_text(entry.type) << "location=" << '['
       << entry.location.run_name << '@' << entry.location.sequence_identifier;
    // A negative instruction index is left out, so a point in run@5 prints as [run@5] with index
    // -1 and as [run@5:2] with index 2.
    if (entry.location.instruction_index >= 0) {
        os << ':' << entry.location.instruction_index;
    }
    return os << "])";
}

std::ostream& operator<<(std::ostream& os, const server_summary& summary)
{
    // The enums are cast to their 32-bit base so their numbers print: Trace on AArch64 shows
    // server mode=1, server arch=2.
    return os << "server_summary(" << "project=" << summary.project << ", " << "trace path=" << summary.trace_path
              << ", " << "version=" << summary.version << ", " << "server mode="
              << static_cast<std::int32_t>(summary.server_mode) << ", " << "server arch="
              << static_cast<std::int32_t>(summary.server_arch) << ')';
}

// Items sharing an index compare equal even when content, timestamp or validation point differ.
bool operator==(const scenario_item& a, const scenario_item& b) noexcept { return a.index == b.index; }
bool operator!=(const scenario_item& a, const scenario_item& b) noexcept { return !(a == b); }

}  // namespace kavel::extracted
