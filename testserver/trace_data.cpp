#include "testserver/trace_data.hpp"

namespace kavel::testserver {

SyntheticTrace synthetic_trace()
{
    SyntheticTrace trace;
    trace.version = "0.1-stand-in";
    trace.project = "synthetic";
    trace.trace_path = "/traces/synthetic";
    trace.transition_count = 100;
    trace.bookmarks = {
        {0, 3, "start of main"},
        {1, 42, "the answer"},
    };
    return trace;
}

}  // namespace kavel::testserver
