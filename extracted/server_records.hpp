// Records the server reports about itself and its analysis: messages of the analysis log,
// the summary of what it serves, the framebuffer of the recorded machine; and the events of
// a scenario, which scripts hold.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "extracted/address.hpp"
#include "extracted/execution.hpp"
#include "util/deserializer.hpp"
#include "util/serializer.hpp"

namespace kavel::engine::log {

// One byte on the wire; other values are kept as read and have no text.
enum class level_type : std::uint8_t {
    success = 0,
    general = 1,
    error = 2,
    warning = 3,
};

}  // namespace kavel::engine::log

namespace kavel::extracted {

// One message of the analysis log, or a limitation of the analysis.
struct log {
    std::string message;
    engine::log::level_type type = engine::log::level_type::success;
    // Where the message applies; an invalid point when nowhere in particular.
    execution_point location;
};

// Message, level and the three fields of the location.
bool operator==(const log& a, const log& b) noexcept;
bool operator!=(const log& a, const log& b) noexcept;
// log(message=m, type=error,location=[run@5:2]) -- no blank after the level's comma; the
// location is shown in brackets even when it is not valid.
std::ostream& operator<<(std::ostream& os, const log& entry);

// What the server serves.
struct server_summary {
    // Four bytes each on the wire; any value read is kept.
    enum class ServerMode : std::int32_t {
        Vmi = 0,
        Trace = 1,
    };
    enum class ServerArch : std::int32_t {
        Amd64 = 0,
        AArch32 = 1,
        AArch64 = 2,
    };

    std::string project;
    std::string trace_path;
    std::string version;
    std::uint8_t extra_flag = 0;  // carried as the server sent it
    ServerMode server_mode = ServerMode::Vmi;
    ServerArch server_arch = ServerArch::Amd64;
};

// server_summary(project=p, trace path=t, version=v, server mode=1, server arch=2)
std::ostream& operator<<(std::ostream& os, const server_summary& summary);

// Where and how the framebuffer of the recorded machine lies in memory.
struct framebuffer {
    std::uint32_t width = 0;   // pixels
    std::uint32_t height = 0;  // pixels
    std::uint8_t bpp = 0;      // bytes per pixel
    std::uint32_t line_size = 0;   // bytes; may exceed width * bpp
    std::uint32_t total_size = 0;  // bytes
    PhysicalAddress address;
};

// One event of a scenario. Never travels in the classic format.
struct scenario_item {
    execution_point validation_point;  // where the event was validated, when it was
    std::uint64_t index = 0;           // in the scenario
    std::uint64_t tsc = 0;
    std::string content;
};

// The indexes alone.
bool operator==(const scenario_item& a, const scenario_item& b) noexcept;
bool operator!=(const scenario_item& a, const scenario_item& b) noexcept;

}  // namespace kavel::extracted

namespace kavel::util {

// message, level (1 byte), location
template <class D>
void deserialize(D& from, extracted::log& entry)
{
    from.template register_type<extracted::log>();
    deserialize(from, entry.message);
    deserialize(from, entry.type);
    deserialize(from, entry.location);
}

// project, trace path, version, extra flag (1 byte), mode, arch (4 bytes each)
template <class D>
void deserialize(D& from, extracted::server_summary& summary)
{
    from.template register_type<extracted::server_summary>();
    deserialize(from, summary.project);
    deserialize(from, summary.trace_path);
    deserialize(from, summary.version);
    deserialize(from, summary.extra_flag);
    deserialize(from, summary.server_mode);
    deserialize(from, summary.server_arch);
}

// width, height (4 bytes each), bpp (1 byte), line size, total size (4 bytes each), address
template <class D>
void deserialize(D& from, extracted::framebuffer& frame)
{
    from.template register_type<extracted::framebuffer>();
    deserialize(from, frame.width);
    deserialize(from, frame.height);
    deserialize(from, frame.bpp);
    deserialize(from, frame.line_size);
    deserialize(from, frame.total_size);
    deserialize(from, frame.address);
}

}  // namespace kavel::util
