// Python classes of sequences and instructions: the sequence with its instructions, static
// sequences, decoded instructions, sequences inside a run, and their containers.
#include "python/pch.hpp"

#include "extracted/instruction.hpp"
#include "python/integers.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::extracted {

// Registers the pairing of a sequence_in_run with its instructions, and a vector of such pairs;
// both member types are registered by register_sequence_types below.
void register_sequence_instructions_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;

    // The instructions field holds instruction records, the type whose vector is registered as
    // vector_of_instruction below.
    bp::class_<sequence_instructions>("sequence_instructions", "Represents a sequence with its instructions.")
        .def(read_write("sequence", &sequence_instructions::sequence, "Sequence -> sequence_in_run"))
        .def(read_write("instructions", &sequence_instructions::instructions,
                        "Instructions the sequence -> list(instruction)"))
        .def(repr_text());
    register_vector<std::vector<sequence_instructions>>("vector_of_sequence_instructions");
}

// Each record comes before its vector, mini_sequence before sequence_in_run that holds one, and
// sequence_in_run before the map whose values are vectors of it.
void register_sequence_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;

    // A static sequence: address, byte size and annotation strings. The connection's annotation
    // methods send these records and check each annotation as text first.
    bp::class_<mini_sequence>("mini_sequence", "Sequence of instructions.")
        .def(read_write("address", &mini_sequence::address, "Address of the sequence -> VirtualAddress"))
        .def(read_write("size", &mini_sequence::size, "Size of the sequence in bytes -> integer"))
        .def(read_write("annotations", &mini_sequence::annotations, "Annotations added to this sequence -> list(string)"))
        .def(repr_text());
    register_vector<std::vector<mini_sequence>>("vector_of_mini_sequence");

    // Text fields for display next to the raw bytes; exception and operands are documented as
    // filled only when they apply.
    bp::class_<instruction>("instruction", "Represents an instruction.")
        .def(read_write("exception", &instruction::exception,
                        "Exception message of the transition, if applicable -> string"))
        .def(read_write("offset", &instruction::offset, "Offset of the instruction if memory -> integer"))
        .def(read_write("prefixes", &instruction::prefixes, "Prefixes of the instruction -> string"))
        .def(read_write("mnemonic", &instruction::mnemonic, "Mnemonic of the instruction -> string"))
        .def(read_write("operands", &instruction::operands, "Operands of the instruction, if applicable -> list(string)"))
        .def(read_write("raw_instruction", &instruction::raw_instruction, "Raw instruction bytes."))
        .def(repr_text());
    register_vector<std::vector<instruction>>("vector_of_instruction");

    // A mini_sequence placed in a run by run_id and index. trace_infos holds key and value pairs;
    // sequence_set_dynamic_annotations checks the values as text and leaves the keys unchecked.
    bp::class_<sequence_in_run>("sequence_in_run", "Represents a sequence inside a run.")
        .def(read_write("run_id", &sequence_in_run::run_id, "Run index -> int"))
        .def(read_write("index", &sequence_in_run::index, "Sequence index -> int"))
        .def(read_write("sequence", &sequence_in_run::sequence, "Sequence -> mini_sequence"))
        .def(read_write("trace_infos", &sequence_in_run::trace_infos, "Trace information of the sequence"))
        .def(read_write("has_bug", &sequence_in_run::has_bug, "Sequence bug status -> bool"))
        .def(read_write("children_have_bugs", &sequence_in_run::children_have_bugs,
                        "Childrens sequences bug status -> bool"))
        .def(repr_text());
    register_vector<std::vector<sequence_in_run>>("vector_of_sequence_in_run");

    // Keys are 64-bit integers and values are vectors of sequence_in_run. The Python class name is
    // the string given, colons and angle brackets included.
    register_map<std::map<std::uint64_t, std::vector<sequence_in_run>>>(
        "map_machines::sequence_node_id_to_std::vector<sequence_in_run>");
}

}  // namespace kavel::extracted
