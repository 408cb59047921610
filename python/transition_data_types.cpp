// The data of one transition as the trace service reports it: the processor mode and what ran.
#include "python/pch.hpp"

#include "capnp/client/src/trace.hpp"
#include "python/enums.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::network::trace {

void register_transition_data_types()
{
    namespace bp = boost::python;
    using kavel::python::checked_enum;
    using kavel::python::read_only;
    using Mode = TransitionData::Mode;

    checked_enum<Mode>("Mode", "Mode of a transition")
        .value("x86_64", Mode::x86_64)
        .value("x86_32", Mode::x86_32)
        .value("x86_16", Mode::x86_16)
        .value("AArch64_A64", Mode::AArch64_A64)
        .value("AArch64_A32", Mode::AArch64_A32)
        .value("AArch64_T32", Mode::AArch64_T32)
        .value("AArch32_A32", Mode::AArch32_A32)
        .value("AArch32_T32", Mode::AArch32_T32);

    // Read-only: a script reads what the server reported. pc and data refer into the record.
    bp::class_<TransitionData>("TransitionData", "Data of a transition in the trace")
        .def(read_only("pc", &TransitionData::pc))
        .def(read_only("is_instruction", &TransitionData::is_instruction))
        .def(read_only("mode", &TransitionData::mode))
        .def(read_only("data", &TransitionData::data))
        .def(read_only("instruction_description", &TransitionData::instruction_description))
        .def(read_only("exception_description", &TransitionData::exception_description));
}

}  // namespace kavel::network::trace
