/*
 * Implements comparison and text output for decoded instructions and sequence records. Equality
 * for mini_sequence and sequence_in_run looks only at identifying fields, so records that differ
 * in annotations, size or trace infos still compare equal. The sequence_in_run text nests the
 * mini_sequence text, and the sequence_instructions text nests the sequence_in_run text but leaves
 * out the instructions.
 */
#include "extracted/instruction.hpp"

#include "extracted/text_format.hpp"

namespace kavel::extracted {

bool operator==(const instruction& a, const instruction& b) noexcept
{
    // raw_instruction and extra_flag are left out, so instructions that differ only in raw bytes
    // compare equal.
    return a.offset == b.offset && a.prefixes == b.prefixes && a.mnemonic == b.mnemonic && a.operands == b.operands &&
           a.exception == b.exception;
}

bool operator!=(const instruction& a, const instruction& b) noexcept { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const instruction& value)
{
    os << "instruction(" << "mnemonic=";
    // The exception comes first. With exception X and mnemonic mov this prints "mnemonic=X while
    // executing mov"; with no mnemonic, only "X " is printed.
    if (!value.exception.empty()) {
        os << value.exception << ' ';
        if (!value.mnemonic.empty()) {
            os << "while executing ";
        }
    }
    if (!value.prefixes.empty()) {
        os << value.prefixes << ' ';
    }
    // Operands are printed only when there is a mnemonic, each after a space.
    if (!value.mnemonic.empty()) {
        os << value.mnemonic;
        for (const std::string& operand : value.operands) {
            os << ' ' << operand;
        }
    }
    os << ", " << "memoryOffset=";
    return text::xhex(os, value.offset) << ", " << ')';
}

bool operator==(const mini_sequence& a, const mini_sequence& b) noexcept { return a.address == b.address; }
bool operator!=(const mini_sequence& a, const mini_sequence& b) noexcept { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const mini_sequence& sequence)
{
    // The address form leaves the stream decimal, so the size always prints in decimal.
    os << "mini_sequence(" << "address=" << sequence.address << ", " << "size=" << sequence.size << ", "
       << "annotations=" << '[';
    // The separator is empty before the first item, so there is no leading comma, and empty
    // annotations print "[]".
    const char* separator = "";
    for (const std::string& annotation : sequence.annotations) {
        os << separator << annotation;
        separator = ", ";
    }
    return os << "])";
}

bool operator==(const sequence_in_run& a, const sequence_in_run& b) noexcept
{
    // The address is compared directly, which matches mini_sequence equality; annotations and
    // trace infos do not count.
    return a.run_id == b.run_id && a.index == b.index && a.sequence.address == b.sequence.address;
}

bool operator!=(const sequence_in_run& a, const sequence_in_run& b) noexcept { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const sequence_in_run& sequence)
{
    os << "sequence_in_run(" << "run_id=" << sequence.run_id << ", " << "index=" << sequence.index << ", "
       << "sequence=" << sequence.sequence << ", " << "trace_info: [";
    // Map order prints the keys in ascending order, and every entry ends with a comma, the last
    // one too.
    for (const auto& [key, info] : sequence.trace_infos) {
        os << key << ':' << info << ',';
    }
    return os << "])";
}

bool operator==(const sequence_instructions& a, const sequence_instructions& b) noexcept
{
    return a.sequence == b.sequence && a.instructions == b.instructions;
}

bool operator!=(const sequence_instructions& a, const sequence_instructions& b) noexcept { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const sequence_instructions& sequence)
{
    return os << "sequence_instructions(" << "sequence=" << sequence.sequence << ')';
}

}  // namespace kavel::extracted
