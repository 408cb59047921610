// The events that the callables of a search in memory receive, one object per event.
#include "python/pch.hpp"

#include "capnp/client/src/search_in_memory.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::network::search_in_memory {

// Defines one Python class per event kind of a search in memory. Every kind carries match_id,
// transition_id and virtual_address. New and FirstAccess add start_address, Access adds
// access_offset and access_size, and Del adds nothing.
void register_event_types()
{
    namespace bp = boost::python;
    using kavel::python::read_only;

    // Results only: every property is read-only. virtual_address is an OptionalVirtualAddress
    // that refers into the event.
    bp::class_<event::New>("NewEvent", "Event that occurs when a new match is written")
        .def(read_only("match_id", &event::New::match_id))
        .def(read_only("transition_id", &event::New::transition_id))
        .def(read_only("start_address", &event::New::start_address))
        .def(read_only("virtual_address", &event::New::virtual_address));
    // Exposes the same four properties as NewEvent, in the same order. Only the event kind, and so
    // the callable that receives it, differs.
    bp::class_<event::FirstAccess>("FirstAccessEvent", "Event that occurs when a new match is read")
        .def(read_only("match_id", &event::FirstAccess::match_id))
        .def(read_only("transition_id", &event::FirstAccess::transition_id))
        .def(read_only("start_address", &event::FirstAccess::start_address))
        .def(read_only("virtual_address", &event::FirstAccess::virtual_address));
    // Has no start_address. The access is described by access_offset and access_size instead.
    bp::class_<event::Access>("AccessEvent", "Event that occurs when an existing match is accessed")
        .def(read_only("match_id", &event::Access::match_id))
        .def(read_only("transition_id", &event::Access::transition_id))
        .def(read_only("access_offset", &event::Access::access_offset))
        .def(read_only("access_size", &event::Access::access_size))
        .def(read_only("virtual_address", &event::Access::virtual_address));
    // Carries only the match, the transition and the virtual address; no property describes the
    // overwritten bytes.
    bp::class_<event::Del>("DelEvent", "Event that occurs when an existing match is overwritten")
        .def(read_only("match_id", &event::Del::match_id))
        .def(read_only("transition_id", &event::Del::transition_id))
        .def(read_only("virtual_address", &event::Del::virtual_address));
}

}  // namespace kavel::network::search_in_memory
