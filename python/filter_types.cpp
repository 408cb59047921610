// Python classes of the filters: the ring policy a filter applies, the context range a filter
// query returns, and the list of ranges.
#include "python/pch.hpp"

#include "capnp/client/src/filter.hpp"
#include "python/enums.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::network::filter {

void register_filter_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;

    checked_enum<RingFilterPolicy>("RingFilterPolicy", "Ring policy to filter")
        .value("AllRings", RingFilterPolicy::AllRings)
        .value("R3Only", RingFilterPolicy::R3Only)
        .value("R0Only", RingFilterPolicy::R0Only);

    // Read-only, without text form or operators.
    bp::class_<FilterRange>("FilterRange", "A filter range")
        .def(read_only("begin", &FilterRange::begin))
        .def(read_only("end", &FilterRange::end));
    // `in` compares both bounds.
    register_vector<std::vector<FilterRange>>("vector_of_FilterRange");
}

}  // namespace kavel::network::filter
