// Python classes of taint analyses: what a script asks the server to taint (register slices,
// memory ranges, the builder) and the taint maps of the states it reads back. The changes, the
// query, the progress and the warnings are in their own units (taint_types.hpp).
//
// No class here compares in Python: `in` on the vector classes uses the records' own equality.
#include "python/pch.hpp"

#include "extracted/taint.hpp"
#include "python/enums.hpp"
#include "python/integers.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"
#include "python/taint_types.hpp"

namespace kavel::extracted {

void register_taint_data_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;
    using MemoryRange = Range<unsigned long long>;

    bp::class_<RegisterSlice>("RegisterSlice", "Range of bytes of register")
        .def(read_write("register", &RegisterSlice::reg, "Register of the slice"))
        .def(read_write("slice", &RegisterSlice::slice, "Slice range"));
    register_vector<std::vector<RegisterSlice>>("vector_of_RegisterSlice");

    bp::class_<TaintedData>("TaintedData", "Registers and Memories tainted by the taint")
        .def(read_write("tainted_registers", &TaintedData::tainted_registers, "Vector of register slice"))
        .def(read_write("tainted_memories", &TaintedData::tainted_memories, "Vector of physical memory range"));

    checked_enum<PropagationDirection>("PropagationDirection", "Direction of the taint")
        .value("error", PropagationDirection::error)
        .value("forward", PropagationDirection::forward)
        .value("backward", PropagationDirection::backward);
    checked_enum<ResultGranularity>("ResultGranularity", "Granularity of the taint")
        .value("block", ResultGranularity::block)
        .value("range", ResultGranularity::range)
        .value("instruction", ResultGranularity::instruction);

    bp::class_<TaintBuilder>("TaintBuilder", "Data needed to create a taint")
        .def(read_write("tainted_range", &TaintBuilder::tainted_range, "Transition range of the taint"))
        .def(read_write("propagation_direction", &TaintBuilder::propagation_direction, "taint direction"))
        .def(read_write("tainted_data", &TaintBuilder::tainted_data, "Register and memories to taint"))
        .def(read_write("result_granularity", &TaintBuilder::result_granularity,
                        "make taint per instruction, block or range"));
    register_map<std::map<std::string, TaintedData>>("map_MarkerName_to_TaintedData");

    bp::class_<TaintMap>("TaintMap", "Map tainted data to markers")
        .def(read_write("tainted_registers", &TaintMap::tainted_registers, "Tainted register slices"))
        .def(read_write("tainted_memories", &TaintMap::tainted_memories, "Tainted memory ranges"));
    register_map<std::map<RegisterSlice, UInt64Vector>>("map_RegisterSlice_to_MarkerSet");
    register_map<std::map<MemoryRange, UInt64Vector>>("map_PhysicalMemoryRange_to_MarkerSet");

    bp::class_<TaintState>("TaintState", "The TaintMap at a specified state cursor")
        .def(read_write("state_id", &TaintState::state_id, "State cursor id of the state"))
        .def(read_write("taint_map", &TaintState::taint_map, "The taint map of the state"));
    register_vector<std::vector<TaintState>>("vector_of_TaintState");
}

void register_taint_types()
{
    register_taint_data_types();
    register_taint_change_types();
    register_taint_warning_types();
}

}  // namespace kavel::extracted
