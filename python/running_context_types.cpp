// Python classes of the machine's state: the running context at a point (registers and the
// memory asked for), the states around a range, and symbolic deltas.
#include "python/pch.hpp"

#include "extracted/running_context.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::extracted {

// Each bp::class_ below is given no init specification, so Boost.Python also exposes a default
// constructor. The read_write properties let a script assign every field, so a running_context can
// be filled by hand before read_byte, is_paged or physical_address consult its memory_pages.
void register_running_context_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;

    // The lookups scan memory_pages in order: the first covering page wins. The address is the
    // only keyword (the instance keeps its printed name).
    bp::class_<running_context>("running_context", "Represents the context of the machine at a point in time.")
        .def(read_write("numeric_registers", &running_context::numeric_registers,
                        "Registers with a numeric value -> list(numeric_register)"))
        .def(read_write("float_registers", &running_context::float_registers,
                        "Registers with a float value -> list(float_register)"))
        .def(read_write("vector_registers", &running_context::vector_registers,
                        "Registers with a vector value -> list(vector_register)"))
        .def(read_write("register_ids", &running_context::register_ids, "All registers with their ids"))
        .def(read_write("register_categories", &running_context::register_categories, "Registers categories"))
        .def(read_write("memory_pages", &running_context::memory_pages, "Memories -> list(memory_page)"))
        .def("read_byte", &running_context::read_byte,
             every_position_named(&running_context::read_byte, bp::args("address")),
             "Read a byte from an address -> int\n"
             "\n"
             "@param address Logical address to read\n")
        .def("is_paged", &running_context::is_paged,
             every_position_named(&running_context::is_paged, bp::args("address")),
             "Is the page mapped in physical memory? -> bool\n"
             "\n"
             "@param address Logical address to check\n")
        .def("physical_address", &running_context::physical_address,
             every_position_named(&running_context::physical_address, bp::args("address")),
             "Returns the physical address of an address -> PhysicalAddress\n"
             "\n"
             "@param address Logical address to translate\n");

    // Pairs two whole running_context values, the state at the start of the range and the state at
    // its end. Each one is read and replaced through its own read_write property, so the two sides
    // can be set independently.
    bp::class_<running_context_range>("running_context_range",
                                      "Represents the context of the machine between two points in time.")
        .def(read_write("before", &running_context_range::before, "Initial state -> running_context"))
        .def(read_write("after", &running_context_range::after, "Final state -> running_context"));

    // Unlike the two classes above, it also defines repr_text(). It is the only class of this
    // function to do so. Both of its lists are read_write, like the fields of the other classes.
    bp::class_<symbolic_context>(
        "symbolic_context",
        "Represents an aggregated delta context of the symbolic memories and registers between two points.")
        .def(read_write("registers", &symbolic_context::registers, "Registers -> list(symbolic)"))
        .def(read_write("memories", &symbolic_context::memories, "Memories -> list(symbolic)"))
        .def(repr_text());
    // Registers the std::vector<symbolic_context> container type under the Python name
    // vector_of_symbolic_context, so a sequence of these deltas can cross into Python as one
    // object. No other registration in this function covers that container type.
    register_vector<std::vector<symbolic_context>>("vector_of_symbolic_context");
}

}  // namespace kavel::extracted
