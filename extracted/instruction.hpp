// Sequences of instructions as the server cuts the trace into them: static sequences with
// their annotations, their occurrences in a run, and their decoded instructions.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "extracted/address.hpp"
#include "extracted/ossi.hpp"
#include "util/deserializer.hpp"
#include "util/serializer.hpp"

namespace kavel::extracted {

// One decoded instruction; only read from the server.
struct instruction {
    std::string exception;  // of the transition; empty when there is none
    std::uint64_t offset = 0;  // in memory
    std::string prefixes;
    std::string mnemonic;
    std::vector<std::string> operands;
    std::vector<unsigned char> raw_instruction;
    bool extra_flag = false;  // carried as the server sent it
};

// offset, prefixes, mnemonic, operands, exception; not the raw bytes nor the flag.
bool operator==(const instruction& a, const instruction& b) noexcept;
bool operator!=(const instruction& a, const instruction& b) noexcept;
// instruction(mnemonic=rep movsb, memoryOffset=0x40, ) -- the trailing ", " is part of it.
std::ostream& operator<<(std::ostream& os, const instruction& value);

// A static sequence: where it lies, how many bytes it spans, and its annotations.
struct mini_sequence {
    VirtualAddress address;
    std::uint64_t size = 0;  // bytes
    std::vector<std::string> annotations;
};

// The addresses alone.
bool operator==(const mini_sequence& a, const mini_sequence& b) noexcept;
bool operator!=(const mini_sequence& a, const mini_sequence& b) noexcept;
// mini_sequence(address=lin:0x40, size=16, annotations=[a, b])
std::ostream& operator<<(std::ostream& os, const mini_sequence& sequence);

// One occurrence of a sequence in a run. Fields a script never sees are carried so that a
// value read and sent back keeps them.
struct sequence_in_run {
    std::uint64_t run_id = 0;
    std::uint64_t index = 0;
    mini_sequence sequence;
    std::map<std::int32_t, std::string> trace_infos;
    SymbolLocation symbol_location;
    bool has_bug = false;
    bool children_have_bugs = false;
    std::uint16_t extra_u16 = 0;
    std::uint32_t extra_u32 = 0;
    std::uint64_t extra_u64a = 0;
    std::uint64_t extra_u64b = 0;

    // Same bytes as kavel::util::serialize(to, *this).
    template <class S>
    void serialize(S& to) const;
    // Same as kavel::util::deserialize(from, *this).
    template <class D>
    void deserialize(D& from);
};

// run_id, index and the address of the sequence.
bool operator==(const sequence_in_run& a, const sequence_in_run& b) noexcept;
bool operator!=(const sequence_in_run& a, const sequence_in_run& b) noexcept;
// sequence_in_run(run_id=1, index=2, sequence=mini_sequence(...), trace_info: [-1:y,3:x,])
std::ostream& operator<<(std::ostream& os, const sequence_in_run& sequence);

// A sequence with its decoded instructions; only read from the server.
struct sequence_instructions {
    sequence_in_run sequence;
    std::vector<instruction> instructions;
};

bool operator==(const sequence_instructions& a, const sequence_instructions& b) noexcept;
bool operator!=(const sequence_instructions& a, const sequence_instructions& b) noexcept;
// sequence_instructions(sequence=sequence_in_run(...)); the instructions are not shown.
std::ostream& operator<<(std::ostream& os, const sequence_instructions& sequence);

}  // namespace kavel::extracted

namespace kavel::util {

// exception, offset (8 bytes), prefixes, mnemonic, operands, raw bytes, extra flag (1 byte)
template <class D>
void deserialize(D& from, extracted::instruction& value)
{
    from.template register_type<extracted::instruction>();
    deserialize(from, value.exception);
    deserialize(from, value.offset);
    deserialize(from, value.prefixes);
    deserialize(from, value.mnemonic);
    value.operands.clear();
    deserialize(from, value.operands);
    value.raw_instruction.clear();
    deserialize(from, value.raw_instruction);
    deserialize(from, value.extra_flag);
}

// address (11 bytes), size (8 bytes), annotations
template <class S>
void serialize(S& to, const extracted::mini_sequence& sequence)
{
    if (to.enter_record(sequence)) {
        return;
    }
    serialize(to, sequence.address);
    serialize(to, sequence.size);
    serialize(to, sequence.annotations);
}

template <class D>
void deserialize(D& from, extracted::mini_sequence& sequence)
{
    from.template register_type<extracted::mini_sequence>();
    deserialize(from, sequence.address);
    deserialize(from, sequence.size);
    sequence.annotations.clear();
    deserialize(from, sequence.annotations);
}

// run id, index, the sequence, trace infos (count, then 4-byte key and string per entry),
// symbol location, has_bug, children_have_bugs, then the numbers carried unread (2, 4, 8 and
// 8 bytes)
template <class S>
void serialize(S& to, const extracted::sequence_in_run& sequence)
{
    if (to.enter_record(sequence)) {
        return;
    }
    serialize(to, sequence.run_id);
    serialize(to, sequence.index);
    serialize(to, sequence.sequence);
    serialize(to, sequence.trace_infos);
    serialize(to, sequence.symbol_location);
    serialize(to, sequence.has_bug);
    serialize(to, sequence.children_have_bugs);
    serialize(to, sequence.extra_u16);
    serialize(to, sequence.extra_u32);
    serialize(to, sequence.extra_u64a);
    serialize(to, sequence.extra_u64b);
}

// A trace info key sent twice keeps its first string.
template <class D>
void deserialize(D& from, extracted::sequence_in_run& sequence)
{
    from.template register_type<extracted::sequence_in_run>();
    deserialize(from, sequence.run_id);
    deserialize(from, sequence.index);
    deserialize(from, sequence.sequence);
    sequence.trace_infos.clear();
    deserialize(from, sequence.trace_infos);
    deserialize(from, sequence.symbol_location);
    deserialize(from, sequence.has_bug);
    deserialize(from, sequence.children_have_bugs);
    deserialize(from, sequence.extra_u16);
    deserialize(from, sequence.extra_u32);
    deserialize(from, sequence.extra_u64a);
    deserialize(from, sequence.extra_u64b);
}

// the sequence_in_run, then the instructions (count, then each)
template <class D>
void deserialize(D& from, extracted::sequence_instructions& sequence)
{
    from.template register_type<extracted::sequence_instructions>();
    deserialize(from, sequence.sequence);
    sequence.instructions.clear();
    deserialize(from, sequence.instructions);
}

}  // namespace kavel::util

namespace kavel::extracted {

template <class S>
void sequence_in_run::serialize(S& to) const
{
    util::detail::serialize_value(to, *this);
}

template <class D>
void sequence_in_run::deserialize(D& from)
{
    util::detail::deserialize_value(from, *this);
}

}  // namespace kavel::extracted
