/*
 * Holds the fixed list of named server presets and turns a preset name into Options. The preset
 * supplies only the server kind and the bookmarks flag; every other field keeps its default.
 */
#include "testserver/options.hpp"

namespace kavel::testserver {

const std::vector<Scenario>& scenarios()
{
    // A function-local static is built once, on the first call, so the returned reference stays
    // valid for the whole run.
    static const std::vector<Scenario> all = {
        {"trace", "a trace server with bookmarks (the default)", ServerKind::trace, true},
        {"vmi", "a VMI server with bookmarks", ServerKind::vmi, true},
        {"no-bookmarks", "a trace server without bookmarks", ServerKind::trace, false},
        {"vmi-no-bookmarks", "a VMI server without bookmarks", ServerKind::vmi, false},
    };
    return all;
}

std::optional<Options> scenario_options(std::string_view name)
{
    for (const Scenario& scenario : scenarios()) {
        // Names are compared exactly, with case; a name matching no preset gives nullopt.
        if (scenario.name == name) {
            Options options;
            options.kind = scenario.kind;
            options.bookmarks = scenario.bookmarks;
            return options;
        }
    }
    return std::nullopt;
}

}  // namespace kavel::testserver
