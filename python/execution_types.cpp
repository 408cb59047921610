// Python classes of points and ranges of the trace: execution_point, execution_range, and a
// vector class of each.
#include "python/pch.hpp"

#include "extracted/execution.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::extracted {

namespace {

// Plain functions: Boost.Python cannot take the noexcept members themselves.
bool point_valid(const execution_point& point) { return point.valid(); }
// Bound below as execution_range.valid, which shares valid_doc with execution_point.valid.
bool range_valid(const execution_range& range) { return range.valid(); }
// The point comes back by value, so Python receives a new execution_point object of the class
// registered below, apart from the range it came from.
execution_point range_begin(const execution_range& range) { return range.begin(); }
execution_point range_end(const execution_range& range) { return range.end(); }

// The same text documents both valid methods, so execution_range.valid also shows a text that
// speaks of execution points.
const char* const valid_doc =
    "Returns true if the execution point is valid.\n"
    "\n"
    "The execution point is only tested for its validity against the sequence identifier. More precisely, this "
    "function returns true if the sequence identifier is not the root sequence identifier.\n";

}  // namespace

// The results of execution_range.begin and end reach Python through the execution_point class
// registered here. Each class also gets a vector class under its own Python name.
void register_execution_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;

    // Boost.Python tries overloads in reverse order of registration. A call whose first argument
    // is an integer therefore matches the main-run constructor, where instruction_index defaults
    // to 0. A string first argument falls through to the constructor that takes run_name, which
    // has no defaults.
    bp::class_<execution_point>("execution_point", "Execution point inside a trace.")
        .def(constructor<std::string, std::uint64_t, std::int32_t>(
            (bp::arg("run_name"), bp::arg("sequence_identifier"), bp::arg("instruction_index")),
            "Create an execution point of the specified run point.\n"
            "\n"
            "@param run_name The name of the referenced run\n"
            "@param sequence_identifier Index of the sequence inside the run\n"
            "@param instruction_index 0-based index of the instruction inside the sequence"))
        .def(constructor<std::uint64_t, std::int32_t>(
            (bp::arg("sequence_identifier"), bp::arg("instruction_index") = 0),
            "Create an execution point of the point for the main run.\n"
            "\n"
            "@param sequence_identifier Index of the sequence inside the main run\n"
            "@param instruction_index 0-based index of the instruction inside the sequence"))
        .def(read_write("run_name", &execution_point::run_name, "Name of the run -> integer"))
        .def(read_write("sequence_identifier", &execution_point::sequence_identifier,
                        "Sequence identifier -> integer"))
        .def(read_write("instruction_index", &execution_point::instruction_index, "Instruction index -> integer"))
        .def(equality())
        .def(ordering())
        .def("valid", &point_valid, valid_doc)
        .def(repr_text());
    // Registers the Python class for lists of points, for example those that bound methods take or
    // return as std::vector<execution_point>.
    register_vector<std::vector<execution_point>>("vector_of_execution_point");

    // Unlike execution_point, the keyword lists here name self, and the class gets equality only,
    // without ordering. The last constructor is tried first, so execution_range(5) and
    // execution_range(5, 3) are sequence ranges starting at sequence 5, with range 1 and 3.
    // execution_range(5, 3, 10) has too many arguments for that overload and falls to the
    // three-integer one, an instruction range of 3 from instruction 10. execution_range("r", 5)
    // takes range 1 and instruction_index -1, which means the whole sequence.
    bp::class_<execution_range>("execution_range", "An range of sequences or instructions inside an execution.")
        .def(constructor<std::string, std::uint64_t, std::uint64_t, std::int32_t>(
            (bp::arg("self"), bp::arg("run_name"), bp::arg("sequence_identifier"), bp::arg("range") = 1,
             bp::arg("instruction_index") = -1),
            "Create an execution range from the specified arguments.\n"
            "\n"
            "@param run_name The name of the referenced run\n"
            "@param range Number of sequences or instructions in the range\n"
            "@param sequence_identifier Index of the sequence inside the run\n"
            "@param instruction_index 0-based index of the instruction inside the sequence\n"))
        .def(constructor<std::uint64_t, std::uint64_t, std::int32_t>(
            (bp::arg("self"), bp::arg("sequence_identifier"), bp::arg("range"), bp::arg("instruction_index")),
            "Create an instruction-based execution range from the specified arguments (begins at the specified "
            "sequence/instruction and end after 'range' instructions).\n"
            "\n"
            "@param range Number of sequences or instructions in the range\n"
            "@param sequence_identifier Index of the sequence inside the main run\n"
            "@param instruction_index 0-based index of the instruction inside the sequence\n"))
        .def(constructor<std::uint64_t, std::uint64_t>(
            (bp::arg("self"), bp::arg("sequence_identifier"), bp::arg("range") = 1),
            "Create a sequence-based execution range from the specified arguments (begins at the first instruction "
            "of the specified sequence and end at the beginning of 'sequence_identifier' + 'range'.\n"
            "\n"
            "@param sequence_identifier Index of the sequence inside the main run\n"
            "@param range Number of sequences in the range\n"))
        .def(read_write("run_name", &execution_range::run_name, "Name of the run -> string"))
        .def(read_write("sequence_identifier", &execution_range::sequence_identifier, "Sequence identifier -> int"))
        .def(read_write("instruction_index", &execution_range::instruction_index,
                        "Instruction index in the sequence, -1 if referencing the whole sequence -> int"))
        .def(read_write("range", &execution_range::range,
                        "The range of values. Either an instruction range if instruction_index_ is positive, or a "
                        "sequence range -> int"))
        .def("begin", &range_begin, "Returns the start execution point of this range")
        .def("end", &range_end, "Returns the end execution point of this range")
        .def(equality())
        .def("valid", &range_valid, valid_doc)
        .def(repr_text());
    // Registers the Python class for std::vector<execution_range>, named in the same way as the
    // point vector above.
    register_vector<std::vector<execution_range>>("vector_of_execution_range");
}

}  // namespace kavel::extracted
