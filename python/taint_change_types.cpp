// Python classes of taint results read back from the server (the changes and the progress, all
// read-only) and of the query that selects them.
#include "python/pch.hpp"

#include "extracted/taint.hpp"
#include "python/enums.hpp"
#include "python/integers.hpp"
#include "python/optional.hpp"
#include "python/records.hpp"
#include "python/taint_types.hpp"

namespace kavel::extracted {

// Registers the taint diff and change records, the query enums, two optional wrappers and
// TaintQuery, and the progress record with its status enum.
void register_taint_change_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;
    using MemoryRange = Range<unsigned long long>;
    using Value = TaintDiff::Value;

    // Value is nested in TaintDiff, so it gets the flat Python name TaintDiffValue. Both marker
    // sets are read-only.
    bp::class_<Value>("TaintDiffValue", "A set of gained and lost markers for tainted data")
        .def(read_only("gained_markers", &Value::gained_markers, "Marker gained by the tainted date"))
        .def(read_only("lost_markers", &Value::lost_markers, "Marker lost by the tainted data"));

    // Separates changes into those on registers and those on memory. Neither can be set from
    // Python.
    bp::class_<TaintDiff>("TaintDiff", "Difference between two TaintMaps")
        .def(read_only("tainted_register_changes", &TaintDiff::tainted_register_changes, "changed registers"))
        .def(read_only("tainted_memory_changes", &TaintDiff::tainted_memory_changes, "changed memories"));
    // Map type keyed by register slice, each entry holding the gained and lost markers.
    register_map<std::map<RegisterSlice, Value>>("map_RegisterSlice_to_TaintDiffValue");
    // MemoryRange is Range<unsigned long long>. The Python name presents it as a physical memory
    // range.
    register_map<std::map<MemoryRange, Value>>("map_PhysicalMemoryRange_to_TaintDiffValue");

    bp::class_<TaintChange>("TaintChange", "Taint diff at a specified transition cursor")
        .def(read_only("transition_id", &TaintChange::transition_id, "Transition cursor id of the chaneg"))
        .def(read_only("taint_diff", &TaintChange::taint_diff, "Taint diff"));
    // This is the list type that taint_query_taint_changes returns to Python.
    register_vector<std::vector<TaintChange>>("vector_of_TaintChange");

    using Type = TaintQuery::Type;
    // Four kinds of query: state, change, warning and slice. The value is set in TaintQuery::type.
    checked_enum<Type>("TaintQueryType", "Type of the query")
        .value("state", Type::state)
        .value("change", Type::change)
        .value("warning", Type::warning)
        .value("slice", Type::slice);
    // Set in TaintQuery::order. Four orderings are offered, two tied to taint order and two to
    // direction.
    checked_enum<TaintResultOrder>("TaintResultOrder", "Order of taint results")
        .value("taint_order", TaintResultOrder::taint_order)
        .value("reverse_taint_order", TaintResultOrder::reverse_taint_order)
        .value("forward", TaintResultOrder::forward)
        .value("backward", TaintResultOrder::backward);

    // Optional set of marker IDs, carried as a UInt64Vector.
    register_optional<UInt64Vector>("OptionalMarkerSet");
    // Optional TaintedData, registered beside the marker set for the query filters.
    register_optional<TaintedData>("OptionalTaintedData");

    // Unlike the result classes, every field here is read_write, because a script fills the query
    // in. The attribute keeps the member's spelling, tainted_date.
    bp::class_<TaintQuery>("TaintQuery", "Define a set of constraints to query the taint result")
        .def(read_write("type", &TaintQuery::type, "Type of query state or change"))
        .def(read_write("range", &TaintQuery::range, "Range of state/transition of the query"))
        .def(read_write("resume_at", &TaintQuery::resume_at, "Resume result at state/transition of the query"))
        .def(read_write("take_n", &TaintQuery::take_n, "Take only n result from taint results"))
        .def(read_write("markers", &TaintQuery::markers, "Get results only for the requested marker"))
        .def(read_write("tainted_date", &TaintQuery::tainted_date, "Get results only for the requested tainted data"))
        .def(read_write("order", &TaintQuery::order, "Get results ordered according to order"));

    using Status = TaintProgress::Status;
    // Status of TaintProgress. not_started is listed last, after running, canceled and finished.
    checked_enum<Status>("TaintProgressStatus", "Prograss state of the taint")
        .value("running", Status::running)
        .value("canceled", Status::canceled)
        .value("finished", Status::finished)
        .value("not_started", Status::not_started);

    // Returned by taint_query_taint_progress. last_known_state tells a script how far the analysis
    // has reached.
    bp::class_<TaintProgress>("TaintProgress", "The progress state of the taint")
        .def(read_only("status", &TaintProgress::status, "Status of the taint"))
        .def(read_only("last_known_state", &TaintProgress::last_known_state, "Last known state handled by the taint"));
}

}  // namespace kavel::extracted
