// Runs the machine of the synthetic trace once over its tables (trace_data.cpp) and keeps what
// the services read: per transition the instruction run and its frame, the memory accesses with
// indexes by address, register checkpoints, sequences, spans, stack switches and frames.
//
// Registers are kept every `checkpoint_interval` contexts; a context in between replays the
// transitions from the checkpoint before it, taking what its loads read from the recorded
// accesses. Memory at a context starts from the initial image and lays over it, per address, the
// last stores before the context.
#include <algorithm>
#include <bitset>
#include <stdexcept>
#include <unordered_map>

#include "testserver/trace_data.hpp"

namespace kavel::testserver {

namespace {

using access_type = extracted::memory_access::access_type;
using Bytes16 = std::array<std::uint8_t, 16>;

// Registers are kept before contexts 0, 64, 128 and so on, so state_at replays at most 63
// transitions from the nearest checkpoint below a context.
constexpr std::uint64_t checkpoint_interval = 64;
// LiveMemory copies memory in pages of this size, and the page-fault test compares whole pages:
// the buffer's page against each memory operand's page.
constexpr std::uint64_t page_size = 0x1000;

// Each flag is its bit in RFLAGS; status_flags names the six bits that the arithmetic and logic
// cases of execute may change.
constexpr std::uint64_t carry_flag = 0x1;
constexpr std::uint64_t parity_flag = 0x4;
constexpr std::uint64_t adjust_flag = 0x10;
constexpr std::uint64_t zero_flag = 0x40;
constexpr std::uint64_t sign_flag = 0x80;
constexpr std::uint64_t interrupt_flag = 0x200;
constexpr std::uint64_t overflow_flag = 0x800;
constexpr std::uint64_t status_flags =
    carry_flag | parity_flag | adjust_flag | zero_flag | sign_flag | overflow_flag;

// Only the low two bits of cs are read, as the ring: user_cs gives 3 and kernel_cs gives 0, which
// observe and the fault test rely on.
constexpr std::uint64_t user_cs = 0x33;
constexpr std::uint64_t user_ss = 0x2b;
constexpr std::uint64_t kernel_cs = 0x10;
constexpr std::uint64_t page_fault_error = 6;  // a write from user mode to a page not present

// Joins the low 8 bytes little-endian and ignores bytes 8 to 15, so a 16-byte value is cut to its
// low half.
std::uint64_t u64_of(const Bytes16& bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    return value;
}

// Writes the value little-endian into bytes 0 to 7 and leaves bytes 8 to 15 zero.
Bytes16 bytes_of(std::uint64_t value)
{
    Bytes16 bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

// ZF, SF and PF of a result.
std::uint64_t result_flags(std::uint64_t result)
{
    std::uint64_t flags = 0;
    if (result == 0) {
        flags |= zero_flag;
    }
    if (result >> 63) {
        flags |= sign_flag;
    }
    // PF is set when the low byte holds an even count of one bits: a result of 3 has two, so PF is
    // set; a result of 1 has one, so it is not.
    if (std::bitset<8>(result & 0xff).count() % 2 == 0) {
        flags |= parity_flag;
    }
    return flags;
}

std::uint64_t add_flags(std::uint64_t a, std::uint64_t b, std::uint64_t result)
{
    std::uint64_t flags = result_flags(result);
    // An unsigned wrap leaves the sum below a: 0xffffffffffffffff + 1 gives 0, which is below a,
    // so CF is set, along with ZF and PF from result_flags.
    if (result < a) {
        flags |= carry_flag;
    }
    // OF is set when both operands' sign differs from the result's: 0x7fffffffffffffff +
    // 0x7fffffffffffffff gives 0xfffffffffffffffe, whose top bit is set, so OF and SF are set.
    if (((a ^ result) & (b ^ result)) >> 63) {
        flags |= overflow_flag;
    }
    // A carry out of bit 3 shows in bit 4 of a ^ b ^ result: 0xf + 1 gives 0x10, and 0xf ^ 0x1 ^
    // 0x10 is 0x1e, so AF is set.
    if ((a ^ b ^ result) & 0x10) {
        flags |= adjust_flag;
    }
    return flags;
}

// Register slots of a state: 0 to 15 the general-purpose registers in encoding order, then
// these.
enum Slot : int { no_register = -1, rip_slot = 16, rflags_slot, cs_slot, cr3_slot, xmm0_slot };

// Catalogue names of the 64-bit general-purpose registers, in encoding order.
const char* const gpr_names[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                   "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
// Slots that syscall, sysret, push, pop and the page-fault entry use directly, without a name
// lookup.
constexpr int rcx_slot = 1;
constexpr int rsp_slot = 4;
constexpr int r11_slot = 11;

// An empty name maps to no_register, so a memory operand without a base or index adds nothing for
// it; a name outside the table throws.
int slot_of(const std::string& name)
{
    if (name.empty()) {
        return no_register;
    }
    for (int i = 0; i < 16; ++i) {
        if (name == gpr_names[i]) {
            return i;
        }
    }
    for (const auto& [other, slot] : {std::pair<const char*, int>{"rip", rip_slot},
                                      {"rflags", rflags_slot},
                                      {"cs", cs_slot},
                                      {"cr3", cr3_slot},
                                      {"xmm0", xmm0_slot}}) {
        if (name == other) {
            return slot;
        }
    }
    throw std::logic_error("No register " + name);
}

// Templated so that one switch serves both const and non-const states; it returns a reference,
// which lets write and SyntheticState::value assign through it. xmm0_slot and no_register fall to
// the range check and throw.
template <class State>
auto& slot_value(State& state, int slot)
{
    switch (slot) {
    case rip_slot:
        return state.rip;
    case rflags_slot:
        return state.rflags;
    case cs_slot:
        return state.cs;
    case cr3_slot:
        return state.cr3;
    default:
        break;
    }
    if (slot < 0 || slot >= 16) {
        throw std::logic_error("No 64-bit register in slot " + std::to_string(slot));
    }
    return state.gpr[static_cast<std::size_t>(slot)];
}

// An instruction as the processor runs it: its operation and operands with register slots.
struct Decoded {
    // Several mnemonics share one Op: mov, movabs and movdqu all copy up to 16 bytes from the
    // source operand to the destination operand.
    enum class Op { mov, add, logic_and, logic_xor, test, inc, push, pop, call, ret, jne, jmp, syscall, sysret, iret };
    struct Operand {
        SyntheticOperand::Kind kind;
        int reg;  // reg: the slot; memory: the base's
        // The index register's slot, or no_register; value holds the displacement, immediate or
        // target address, and size the width of a memory access in bytes.
        int index;
        std::uint64_t scale;
        std::uint64_t value;
        std::uint64_t size;
    };
    Op op;
    std::vector<Operand> operands;
    std::uint64_t next;  // the address after it
};

// For a memory operand the base is stored in the reg field, so operand_address can treat reg as
// the base without looking at kind.
Decoded::Operand decode_operand(const SyntheticOperand& operand)
{
    const bool memory = operand.kind == SyntheticOperand::Kind::memory;
    return {operand.kind, slot_of(memory ? operand.base : operand.reg), slot_of(operand.index), operand.scale,
            operand.value, operand.size};
}

// The mnemonic table is built once. An unknown mnemonic throws, so each instruction in the tables
// is checked when record decodes the whole code list up front.
Decoded decode(const SyntheticInstruction& instruction)
{
    using Op = Decoded::Op;
    static const std::map<std::string, Op> ops = {
        {"mov", Op::mov},         {"movabs", Op::mov}, {"movdqu", Op::mov},  {"add", Op::add},
        {"and", Op::logic_and},   {"xor", Op::logic_xor}, {"test", Op::test}, {"inc", Op::inc},
        {"push", Op::push},       {"pop", Op::pop},    {"call", Op::call},   {"ret", Op::ret},
        {"jne", Op::jne},         {"jmp", Op::jmp},    {"syscall", Op::syscall}, {"sysretq", Op::sysret},
        {"iretq", Op::iret},
    };
    const auto op = ops.find(instruction.mnemonic);
    if (op == ops.end()) {
        throw std::logic_error("Cannot run " + instruction.mnemonic);
    }
    // next is the address right after the instruction's bytes; call pushes it and syscall saves it
    // in rcx.
    Decoded decoded{op->second, {}, instruction.address + instruction.bytes.size()};
    for (const SyntheticOperand& operand : instruction.operands) {
        decoded.operands.push_back(decode_operand(operand));
    }
    return decoded;
}

// Adds displacement, base and index times scale with unsigned wrap: value 0x10, base rsp at
// 0x7ff0, index rcx of 2 and scale 8 give 0x8010.
std::uint64_t operand_address(const Decoded::Operand& operand, const SyntheticState& state)
{
    std::uint64_t address = operand.value;
    if (operand.reg != no_register) {
        address += slot_value(state, operand.reg);
    }
    if (operand.index != no_register) {
        address += slot_value(state, operand.index) * operand.scale;
    }
    return address;
}

std::uint64_t symbol_address(const SyntheticTrace& trace, const std::string& name)
{
    // Kernel binaries are searched before user binaries, and the first symbol with the name wins.
    for (const auto* binaries : {&trace.kernel_binaries, &trace.user_binaries}) {
        for (const SyntheticBinary& binary : *binaries) {
            for (const SyntheticSymbol& symbol : binary.symbols) {
                if (symbol.name == name) {
                    return binary.base + symbol.rva;
                }
            }
        }
    }
    throw std::logic_error("No symbol " + name);
}

// Where the processor goes: the syscall entry, the page-fault handler, and the kernel's slot that
// holds the kernel stack top for interrupts.
struct Vectors {
    // syscall and page_fault are the rip values the processor jumps to; stack_top is a linear
    // address whose 8 bytes hold the kernel stack top.
    std::uint64_t syscall;
    std::uint64_t page_fault;
    std::uint64_t stack_top;
};

// What the processor does. `Bus` loads and stores memory (and records or replays them) and
// peeks at memory that the processor reads without an access of the trace.
template <class Bus>
class Processor {
public:
    // Holds references only: execute and page_fault change the caller's state in place, and every
    // memory access goes through the bus, so one class serves both recording and replay.
    Processor(const Vectors& vectors, SyntheticState& state, Bus& bus) : vectors_(vectors), state_(state), bus_(bus)
    {
    }

    void execute(const Decoded& instruction)
    {
        using Op = Decoded::Op;
        const auto& operands = instruction.operands;
        // rip moves to the next instruction first, so the branch cases only overwrite it, and a
        // memory operand based on rip sees the address after the instruction.
        state_.rip = instruction.next;
        switch (instruction.op) {
        case Op::mov:
            // The source is read before the destination is written; for a memory source this order
            // puts the load before the store among the recorded accesses.
            write(operands[0], read(operands[1]));
            break;
        case Op::add:
        case Op::logic_and:
        case Op::logic_xor:
        case Op::test: {
            const std::uint64_t a = u64_of(read(operands[0]));
            const std::uint64_t b = u64_of(read(operands[1]));
            // add sums, xor is a ^ b, and both and and test use a & b; only test skips the write
            // back.
            const std::uint64_t result = instruction.op == Op::add         ? a + b
                                         : instruction.op == Op::logic_xor ? a ^ b
                                                                           : a & b;
            // For and, xor and test the mask covers CF, OF and AF while result_flags never sets
            // them, so those three bits are cleared.
            set_flags(instruction.op == Op::add ? add_flags(a, b, result) : result_flags(result), status_flags);
            if (instruction.op != Op::test) {
                write(operands[0], bytes_of(result));
            }
            break;
        }
        case Op::inc: {
            const std::uint64_t a = u64_of(read(operands[0]));
            // inc computes its flags as an add of 1 but leaves CF out of the changed mask, so CF
            // keeps its old value.
            set_flags(add_flags(a, 1, a + 1), status_flags & ~carry_flag);
            write(operands[0], bytes_of(a + 1));
            break;
        }
        case Op::push:
            push(u64_of(read(operands[0])));
            break;
        case Op::pop:
            write(operands[0], bytes_of(pop()));
            break;
        case Op::call:
            // The return address goes onto the stack before the jump, and ret pops it back into
            // rip.
            push(instruction.next);
            state_.rip = operands[0].value;
            break;
        case Op::ret:
            state_.rip = pop();
            break;
        case Op::jne:
            // The branch is taken only when ZF is clear; otherwise rip stays at the next
            // instruction, as set above.
            if ((state_.rflags & zero_flag) == 0) {
                state_.rip = operands[0].value;
            }
            break;
        case Op::jmp:
            state_.rip = operands[0].value;
            break;
        case Op::syscall:
            // rcx gets the return address and r11 the rflags from before IF is cleared; sysret
            // reads both back. rsp is left unchanged, so the kernel entry runs on the stack it was
            // given.
            state_.gpr[rcx_slot] = instruction.next;
            state_.gpr[r11_slot] = state_.rflags;
            state_.rflags &= ~interrupt_flag;
            state_.cs = kernel_cs;
            state_.rip = vectors_.syscall;
            break;
        case Op::sysret:
            // Returns to the address in rcx and restores rflags from r11 in full, including IF.
            state_.rip = state_.gpr[rcx_slot];
            state_.rflags = state_.gpr[r11_slot];
            state_.cs = user_cs;
            break;
        case Op::iret: {
            // Pops rip, cs, rflags, rsp and ss in that order, the reverse of the pushes in
            // page_fault; the error code that page_fault pushes last must already be off the stack
            // for the values to line up.
            const std::uint64_t rip = pop();
            const std::uint64_t cs = pop();
            const std::uint64_t rflags = pop();
            const std::uint64_t rsp = pop();
            pop();  // ss
            state_.rip = rip;
            state_.cs = cs;
            state_.rflags = rflags;
            state_.gpr[rsp_slot] = rsp;
            break;
        }
        }
    }

    // A page fault at the instruction that rip holds, taken from ring 3: onto the kernel stack
    // whose top the kernel keeps for the processor.
    void page_fault()
    {
        // The stack top is read with peek, so no access is recorded for it, and a replay fetches
        // it from memory at the transition's context.
        const std::uint64_t top = u64_of(bus_.peek(vectors_.stack_top, 8));
        const std::uint64_t user_rsp = state_.gpr[rsp_slot];
        state_.gpr[rsp_slot] = top;
        push(user_ss);
        push(user_rsp);
        push(state_.rflags);
        push(state_.cs);
        // execute has not run for the faulting instruction, so rip still holds its address; the
        // iret at the end of the handler resumes at that same instruction.
        push(state_.rip);
        // Six 8-byte stores go onto the kernel stack; a replay of this transition must use six
        // recorded rows in the same order.
        push(page_fault_error);
        state_.cs = kernel_cs;
        state_.rflags &= ~interrupt_flag;
        state_.rip = vectors_.page_fault;
    }

private:
    Bytes16 read(const Decoded::Operand& operand)
    {
        switch (operand.kind) {
        case SyntheticOperand::Kind::reg:
            // An xmm0 operand reads all 16 bytes; any other register is widened to 8 bytes with
            // the upper 8 left zero.
            return operand.reg == xmm0_slot ? state_.xmm0 : bytes_of(slot_value(state_, operand.reg));
        case SyntheticOperand::Kind::memory:
            return bus_.load(operand_address(operand, state_), operand.size);
        case SyntheticOperand::Kind::immediate:
        case SyntheticOperand::Kind::target:
            break;
        }
        // Immediates and branch targets give their value as the operand's bytes.
        return bytes_of(operand.value);
    }

    void write(const Decoded::Operand& operand, const Bytes16& bytes)
    {
        // Writing a general-purpose register keeps only the low 8 bytes, through u64_of; xmm0
        // takes all 16.
        if (operand.kind == SyntheticOperand::Kind::memory) {
            bus_.store(operand_address(operand, state_), operand.size, bytes);
        } else if (operand.reg == xmm0_slot) {
            state_.xmm0 = bytes;
        } else {
            slot_value(state_, operand.reg) = u64_of(bytes);
        }
    }

    void set_flags(std::uint64_t flags, std::uint64_t changed)
    {
        // Only bits in changed are replaced: old rflags 0x202 with flags 0x44 and changed
        // status_flags gives 0x246, keeping IF and bit 1.
        state_.rflags = (state_.rflags & ~changed) | (flags & changed);
    }

    void push(std::uint64_t value)
    {
        // rsp drops before the store, so the value lands at the new top, as on x86.
        state_.gpr[rsp_slot] -= 8;
        bus_.store(state_.gpr[rsp_slot], 8, bytes_of(value));
    }

    std::uint64_t pop()
    {
        // The load happens before rsp rises, so the value read is the one at the old top.
        const std::uint64_t value = u64_of(bus_.load(state_.gpr[rsp_slot], 8));
        state_.gpr[rsp_slot] += 8;
        return value;
    }

    const Vectors& vectors_;
    SyntheticState& state_;
    Bus& bus_;
};

// Copies `placed` (lying at physical address `at`) where it overlaps [physical, +bytes.size()).
void overlay(std::vector<std::uint8_t>& bytes, std::uint64_t physical, std::uint64_t at, const std::uint8_t* placed,
             std::uint64_t length)
{
    // With bytes covering 0x1000 to 0x1010 and placed 8 bytes at 0x100c, begin is 0x100c and end
    // 0x1010, so placed[0..4) goes to bytes[12..16); without overlap begin is not below end and
    // nothing is copied.
    const std::uint64_t begin = std::max(at, physical);
    const std::uint64_t end = std::min(at + length, physical + bytes.size());
    for (std::uint64_t p = begin; p < end; ++p) {
        bytes[p - physical] = placed[p - at];
    }
}

}  // namespace

// Built once by record and read by the query methods; every vector indexed by transition has
// transition_count entries.
struct SyntheticRecording {
    struct Chunk {
        // A run of bytes lying at a physical address in the initial image.
        std::uint64_t physical;
        std::vector<std::uint8_t> bytes;
    };
    // The rows of the accesses that start at one address, ascending, and the largest of them.
    struct AtAddress {
        // Rows appear in ascending order because the indexes are built in a single pass over the
        // accesses in row order.
        std::vector<std::uint32_t> rows;
        // largest lets a query skip an address whose accesses all end before the queried range.
        std::uint64_t largest = 0;
    };

    // Code bytes are listed first, then blobs, so a blob wins wherever the two overlap.
    std::vector<Chunk> image;                 // memory at the start, besides zeros
    std::vector<Decoded> decoded;             // `code`, as the processor runs it
    Vectors vectors;
    // Each entry indexes both code and decoded, whose entries match one for one.
    std::vector<std::uint16_t> code_at;       // per transition: its index in `code`
    // Transitions where a page fault replaced the instruction; state_at and the register queries
    // check this map.
    std::map<std::uint64_t, std::string> exceptions;
    // Ascending first transitions of the sequences; the first is always 0.
    std::vector<std::uint64_t> sequence_starts;
    // Each state is taken before its context's transition runs; observe at transition_count adds a
    // last one when that count is a multiple of 64.
    std::vector<SyntheticState> checkpoints;  // contexts 0, 64, 128...
    // In order of recording, so sorted by transition, with each transition's accesses in the order
    // the processor made them.
    std::vector<SyntheticAccess> accesses;
    std::map<std::uint64_t, AtAddress> by_linear;
    std::map<std::uint64_t, AtAddress> by_physical;
    std::map<std::uint64_t, AtAddress> stores;  // by physical address
    std::vector<SyntheticSpan> spans;
    // The context at which each process first starts a span, or empty if it never runs.
    std::vector<std::optional<std::uint64_t>> first_contexts;  // per process
    std::vector<std::uint64_t> stack_switches;
    std::vector<SyntheticFrame> frames;
    // The innermost frame of the running chain before the transition starts or ends a frame.
    std::vector<std::uint32_t> frame_of;  // per transition
    // Built in transition order, so frame_started_at can search it with a binary search.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> started;  // (transition, frame), ascending
    // Offsets are ascending and have one more entry than there are frames.
    std::vector<std::uint32_t> child_offsets;  // children of frame f: children[offsets[f], offsets[f + 1])
    std::vector<std::uint32_t> children;

    // Memory at the start of the trace.
    std::vector<std::uint8_t> initial(std::uint64_t physical, std::uint64_t size) const
    {
        // Starts from zeros and lays each chunk over in image order, so a later chunk wins on
        // overlap.
        std::vector<std::uint8_t> bytes(size, 0);
        for (const Chunk& chunk : image) {
            overlay(bytes, physical, chunk.physical, chunk.bytes.data(), chunk.bytes.size());
        }
        return bytes;
    }
};

namespace {

// Memory while the machine runs: pages copied from the initial image when first touched.
class LiveMemory {
public:
    // Keeps a reference to the recording, whose image must be filled before the first access.
    explicit LiveMemory(const SyntheticRecording& recording) : recording_(recording) {}

    std::uint8_t& at(std::uint64_t physical)
    {
        auto found = pages_.find(physical / page_size);
        if (found == pages_.end()) {
            // The first touch of a page copies that whole page from the initial image; later
            // writes change only the copy.
            found = pages_.emplace(physical / page_size, recording_.initial(physical / page_size * page_size, page_size))
                        .first;
        }
        return found->second[physical % page_size];
    }

private:
    const SyntheticRecording& recording_;
    std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> pages_;
};

// The bus of the recording run: reads and writes live memory and records every access.
class RecordingBus {
public:
    RecordingBus(const SyntheticTrace& trace, LiveMemory& memory, std::vector<SyntheticAccess>& accesses)
        : trace_(trace), memory_(memory), accesses_(accesses)
    {
    }

    // record sets this before each transition, so both the access rows and the unmapped-memory
    // error carry it.
    std::uint64_t transition = 0;

    Bytes16 load(std::uint64_t linear, std::uint64_t size)
    {
        // A load is a peek plus an access row; peek alone leaves no row.
        Bytes16 bytes = peek(linear, size);
        record(linear, size, access_type::read, bytes);
        return bytes;
    }

    void store(std::uint64_t linear, std::uint64_t size, const Bytes16& bytes)
    {
        // Memory is changed before the row is added, and each byte is written one at a time, so an
        // access crossing a page boundary reaches both LiveMemory pages.
        const std::uint64_t physical = physical_of(linear, size);
        for (std::uint64_t i = 0; i < size; ++i) {
            memory_.at(physical + i) = bytes[i];
        }
        record(linear, size, access_type::write, bytes);
    }

    Bytes16 peek(std::uint64_t linear, std::uint64_t size)
    {
        const std::uint64_t physical = physical_of(linear, size);
        Bytes16 bytes{};
        for (std::uint64_t i = 0; i < size; ++i) {
            bytes[i] = memory_.at(physical + i);
        }
        return bytes;
    }

private:
    std::uint64_t physical_of(std::uint64_t linear, std::uint64_t size) const
    {
        // The whole access must be mapped and at most 16 bytes, the width of Bytes16; the physical
        // address returned is the translation of the start.
        if (size > 16 || trace_.mapped_length(linear, size) != size) {
            throw std::logic_error("The synthetic program accesses unmapped memory at transition " +
                                   std::to_string(transition));
        }
        return *trace_.physical_of(linear);
    }

    void record(std::uint64_t linear, std::uint64_t size, access_type type, const Bytes16& bytes)
    {
        // Bytes past size are zeroed, so the row's content and high hold only what was accessed: 4
        // bytes give high 0 and content with the top 4 bytes clear.
        Bytes16 kept{};
        std::copy(bytes.begin(), bytes.begin() + size, kept.begin());
        std::uint64_t high = 0;
        for (int i = 0; i < 8; ++i) {
            high |= static_cast<std::uint64_t>(kept[8 + i]) << (8 * i);
        }
        accesses_.push_back({transition, linear, physical_of(linear, size), size, type, u64_of(kept), high});
    }

    const SyntheticTrace& trace_;
    LiveMemory& memory_;
    std::vector<SyntheticAccess>& accesses_;
};

// The bus of a replay: loads read what the recording found; memory that the processor peeks at
// is read at the transition's context.
class ReplayBus {
public:
    // row_ starts at this transition's first access row; each load and store takes the next one,
    // so the replay must issue the same accesses in the same order as the recording.
    ReplayBus(const SyntheticTrace& trace, std::uint64_t transition)
        : trace_(trace), transition_(transition), row_(trace.access_rows(transition, transition + 1).first)
    {
    }

    // The address and size are ignored; the recorded content is the value returned.
    Bytes16 load(std::uint64_t, std::uint64_t) { return next(); }
    // A store only moves past its row, since the replay keeps no memory of its own.
    void store(std::uint64_t, std::uint64_t, const Bytes16&) { next(); }

    Bytes16 peek(std::uint64_t linear, std::uint64_t size)
    {
        // Memory is read through read_linear at this transition, since the stack-top slot is read
        // without a recorded access.
        const auto read = trace_.read_linear(linear, size, transition_);
        Bytes16 bytes{};
        std::copy(read.begin(), read.end(), bytes.begin());
        return bytes;
    }

private:
    Bytes16 next()
    {
        // at() throws if the replay asks for more accesses than were recorded.
        const SyntheticAccess& access = trace_.accesses().at(row_++);
        Bytes16 bytes = bytes_of(access.content);
        const Bytes16 high = bytes_of(access.high);
        std::copy(high.begin(), high.begin() + 8, bytes.begin() + 8);
        return bytes;
    }

    const SyntheticTrace& trace_;
    std::uint64_t transition_;
    std::size_t row_;
};

// cr3 is taken as the asid; a value that matches no process throws.
std::size_t process_of_asid(const SyntheticTrace& trace, std::uint64_t asid)
{
    for (std::size_t i = 0; i < trace.processes.size(); ++i) {
        if (trace.processes[i].asid == asid) {
            return i;
        }
    }
    throw std::logic_error("No process has the asid " + std::to_string(asid));
}

std::optional<std::uint64_t> stack_holding(const SyntheticTrace& trace, std::uint64_t rsp)
{
    for (const SyntheticStack& stack : trace.stacks) {
        // A stack holds rsp in (top - size, top]: top 0x8000 and size 0x1000 accept 0x7001 to
        // 0x8000; rsp 0x7000 gives a difference of 0x1000, which is not below size.
        if (rsp <= stack.top && stack.top - rsp < stack.size) {
            return stack.id;
        }
    }
    return std::nullopt;
}

bool touches_page(const Decoded& instruction, const SyntheticState& state, std::uint64_t page)
{
    for (const Decoded::Operand& operand : instruction.operands) {
        // Only memory operands count, at the addresses the state before the instruction gives
        // them.
        if (operand.kind == SyntheticOperand::Kind::memory && operand_address(operand, state) / page_size == page) {
            return true;
        }
    }
    return false;
}

void index_access(std::map<std::uint64_t, SyntheticRecording::AtAddress>& index, std::uint64_t address,
                  std::uint32_t row, std::uint64_t size)
{
    // Adds the row under its start address, creating the entry on first use.
    auto& at = index[address];
    at.rows.push_back(row);
    at.largest = std::max(at.largest, size);
}

// Frames while the machine runs: one chain per process, the innermost last.
class FrameTracker {
public:
    // Each chain starts with a root frame; a process other than 0 also gets a syscall frame and
    // two nested call frames, with no start transition, and transitions resolve to the innermost
    // of these.
    FrameTracker(const SyntheticTrace& trace, SyntheticRecording& recording)
        : recording_(recording), chains_(trace.processes.size())
    {
        // init runs its main loop; the others wait in schedule, called by do_syscall_64 from their
        // syscall.
        for (std::size_t process = 0; process < chains_.size(); ++process) {
            open(process, SyntheticFrame::Kind::root, std::nullopt);
            if (process != 0) {
                open(process, SyntheticFrame::Kind::syscall, std::nullopt);
                open(process, SyntheticFrame::Kind::call, std::nullopt);
                open(process, SyntheticFrame::Kind::call, std::nullopt);
            }
        }
    }

    // Transition t runs in `process`; `starts` a frame, or `ends` the one it runs in.
    void run(std::uint64_t t, std::size_t process, std::optional<SyntheticFrame::Kind> starts, bool ends)
    {
        // Each frame on the chain has its first and last transitions widened to t, so an outer
        // frame spans all the transitions of its callees.
        auto& chain = chains_.at(process);
        for (const std::uint32_t id : chain) {
            SyntheticFrame& frame = recording_.frames[id];
            if (!frame.first_transition) {
                frame.first_transition = t;
            }
            frame.last_transition = t;
        }
        SyntheticFrame& current = recording_.frames[chain.back()];
        if (!current.first_executed) {
            current.first_executed = t;
        }
        // The frame is recorded before a push or a pop, so a call transition belongs to the caller
        // and a ret transition to the callee.
        recording_.frame_of.push_back(chain.back());
        if (ends) {
            if (chain.size() == 1) {
                // Ending the only frame left would leave the process with no frame, so it throws.
                throw std::logic_error("A root frame ends at transition " + std::to_string(t));
            }
            current.end = t;
            chain.pop_back();
        } else if (starts) {
            // The new frame becomes innermost, so the next transition of this process runs in it.
            recording_.started.emplace_back(t, open(process, *starts, t));
        }
    }

private:
    // Ids are indexes into recording.frames; the parent is the current innermost frame and the
    // depth is the chain length before the push, so roots get depth 0.
    std::uint32_t open(std::size_t process, SyntheticFrame::Kind kind, std::optional<std::uint64_t> start)
    {
        auto& chain = chains_.at(process);
        SyntheticFrame frame{};
        frame.id = recording_.frames.size();
        frame.kind = kind;
        frame.process = process;
        if (!chain.empty()) {
            frame.parent = chain.back();
        }
        frame.depth = chain.size();
        frame.start = start;
        recording_.frames.push_back(frame);
        chain.push_back(static_cast<std::uint32_t>(frame.id));
        return chain.back();
    }

    SyntheticRecording& recording_;
    std::vector<std::vector<std::uint32_t>> chains_;
};

// A page-fault transition reports these registers as both read and written, in place of the
// instruction's own lists.
const std::vector<std::string> interrupt_reads = {"rsp", "rip", "rflags", "cs"};
const std::vector<std::string>& interrupt_writes = interrupt_reads;

}  // namespace

// Runs the whole trace once, records every access, frame and span, and then builds the indexes
// over the finished accesses and frames.
std::shared_ptr<const SyntheticRecording> record(const SyntheticTrace& trace)
{
    auto recording = std::make_shared<SyntheticRecording>();
    SyntheticRecording& r = *recording;
    for (const SyntheticInstruction& instruction : trace.code) {
        // The code bytes go into the initial image at their physical addresses, so the processor's
        // memory holds the instructions too.
        r.image.push_back({*trace.physical_of(instruction.address), instruction.bytes});
        r.decoded.push_back(decode(instruction));
    }
    // The stack-top slot is 0x10 bytes past kernel_data.
    r.vectors = {symbol_address(trace, "entry_syscall"), symbol_address(trace, "page_fault"), trace.kernel_data + 0x10};
    // Blobs follow the code, so their bytes win where the two overlap in initial.
    for (const SyntheticBlob& blob : trace.blobs) {
        r.image.push_back({*trace.physical_of(blob.linear), std::vector<std::uint8_t>(blob.bytes.begin(), blob.bytes.end())});
    }

    LiveMemory memory(r);
    RecordingBus bus(trace, memory, r.accesses);
    SyntheticState state = trace.initial_state;
    Processor<RecordingBus> processor(r.vectors, state, bus);
    FrameTracker frames(trace, r);
    // Each process takes at most one page fault, the first time its user-mode code touches the
    // buffer page; afterwards the same instruction runs normally.
    std::vector<bool> faulted(trace.processes.size(), false);
    r.first_contexts.resize(trace.processes.size());
    std::optional<std::uint64_t> previous_stack;
    const std::uint64_t buffer_page = trace.buffer / page_size;

    // What is known of context c: its span, its stack, its checkpoint.
    const auto observe = [&](std::uint64_t c) {
        // The checkpoint is taken before the transition runs, which is the state state_at replays
        // from.
        if (c % checkpoint_interval == 0) {
            r.checkpoints.push_back(state);
        }
        // The span's process comes from cr3 and its ring from the low two bits of cs.
        const std::size_t process = process_of_asid(trace, state.cr3);
        const unsigned ring = static_cast<unsigned>(state.cs & 3);
        // A new span opens only when the process or the ring changes, closing the last one at c;
        // otherwise the current span grows by one.
        if (r.spans.empty() || r.spans.back().process != process || r.spans.back().ring != ring) {
            if (!r.spans.empty()) {
                r.spans.back().end = c;
            }
            r.spans.push_back({c, c + 1, process, ring});
            if (!r.first_contexts[process]) {
                r.first_contexts[process] = c;
            }
        }
        r.spans.back().end = c + 1;
        const auto stack = stack_holding(trace, state.gpr[rsp_slot]);
        if (!stack) {
            throw std::logic_error("rsp lies in no stack at context " + std::to_string(c));
        }
        // A switch is recorded at each context whose stack differs from the one before, never at
        // context 0.
        if (c != 0 && stack != previous_stack) {
            r.stack_switches.push_back(c);
        }
        previous_stack = stack;
        // The stack's owner is returned, not the cr3 process, and frames are kept per that owner.
        return trace.stacks[*stack].process;
    };

    // Sizes seen with the trace's tables, so that the vectors grow once.
    r.code_at.reserve(trace.transition_count);
    r.frame_of.reserve(trace.transition_count);
    r.accesses.reserve(trace.transition_count * 3 / 5);
    r.sequence_starts.reserve(trace.transition_count / 4);
    r.frames.reserve(trace.transition_count / 10);
    r.started.reserve(trace.transition_count / 10);
    // Sequence 0 starts at transition 0; later sequences start after each branch, call, return,
    // system call or fault.
    r.sequence_starts.push_back(0);
    for (std::uint64_t t = 0; t < trace.transition_count; ++t) {
        const std::size_t task = observe(t);
        const SyntheticInstruction* instruction = trace.instruction_of(state.rip);
        if (instruction == nullptr) {
            throw std::logic_error("No instruction at the pc of transition " + std::to_string(t));
        }
        const std::size_t index = static_cast<std::size_t>(instruction - trace.code.data());
        r.code_at.push_back(static_cast<std::uint16_t>(index));
        // The bus takes the transition before any access, so every row and any error carry the
        // right number.
        bus.transition = t;
        const std::size_t process = process_of_asid(trace, state.cr3);
        // A fault needs ring 3, no earlier fault in this process, and a memory operand on the
        // buffer page.
        const bool fault =
            (state.cs & 3) == 3 && !faulted[process] && touches_page(r.decoded[index], state, buffer_page);
        std::optional<SyntheticFrame::Kind> starts;
        bool ends = false;
        if (fault) {
            faulted[process] = true;
            r.exceptions[t] = "page fault";
            // The faulting instruction is not executed; its transition runs the page-fault entry
            // instead and starts an interrupt frame.
            processor.page_fault();
            starts = SyntheticFrame::Kind::interrupt;
        } else {
            processor.execute(r.decoded[index]);
            // The frame effect comes from the instruction's kind: call and syscall open a frame,
            // while ret, sysret and iret close the innermost one.
            switch (instruction->kind) {
            case InstructionKind::call:
                starts = SyntheticFrame::Kind::call;
                break;
            case InstructionKind::syscall:
                starts = SyntheticFrame::Kind::syscall;
                break;
            case InstructionKind::ret:
            case InstructionKind::sysret:
            case InstructionKind::iret:
                ends = true;
                break;
            case InstructionKind::plain:
            case InstructionKind::jump:
                break;
            }
        }
        frames.run(t, task, starts, ends);
        // Any kind other than plain, or a fault, ends the sequence; no start is added past the
        // last transition, so each sequence holds at least one transition.
        if ((fault || instruction->kind != InstructionKind::plain) && t + 1 < trace.transition_count) {
            r.sequence_starts.push_back(t + 1);
        }
    }
    // The final context closes the last span and adds a checkpoint when transition_count is a
    // multiple of 64, so state_at(transition_count) finds one.
    observe(trace.transition_count);

    // Rows go in ascending order, which keeps each address's row list sorted for the binary
    // searches in read_physical.
    for (std::uint32_t row = 0; row < r.accesses.size(); ++row) {
        const SyntheticAccess& access = r.accesses[row];
        index_access(r.by_linear, access.linear, row, access.size);
        index_access(r.by_physical, access.physical, row, access.size);
        if (access.type == access_type::write) {
            index_access(r.stores, access.physical, row, access.size);
        }
    }
    // Counts each parent's children at parent + 1, then prefix sums: parent counts 2, 0, 1 give
    // offsets 0, 2, 2, 3.
    r.child_offsets.assign(r.frames.size() + 1, 0);
    for (const SyntheticFrame& frame : r.frames) {
        if (frame.parent) {
            ++r.child_offsets[*frame.parent + 1];
        }
    }
    for (std::size_t f = 0; f < r.frames.size(); ++f) {
        r.child_offsets[f + 1] += r.child_offsets[f];
    }
    r.children.resize(r.child_offsets.back());
    // filled starts at each frame's offset and advances as children are placed, which keeps
    // children in id order within a parent.
    std::vector<std::uint32_t> filled(r.child_offsets.begin(), r.child_offsets.end() - 1);
    for (const SyntheticFrame& frame : r.frames) {
        if (frame.parent) {
            r.children[filled[*frame.parent]++] = static_cast<std::uint32_t>(frame.id);
        }
    }
    return recording;
}

// --- SyntheticState ---------------------------------------------------------------------------

std::uint64_t SyntheticState::value(const std::string& name) const { return slot_value(*this, slot_of(name)); }
// Resolves the name to its slot; xmm0 and unknown names throw, so only 64-bit registers are
// reachable this way.
std::uint64_t& SyntheticState::value(const std::string& name) { return slot_value(*this, slot_of(name)); }

// Uses the same decoding as the processor, so a memory operand's base, index and displacement
// combine as they do at run time.
std::uint64_t SyntheticState::address_of(const SyntheticOperand& operand) const
{
    return operand_address(decode_operand(operand), *this);
}

std::vector<std::uint8_t> SyntheticAccess::bytes() const
{
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t i = 0; i < size; ++i) {
        // Bytes 0 to 7 come from content and bytes 8 to 15 from high, little-endian, with size
        // bytes in all.
        bytes.push_back(static_cast<std::uint8_t>((i < 8 ? content : high) >> (8 * (i % 8))));
    }
    return bytes;
}

// --- queries ----------------------------------------------------------------------------------

const SyntheticInstruction& SyntheticTrace::instruction_at(std::uint64_t transition) const
{
    // Resolves the transition through code_at; at() throws past the last transition.
    return code.at(recording->code_at.at(transition));
}

std::uint64_t SyntheticTrace::pc(std::uint64_t transition) const
{
    // The final context has no instruction, so its pc is the rip that the replay reaches.
    return transition < transition_count ? instruction_at(transition).address : state_at(transition).rip;
}

const std::map<std::uint64_t, std::string>& SyntheticTrace::exceptions() const { return recording->exceptions; }

std::optional<std::string> SyntheticTrace::exception_at(std::uint64_t transition) const
{
    const auto found = recording->exceptions.find(transition);
    return found == recording->exceptions.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::uint64_t SyntheticTrace::sequence_count() const { return recording->sequence_starts.size(); }

std::uint64_t SyntheticTrace::sequence_start(std::uint64_t sequence) const
{
    // A sequence past the last returns transition_count, so sequence_start(s + 1) always gives the
    // end of sequence s.
    return sequence < sequence_count() ? recording->sequence_starts[sequence] : transition_count;
}

std::pair<std::uint64_t, std::uint64_t> SyntheticTrace::sequence_of(std::uint64_t transition) const
{
    const auto& starts = recording->sequence_starts;
    // With starts 0, 5, 9, transition 7 finds 9 at position 2, so the sequence is 1 and the offset
    // 7 - 5 = 2.
    const auto after = std::upper_bound(starts.begin(), starts.end(), transition);
    const std::uint64_t sequence = static_cast<std::uint64_t>(after - starts.begin()) - 1;
    return {sequence, transition - starts[sequence]};
}

SyntheticState SyntheticTrace::state_at(std::uint64_t context) const
{
    if (context > transition_count) {
        throw std::logic_error("No context " + std::to_string(context));
    }
    // Context 130 starts from checkpoint 2, which is context 128, and replays transitions 128 and
    // 129.
    SyntheticState state = recording->checkpoints.at(context / checkpoint_interval);
    for (std::uint64_t t = context / checkpoint_interval * checkpoint_interval; t < context; ++t) {
        ReplayBus bus(*this, t);
        Processor<ReplayBus> processor(recording->vectors, state, bus);
        // A transition in the exceptions map ran the fault entry, not its instruction, so the
        // replay does the same to use the recorded rows in order.
        if (recording->exceptions.count(t) != 0) {
            processor.page_fault();
        } else {
            processor.execute(recording->decoded[recording->code_at[t]]);
        }
    }
    return state;
}

std::vector<std::uint8_t> SyntheticTrace::register_bytes(const SyntheticRegister& reg, std::uint64_t context) const
{
    return register_bytes(reg, state_at(context));
}

std::vector<std::uint8_t> SyntheticTrace::register_bytes(const SyntheticRegister& reg,
                                                         const SyntheticState& state) const
{
    switch (reg.shape) {
    case SyntheticRegister::Shape::floating:
        // The floating shape always returns x87r0, whatever the state.
        return x87r0;
    case SyntheticRegister::Shape::vector:
        return std::vector<std::uint8_t>(state.xmm0.begin(), state.xmm0.end());
    case SyntheticRegister::Shape::numeric:
        break;
    }
    // Numeric registers give their low reg.size bytes little-endian; a size above 8 is padded with
    // zeros, and a size of 4 with rax 0x1122334455 gives 55 44 33 22.
    const std::uint64_t value = state.value(reg.name);
    std::vector<std::uint8_t> bytes(reg.size, 0);
    for (std::uint64_t i = 0; i < reg.size && i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

const std::vector<std::string>& SyntheticTrace::registers_read(std::uint64_t transition) const
{
    // A faulted transition reports the interrupt registers, since its instruction did not run.
    return recording->exceptions.count(transition) != 0 ? interrupt_reads : instruction_at(transition).reads;
}

const std::vector<std::string>& SyntheticTrace::registers_written(std::uint64_t transition) const
{
    return recording->exceptions.count(transition) != 0 ? interrupt_writes : instruction_at(transition).writes;
}

const std::vector<SyntheticSpan>& SyntheticTrace::spans() const { return recording->spans; }

const SyntheticSpan& SyntheticTrace::span_at(std::uint64_t context) const
{
    const auto& spans = recording->spans;
    // The span is the last one beginning at or before the context: with begins 0, 10 and 25,
    // context 12 finds 25 and steps back to 10.
    const auto after = std::upper_bound(spans.begin(), spans.end(), context,
                                        [](std::uint64_t c, const SyntheticSpan& span) { return c < span.begin; });
    if (after == spans.begin() || context > transition_count) {
        throw std::logic_error("No context " + std::to_string(context));
    }
    return *(after - 1);
}

const SyntheticProcess& SyntheticTrace::process_at(std::uint64_t context) const
{
    return processes.at(span_at(context).process);
}

std::optional<std::uint64_t> SyntheticTrace::first_context_of(std::size_t process) const
{
    // Empty for a process that never runs; at() throws for an index outside the processes.
    return recording->first_contexts.at(process);
}

unsigned SyntheticTrace::ring_at(std::uint64_t context) const { return span_at(context).ring; }

std::optional<std::uint64_t> SyntheticTrace::stack_at(std::uint64_t context) const
{
    // Needs a full state_at replay, unlike ring_at, which the spans answer.
    return stack_holding(*this, state_at(context).value("rsp"));
}

const std::vector<std::uint64_t>& SyntheticTrace::stack_switches() const { return recording->stack_switches; }

const std::vector<SyntheticFrame>& SyntheticTrace::frames() const { return recording->frames; }

const SyntheticFrame& SyntheticTrace::frame_at(std::uint64_t transition) const
{
    // The frame the transition runs in, taken before any frame it starts or ends.
    return recording->frames.at(recording->frame_of.at(transition));
}

const SyntheticFrame* SyntheticTrace::frame_started_at(std::uint64_t transition) const
{
    const auto& started = recording->started;
    // Pairs sort by transition first, so pairing with frame 0 finds the first entry for the
    // transition, if there is one.
    const auto found = std::lower_bound(started.begin(), started.end(), std::make_pair(transition, std::uint32_t{0}));
    return found != started.end() && found->first == transition ? &recording->frames[found->second] : nullptr;
}

std::vector<std::uint64_t> SyntheticTrace::children(std::uint64_t frame) const
{
    const auto& offsets = recording->child_offsets;
    // offsets needs frame + 1 entries, so at() throws for an id outside the frames.
    return std::vector<std::uint64_t>(recording->children.begin() + offsets.at(frame),
                                      recording->children.begin() + offsets.at(frame + 1));
}

const std::vector<SyntheticAccess>& SyntheticTrace::accesses() const { return recording->accesses; }

std::pair<std::size_t, std::size_t> SyntheticTrace::access_rows(std::uint64_t first_transition,
                                                                std::uint64_t end_transition) const
{
    const auto& accesses = recording->accesses;
    // Accesses are sorted by transition, so two lower bounds give the rows of transitions [first,
    // end).
    const auto before = [](const SyntheticAccess& access, std::uint64_t t) { return access.transition < t; };
    const auto first = std::lower_bound(accesses.begin(), accesses.end(), first_transition, before);
    // Taking the max keeps end from falling before first when end_transition is below
    // first_transition, so the range is empty.
    const auto end = std::lower_bound(first, accesses.end(), std::max(first_transition, end_transition), before);
    return {static_cast<std::size_t>(first - accesses.begin()), static_cast<std::size_t>(end - accesses.begin())};
}

std::vector<std::size_t> SyntheticTrace::access_rows_at(std::uint64_t begin, std::uint64_t end, bool physical) const
{
    std::vector<std::size_t> rows;
    // An empty or reversed range has no rows.
    if (begin >= end) {
        return rows;
    }
    const auto& index = physical ? recording->by_physical : recording->by_linear;
    // No access is larger than 16 bytes.
    for (auto at = index.lower_bound(begin < 15 ? 0 : begin - 15); at != index.end() && at->first < end; ++at) {
        // The largest access at this address still ends at or before begin, so none of its rows
        // can overlap.
        if (at->first + at->second.largest <= begin) {
            continue;
        }
        for (const std::uint32_t row : at->second.rows) {
            // Checked per row: with begin 0x100, an access at 0xfc of size 8 reaches 0x104 and
            // counts; one at 0xf8 of size 8 ends at 0x100 and does not.
            if (at->first + recording->accesses[row].size > begin) {
                rows.push_back(row);
            }
        }
    }
    // Rows from different addresses come out by address, so sorting puts them back in recording
    // order, which is transition order.
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::vector<std::uint8_t> SyntheticTrace::read_physical(std::uint64_t physical, std::uint64_t size,
                                                        std::uint64_t context, const MemoryWrites* writes) const
{
    // Starts from the initial image, then lays the stores over it.
    std::vector<std::uint8_t> bytes = recording->initial(physical, size);
    const auto& accesses = recording->accesses;
    // Per stored address, the latest stores before the context that cover its bytes in range;
    // then all of them oldest first, so that the latest store of each byte wins.
    std::vector<std::uint32_t> applied;
    const std::uint64_t end = physical + size;
    for (auto at = recording->stores.lower_bound(physical < 15 ? 0 : physical - 15);
         at != recording->stores.end() && at->first < end; ++at) {
        const std::uint64_t start = at->first;
        if (start + at->second.largest <= physical) {
            continue;
        }
        // needed marks the bytes from this start address that fall in the range: a start 4 below
        // the range with 8 bytes gives bits 4 to 7, 0xf0.
        std::uint32_t needed = 0;
        for (std::uint64_t i = 0; i < at->second.largest; ++i) {
            if (start + i >= physical && start + i < end) {
                needed |= 1u << i;
            }
        }
        const auto& rows = at->second.rows;
        // Finds the first store at or after the context; the stores before it happened before the
        // context.
        auto row = std::lower_bound(rows.begin(), rows.end(), context, [&](std::uint32_t r, std::uint64_t c) {
            return accesses[r].transition < c;
        });
        std::uint32_t covered = 0;
        // Walks back from the latest store until the stores taken cover every needed byte; a
        // 4-byte store marks 0x0f, short of 0xf0, so the walk goes on to older stores.
        while (row != rows.begin() && (covered & needed) != needed) {
            --row;
            applied.push_back(*row);
            // Stores in this list share the start address, so a store of size n covers bits 0 to
            // n-1 of the mask.
            covered |= (1u << accesses[*row].size) - 1;
        }
    }
    // Sorting by row puts the stores in time order, so in the overlay below each byte ends with
    // its latest store.
    std::sort(applied.begin(), applied.end());
    for (const std::uint32_t row : applied) {
        const auto stored = accesses[row].bytes();
        overlay(bytes, physical, accesses[row].physical, stored.data(), stored.size());
    }
    // writes, if given, gets the finished bytes last, so what it applies lies over the trace's own
    // memory.
    if (writes != nullptr) {
        writes->apply(physical, bytes);
    }
    return bytes;
}

}  // namespace kavel::testserver
