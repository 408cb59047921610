// Containers and small records that several groups of methods share: the maps, the byte
// vector and ranges (their own units), the paging records of memory history, the log, the list
// of 64-bit numbers and the transition range; then the strings records (their own unit).
#include "python/pch.hpp"

#include "extracted/memory.hpp"
#include "extracted/server_records.hpp"
#include "python/common_types.hpp"
#include "python/enums.hpp"
#include "python/integers.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::extracted {

// Runs the maps, then the ranges, then this unit's paging, log and transition records, and ends
// with the strings types.
void register_common_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;
    using level_type = engine::log::level_type;

    register_common_maps();
    register_common_ranges();

    // A key returned in MemoryHistoryResult.resume_key is fed back through
    // MemoryHistoryQuery.starting_point, chaining partial memory-history calls. All three fields
    // are writable, and has_row_id tells whether row_id holds a value.
    bp::class_<MemoryHistoryResumeKey>("MemoryHistoryResumeKey", "Key to continue a memory history query.")
        .def(read_write("has_row_id", &MemoryHistoryResumeKey::has_row_id, "Whether or not this key is defined."))
        .def(read_write("transition_id", &MemoryHistoryResumeKey::transition_id,
                        "ID of the first transition to search for (included). -> int"))
        .def(read_write("row_id", &MemoryHistoryResumeKey::row_id,
                        "Native DB ID from where to resume (obtained through a previous call to "
                        "memory_get_history_between_partial -> int"));

    // Both enumerators keep their C++ names in Python.
    checked_enum<QueryDirection>("QueryDirection", "Direction of the query.")
        .value("Ascending", QueryDirection::Ascending)
        .value("Descending", QueryDirection::Descending);

    // The Python property starting_point is bound to the C++ field starting_key, so the two names
    // differ. take bounds how many accesses one partial call returns.
    bp::class_<MemoryHistoryQuery>("MemoryHistoryQuery",
                                   "A query expressing which range of accesses should be taken in memory history.")
        .def(read_write("take", &MemoryHistoryQuery::take, "Number of elements to take. -> int"))
        .def(read_write("direction", &MemoryHistoryQuery::direction,
                        "Whether to go in the ascending or descending direction. -> QueryDirection"))
        .def(read_write("starting_point", &MemoryHistoryQuery::starting_key,
                        "Starting point of the query. The query results should start right after that "
                        "point.-> MemoryHistoryResumeKey"));

    // Pairs one batch of accesses with the key that continues after them.
    bp::class_<MemoryHistoryResult>("MemoryHistoryResult",
                                    "A partial result of memory history, obtained by a call to "
                                    "memory_get_history_between_partial")
        .def(read_write("results", &MemoryHistoryResult::results, "The results of the query -> list(MemoryAccess)"))
        .def(read_write("resume_key", &MemoryHistoryResult::resume_key,
                        "The key to resume the query -> MemoryHistoryResumeKey"));

    using PhysicalAddressRange = Range<PhysicalAddress>;
    // Range<PhysicalAddress> gets a class of its own, separate from UInt64Range. Its end is
    // past-the-end: the range from 0x1000 to 0x2000 holds 0x1000 through 0x1fff.
    bp::class_<PhysicalAddressRange>("PhysicalAddressRange", "A range of physical addresses.")
        .def(read_write("begin", &PhysicalAddressRange::begin, "First address in the range. -> PhysicalAddress"))
        .def(read_write("end", &PhysicalAddressRange::end,
                        "First address past-the-end of the range. -> PhysicalAddress."));

    // engine::log's level type is registered before log, whose type field holds one of these four
    // values.
    checked_enum<level_type>("level_type", "Level type of log message.")
        .value("success", level_type::success)
        .value("general", level_type::general)
        .value("error", level_type::error)
        .value("warning", level_type::warning);

    // All three fields are writable. location holds an execution point when the message has one.
    bp::class_<log>("log", "Represents a Kavel log or limitation.")
        .def(read_write("message", &log::message, "Message -> string"))
        .def(read_write("type", &log::type, "Type -> level_type"))
        .def(read_write("location", &log::location, "Location if available -> execution_point"))
        .def(repr_text());
    register_vector<std::vector<log>>("vector_of_log");

    // The list of 64-bit numbers is exposed under the name vector_of_sequence_node_id.
    register_vector<UInt64Vector>("vector_of_sequence_node_id");

    // Both constructor arguments are required, unlike logical_address_range, whose arguments all
    // default. begin and end stay writable afterwards.
    bp::class_<TransitionRange>("TransitionRange", "A range of transition.")
        .def(constructor<std::uint64_t, std::uint64_t>((bp::arg("begin"), bp::arg("end")),
                                                       "Create a transition range.\n"
                                                       "\n"
                                                       "@param begin The begin transition of the range\n"
                                                       "@param end The end transition of the range"))
        .def(read_write("begin", &TransitionRange::begin, "The begin transition of the range -> int"))
        .def(read_write("end", &TransitionRange::end, "The end transition of the range -> int"));

    // The strings types, in their own unit, are registered last of all.
    register_strings_types();
}

}  // namespace kavel::extracted
