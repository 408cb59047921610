// The synthetic trace that the stand-in server serves: a small x86-64 machine that runs a small
// program, recorded for `transition_count` transitions. Every service answers from this one
// recording, so that registers, memory, memory accesses, strings, sequences, processes, rings,
// stacks and frames agree with each other and with the code that the trace lists.
// testserver/README.md ("The synthetic trace") describes the program for a reader of a test.
//
// Terms. Transition t runs one instruction (or takes an interrupt); context t is the machine
// before transition t, from 0 to transition_count (the machine after the last transition). Context
// ids are transition ids. A sequence is a run of consecutive transitions that ends with a control
// transfer (call, ret, jmp, jne, syscall, sysretq, iretq) or an interrupted transition; execution
// points name transitions as (sequence, index in the sequence).
//
// The machine. One processor in 64-bit mode. Segments are flat but fs, whose base is `fs_base`;
// the program uses none of them. All processes share one mapping of linear to physical memory
// (`mappings`) and so one physical memory: the processes behave like threads of one program with
// a stack each. Ring 3 runs the user program of /usr/bin/demo, ring 0 the kernel of /boot/vmlinuz
// (every address from 0xffff800000000000 up); cs is 0x33 in ring 3 and 0x10 in ring 0.
//
// The user program (/usr/bin/demo at 0x400000; every process runs it):
//   main    0x401000  mov rax, qword ptr [rbx]        ; loop: rbx holds &counter (0x403000)
//           0x401003  add rax, 1
//           0x401007  mov qword ptr [rbx], rax        ; counter = n
//           0x40100a  mov rdi, rax
//           0x40100d  call 0x401080                   ; compute(n)
//           0x401012  inc r12                         ; iterations of this process
//           0x401015  test r12, 7
//           0x40101c  jne 0x401000                    ; every 8th iteration:
//           0x40101e  mov rax, 1                      ;   write(1, r13, r14)
//           0x401025  mov rdi, 1
//           0x40102c  mov rsi, r13
//           0x40102f  mov rdx, r14
//           0x401032  syscall
//           0x401034  jmp 0x401000
//   compute 0x401080  push rbp / mov rbp, rsp / call 0x4010c0 / pop rbp / ret
//   fill    0x4010c0  mov rax, rdi / and rax, 7
//                     movabs rdx, 0x323452454b52414d             ; "MARKER42"
//                     mov qword ptr [rax*8 + 0x404000], rdx      ; buffer slot n & 7 = pattern
//                     xor rax, 4
//                     mov rdx, qword ptr [rax*8 + 0x404000]      ; read slot (n + 4) & 7
//                     mov qword ptr [rax*8 + 0x404000], 0        ; and clear it
//                     ret
// So each iteration n (the counter's new value) takes 21 transitions, two calls deep (main ->
// compute -> fill), stores the pattern `marker` into slot n & 7 of the 8-slot `buffer` and reads
// and clears slot (n + 4) & 7, which iteration n - 4 wrote: a match of the pattern lives four
// iterations. At the start the counter holds 0x2a and the buffer what iterations 39 to 42 left
// (the pattern in slots 7, 0, 1 and 2).
//
// The kernel (/boot/vmlinuz at 0xffffffff81000000, "K" below):
//   entry_syscall K+0x3000  saves the user rsp in K+0x80008, loads the kernel stack top from
//       K+0x80010 (a stack switch), pushes the user rsp, r11 (rflags) and rcx (rip), calls
//       do_syscall_64, pops them back (pop rsp switches back) and returns with sysretq;
//   do_syscall_64 K+0x2000  copies 16 bytes from [rsi] to the console K+0x81000 through xmm0,
//       then calls schedule;
//   schedule      K+0x1000  pushes rbx, rbp, r12, r13, r14, saves rsp in the current task,
//       makes the task's `next` current, loads its kernel stack top into K+0x80010 and its cr3,
//       loads its saved rsp (a stack switch to the next task's kernel stack), pops the five
//       registers and returns: into the next task's own call of schedule;
//   page_fault    K+0x3100  add rsp, 8 (the error code) / iretq.
// Tasks (K+0x80100 + 0x40 i, one per process): saved rsp, next task, kernel stack top, cr3, pid.
// K+0x80000 holds the current task. init's next is demo, demo's next is worker, worker's next is
// demo: init runs once, then demo and worker take turns, one turn per syscall. A process that has
// not run yet waits in schedule, its kernel stack prepared as if it had made a syscall at main's
// loop head.
//
// Interrupts. The first access of each process to the buffer's page (0x404000) takes a page
// fault: that transition does not run its instruction; the processor pushes ss, rsp, rflags,
// cs, rip and the error code (6) on the process's kernel stack (the value in K+0x80010) and jumps
// to page_fault, whose iretq returns to the instruction, which then runs.
//
// What follows from the rules above and is recorded: the process of a context is the one whose
// asid is in cr3; its ring is cs & 3. Each process has a user and a kernel stack (`stacks`); the
// stack of a context is the one that holds rsp, and a stack switch is a context whose stack
// differs from the previous context's. Frames: a call, syscall or interrupt starts a frame, the
// matching ret, sysretq or iretq ends it; the frames of a process form one chain, and a
// transition runs in the chain of the process whose stack holds rsp (in schedule, cr3 changes
// one transition before the stack does). Memory accesses: every load and store of every
// transition, in the order the instruction makes them (no instruction fetches): mov, push, pop,
// call, ret, movdqu, the interrupt's pushes and iretq's pops.
//
// For the services built on it:
//   stack events, debugger  frames(), frame_at(t), frame_started_at(t), children(f), stack_at(c),
//                           stack_switches(). Stepping over a call at t lands at
//                           frame_started_at(t)->end + 1, out of t at frame_at(t).end + 1, back
//                           out of t at frame_at(t).start; when t - 1 ends a frame, stepping back
//                           over it lands at that frame's start.
//   filters                 spans() (process and ring of every context), processes.
//   memory history          accesses(), access_rows(first, end), access_rows_at(begin, end, physical).
//   search in memory        accesses() (the stores), read_physical(..., context), marker, buffer.
//   contexts, OS queries    state_at(c), register_bytes, read_linear, process_at(c), ring_at(c),
//                           spans(), binary_at(linear), the binaries' symbols, debug_types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extracted/instruction.hpp"
#include "extracted/memory.hpp"
#include "extracted/running_context.hpp"
#include "extracted/server_records.hpp"

namespace kavel::testserver {

// The largest read of memory (and the largest search span) that the stand-in server answers.
inline constexpr std::uint64_t max_span = 16 * 1024 * 1024;
// Fails (std::runtime_error) a read or search of `size` bytes beyond max_span.
void check_span(std::uint64_t size);

struct SyntheticBookmark {
    std::uint64_t id;
    std::uint64_t transition;
    std::string description;
};

// A memory watcher the server starts with: `size` bytes at the linear address `address`,
// shown as an unsigned hexadecimal number or as UTF-8 text.
struct SyntheticWatcher {
    enum class Shown { unsigned_hex, utf8_text };

    std::uint64_t id;
    std::string name;
    std::string description;
    std::uint64_t address;
    std::uint64_t size;
    Shown shown;
};

struct SyntheticOperand {
    enum class Kind {
        reg,        // `reg` names the register
        memory,     // [base + index * scale + value], `size` bytes
        immediate,  // `value`, sign-extended
        target,     // a branch target: the address `value`
    };
    Kind kind = Kind::reg;
    std::string reg;    // reg: catalogue name ("rax", "cr3", "xmm0")
    std::string base;   // memory: a register or empty
    std::string index;  // memory: a register or empty
    std::uint64_t scale = 1;
    std::uint64_t value = 0;  // memory: the displacement (added modulo 2^64)
    std::uint64_t size = 8;   // bytes of the register, or accessed in memory
    std::string text;         // as listed: "rax", "qword ptr [rax*8 + 0x404000]", "7", "0x401000"
};

// What an instruction does to the flow of control.
enum class InstructionKind {
    plain,    // goes on with the next instruction
    jump,     // jmp, jne
    call,     // starts a frame
    ret,      // ends the frame
    syscall,  // to the kernel: starts a frame
    sysret,   // back to the user program: ends the syscall's frame
    iret,     // back from an interrupt: ends the interrupt's frame
};

// One instruction of the code, at its address.
struct SyntheticInstruction {
    std::uint64_t address;
    std::vector<std::uint8_t> bytes;
    std::string mnemonic;
    std::vector<SyntheticOperand> operands;
    InstructionKind kind;
    // Registers read and written by catalogue name, implicit ones included (rsp by push, pop,
    // call and ret; rflags by arithmetic; rip only by control transfers, rcx and r11 by syscall).
    std::vector<std::string> reads;
    std::vector<std::string> writes;

    std::string text() const;  // "mov rax, qword ptr [rbx]"
};

// A register of the contexts. `size` bytes, least significant first.
struct SyntheticRegister {
    std::uint64_t id;  // in the register catalogue
    std::string name;
    std::uint64_t size;  // bytes
    extracted::register_category category;
    extracted::symbolic_type type;
    enum class Shape { numeric, floating, vector } shape;
};

// `size` bytes of linear memory from `linear` lie at `physical`.
struct SyntheticMapping {
    std::uint64_t linear;
    std::uint64_t physical;
    std::uint64_t size;
};

// Bytes placed in memory at a linear address at the start of the trace.
struct SyntheticBlob {
    std::uint64_t linear;
    std::string bytes;
};

struct SyntheticSymbol {
    std::string name;
    std::uint64_t rva;
    std::string prototype;
    std::uint32_t kind;  // 0 function, 1 data
};

struct SyntheticBinary {
    std::string path;  // also the binary id of the mapping queries
    std::uint64_t base;
    std::uint64_t size;
    std::vector<SyntheticSymbol> symbols;  // by ascending rva
};

// A type of a binary's debug information. Fields name their types, which the same binary
// declares; declarations (of a struct a pointer points to) have no fields, so that a description
// expanded from a type is finite.
enum class SyntheticTypeKind : std::uint16_t {
    u8 = 3,
    u64 = 6,
    i64 = 11,
    struct_type = 21,
    enum_type = 23,
    pointer = 25,
    array = 26,
    struct_declaration = 28,
};

struct SyntheticField {
    std::string name;
    std::string type;  // the name of a type of the same binary
    std::uint64_t offset;
    std::uint8_t bitfield_position;
    std::uint8_t bitfield_length;  // 0: not a bitfield
    std::uint64_t item_value;      // the value of an enum's item, the length of an array
};

struct SyntheticType {
    std::string binary;  // the path of the binary that declares it
    std::string name;
    SyntheticTypeKind kind;
    std::uint64_t size;  // bytes
    std::vector<SyntheticField> fields;
};

struct SyntheticProcess {
    std::uint64_t pid;
    std::uint64_t ppid;
    std::uint64_t asid;  // its cr3
    std::string name;
    std::uint64_t user_stack_top;    // rsp at main's loop head
    std::uint64_t kernel_stack_top;  // its task's kernel stack top
    // Its registers at main's loop head: iterations done (r12) and what its syscalls write (r13
    // the address, r14 the size).
    std::uint64_t r12;
    std::uint64_t r13;
    std::uint64_t r14;
    std::uint64_t tid;  // its one thread
};

// A stack: a process's user or kernel stack, holding the rsp values in (top - size, top].
struct SyntheticStack {
    std::uint64_t id;       // position in `stacks`: 2 * process index, + 1 for the kernel stack
    std::size_t process;    // index in `processes`
    bool kernel;
    std::uint64_t top;
    std::uint64_t size;
};

// A longest span of contexts [begin, end) that run in one process and one ring.
struct SyntheticSpan {
    std::uint64_t begin;
    std::uint64_t end;
    std::size_t process;  // index in `processes`
    unsigned ring;        // 0 or 3
};

// A frame: one activation of a function, a syscall or an interrupt handler. Transition t belongs
// to the frame that runs its instruction: a call (syscall, interrupted transition) to the
// caller, the ret (sysretq, iretq) that ends a frame to that frame.
struct SyntheticFrame {
    enum class Kind {
        root,       // already running when the trace starts (each process's main loop)
        call,
        syscall,
        interrupt,  // started by an interrupted transition
    };
    std::uint64_t id;  // position in frames()
    Kind kind;
    std::size_t process;  // index in `processes`: the one whose stacks it runs on
    std::optional<std::uint64_t> parent;
    std::uint64_t depth;  // 0 for the roots
    // The transition that started it; none when it was open at the start of the trace (the roots,
    // and what a waiting process had called).
    std::optional<std::uint64_t> start;
    // The transition that ended it; none when it is still open at the end of the trace.
    std::optional<std::uint64_t> end;
    // First and last transitions run in the frame or in frames it started; first run in the frame
    // itself. None when it never runs.
    std::optional<std::uint64_t> first_transition;
    std::optional<std::uint64_t> last_transition;
    std::optional<std::uint64_t> first_executed;
};

// One memory access. Its row id is its position in SyntheticTrace::accesses().
struct SyntheticAccess {
    std::uint64_t transition;
    std::uint64_t linear;
    std::uint64_t physical;
    std::uint64_t size;  // 1 to 16 bytes
    extracted::memory_access::access_type type;  // read or write
    std::uint64_t content;  // the first 8 bytes accessed, little-endian
    std::uint64_t high;     // bytes 8 to 15 (0 when size is 8 or less)

    std::vector<std::uint8_t> bytes() const;  // the `size` bytes read or written
};

// A string of the program's memory; its accesses are those that overlap it.
struct SyntheticString {
    std::uint64_t id;
    std::uint64_t linear;
    std::string data;  // as the server reports it: UTF-8, or UTF-16LE bytes
    bool utf16;
};

struct SyntheticLog {
    std::string message;
    engine::log::level_type level;
    std::optional<std::uint64_t> transition;  // where it applies, if anywhere
};

// A capture of a device's traffic that the server can generate.
struct SyntheticDevice {
    std::string device;
    std::string subdevice;
    std::uint64_t packets;
};

// Bytes written into physical memory through one connection; laid over what its reads find.
// The latest write wins. The recorded trace itself never changes.
class MemoryWrites {
public:
    void write(std::uint64_t physical, std::vector<std::uint8_t> bytes);
    // Lays the writes over `bytes`, which were read from `physical`.
    void apply(std::uint64_t physical, std::vector<std::uint8_t>& bytes) const;

private:
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> writes_;  // in write order
};

// The machine state of one context. Registers by catalogue name through value().
struct SyntheticState {
    std::array<std::uint64_t, 16> gpr{};  // in encoding order: rax rcx rdx rbx rsp rbp rsi rdi r8 ... r15
    std::uint64_t rip = 0;
    std::uint64_t rflags = 0;
    std::uint64_t cs = 0;
    std::uint64_t cr3 = 0;
    std::array<std::uint8_t, 16> xmm0{};

    // A 64-bit register or cs, rip, rflags, cr3 (not xmm0); throws std::logic_error for others.
    std::uint64_t value(const std::string& name) const;
    std::uint64_t& value(const std::string& name);
    // The linear address that a memory operand designates in this state.
    std::uint64_t address_of(const SyntheticOperand& operand) const;
};

// What synthetic_trace() derives by running the machine; shared by every copy of the trace.
struct SyntheticRecording;

struct SyntheticTrace {
    // What serverInfo tells about the server.
    std::string version;
    std::string project;
    std::string trace_path;

    std::uint64_t transition_count;
    std::vector<SyntheticBookmark> bookmarks;
    std::vector<SyntheticWatcher> watchers;

    // Timing: transition t has the time stamp tsc_start + tsc_step * t.
    std::string run_name;
    std::uint64_t tsc_start;
    std::uint64_t tsc_step;

    // The program: every instruction of the user program and the kernel, by ascending address.
    std::vector<SyntheticInstruction> code;
    std::uint64_t counter;  // the loop's counter (8 bytes)
    std::uint64_t buffer;   // the 8 slots of 8 bytes that fill writes
    std::string marker;     // the 8 bytes that fill stores
    std::uint64_t kernel_data;  // K+0x80000: current task, saved user rsp, kernel stack top; tasks
                                // at + 0x100 (0x40 bytes each), console at + 0x1000

    // Machine state at context 0.
    std::vector<SyntheticRegister> registers;  // those the contexts serve
    SyntheticState initial_state;
    std::vector<std::uint8_t> x87r0;  // 10 bytes, the same in every context (no x87 code)
    std::vector<SyntheticMapping> mappings;
    std::vector<extracted::PhysicalMemoryRegion> physical_memory;
    std::vector<SyntheticBlob> blobs;  // memory besides the code; zero elsewhere
    extracted::framebuffer framebuffer;
    std::uint64_t fs_base;  // every other segment is flat

    // Operating system.
    std::vector<SyntheticProcess> processes;  // init (running at context 0), demo, worker
    std::vector<SyntheticStack> stacks;
    std::vector<SyntheticBinary> user_binaries;  // mapped in every process
    std::vector<SyntheticBinary> kernel_binaries;
    // The debug types of the binaries that have a debug file (the kernel and the program).
    std::vector<SyntheticType> debug_types;

    // Analyses that are not derived from the machine.
    std::vector<SyntheticString> strings;  // by id
    std::vector<SyntheticLog> logs;
    std::vector<SyntheticDevice> devices;
    std::vector<extracted::mini_sequence> static_annotations;  // at start
    // Trace infos of sequences at start, by sequence index (instruction index, or -1 for the
    // whole sequence, to text).
    std::map<std::uint64_t, std::map<std::int32_t, std::string>> dynamic_annotations;
    std::int64_t service_timeout;  // seconds, at start
    std::vector<std::uint16_t> taint_warning_codes;  // met by every taint analysis
    // The processor mode that the data of these transitions reports, by the protocol's number;
    // every other transition reports x86-64 (0). A number outside the protocol's modes lets a
    // client's refusal be tested.
    std::map<std::uint64_t, std::uint16_t> reported_modes;

    // --- the recording; every query below costs O(log n) or what it answers, unless it says
    //     otherwise ------------------------------------------------------------------------

    std::shared_ptr<const SyntheticRecording> recording;

    // Code and flow. t below transition_count.
    const SyntheticInstruction& instruction_at(std::uint64_t transition) const;
    // Address of the instruction run at transition t (for t = transition_count: rip then).
    std::uint64_t pc(std::uint64_t transition) const;
    std::uint64_t tsc(std::uint64_t transition) const;
    // The transition (context) itself; fails (std::runtime_error "Unknown transition id t",
    // "Unknown context id c") for one past the last.
    std::uint64_t checked_transition(std::uint64_t transition) const;
    std::uint64_t checked_context(std::uint64_t context) const;
    // The interrupt that transition t takes instead of running its instruction, if any.
    const std::map<std::uint64_t, std::string>& exceptions() const;
    std::optional<std::string> exception_at(std::uint64_t transition) const;
    // The instruction of `address` in `code`, or nullptr.
    const SyntheticInstruction* instruction_of(std::uint64_t address) const;

    // Sequences.
    std::uint64_t sequence_count() const;
    // First transition of sequence s; s = sequence_count() gives transition_count.
    std::uint64_t sequence_start(std::uint64_t sequence) const;
    // The sequence of transition t and t's index in it.
    std::pair<std::uint64_t, std::uint64_t> sequence_of(std::uint64_t transition) const;

    // Registers of context c (0 to transition_count). Replays at most 63 transitions.
    SyntheticState state_at(std::uint64_t context) const;
    // The value of `reg` in context c (or in a state of it), `reg.size` bytes, least significant
    // first.
    std::vector<std::uint8_t> register_bytes(const SyntheticRegister& reg, std::uint64_t context) const;
    std::vector<std::uint8_t> register_bytes(const SyntheticRegister& reg, const SyntheticState& state) const;
    const SyntheticRegister* find_register(const std::string& name) const;
    // Registers that transition t reads or writes: its instruction's, or for an interrupted
    // transition rsp, rip, rflags and cs.
    const std::vector<std::string>& registers_read(std::uint64_t transition) const;
    const std::vector<std::string>& registers_written(std::uint64_t transition) const;

    // Operating system at context c (0 to transition_count).
    const std::vector<SyntheticSpan>& spans() const;  // ascending; they cover every context
    const SyntheticSpan& span_at(std::uint64_t context) const;
    const SyntheticProcess& process_at(std::uint64_t context) const;
    // The first context the process runs in (its first span's begin), or none.
    std::optional<std::uint64_t> first_context_of(std::size_t process) const;
    unsigned ring_at(std::uint64_t context) const;

    // Stacks and frames.
    std::optional<std::uint64_t> stack_at(std::uint64_t context) const;  // id in `stacks`
    const std::vector<std::uint64_t>& stack_switches() const;  // contexts, ascending
    const std::vector<SyntheticFrame>& frames() const;  // by id: the open ones at start, then by start
    const SyntheticFrame& frame_at(std::uint64_t transition) const;
    // The frame that transition t starts (a call, syscall or interrupted transition), if any.
    const SyntheticFrame* frame_started_at(std::uint64_t transition) const;
    // The frames that `frame` started, by ascending id.
    std::vector<std::uint64_t> children(std::uint64_t frame) const;

    // Memory accesses, by transition and then in the order each transition makes them.
    const std::vector<SyntheticAccess>& accesses() const;
    // Rows [first, end) of the accesses of transitions [first_transition, end_transition).
    std::pair<std::size_t, std::size_t> access_rows(std::uint64_t first_transition,
                                                    std::uint64_t end_transition) const;
    // The rows of the accesses whose bytes meet [begin, end) (linear, or physical addresses),
    // ascending. Costs what the range's addresses were accessed, not the trace.
    std::vector<std::size_t> access_rows_at(std::uint64_t begin, std::uint64_t end, bool physical) const;

    // Memory at context c: what was there at the start, then what the transitions before c
    // stored. With `writes`, what they wrote is laid over it. Costs the size read plus the
    // addresses stored in that range, not the trace.
    // Linear memory [linear, linear + size); every byte must be mapped (see mapped_length).
    std::vector<std::uint8_t> read_linear(std::uint64_t linear, std::uint64_t size, std::uint64_t context,
                                          const MemoryWrites* writes = nullptr) const;
    std::vector<std::uint8_t> read_physical(std::uint64_t physical, std::uint64_t size, std::uint64_t context,
                                            const MemoryWrites* writes = nullptr) const;

    // Address space.
    // The mapping that holds `linear`, or nullptr.
    const SyntheticMapping* mapping_at(std::uint64_t linear) const;
    std::optional<std::uint64_t> physical_of(std::uint64_t linear) const;
    // How many of the `size` bytes from `linear` are mapped, counting from the first.
    std::uint64_t mapped_length(std::uint64_t linear, std::uint64_t size) const;
    // The linear address of `address`: its offset, plus fs_base for fs (modulo 2^64).
    std::uint64_t linear_of(const extracted::VirtualAddress& address) const;
    // Records `bytes` at the linear address; every byte must be mapped.
    void write_linear(MemoryWrites& writes, std::uint64_t linear, const std::vector<std::uint8_t>& bytes) const;
    // Whether [physical, physical + size) lies in one region of physical_memory.
    bool physical_available(std::uint64_t physical, std::uint64_t size) const;

    // The binary (user or kernel) whose [base, base + size) holds `linear`, or nullptr.
    const SyntheticBinary* binary_at(std::uint64_t linear) const;
    // The symbol of `binary` with the greatest rva not above `rva`, or nullptr.
    static const SyntheticSymbol* symbol_at(const SyntheticBinary& binary, std::uint64_t rva);
};

// The trace every scenario starts from: 100000 transitions. The machine runs once per process;
// later calls copy that trace and share its recording.
SyntheticTrace synthetic_trace();
// The same trace, with the machine run afresh (what the first call costs).
SyntheticTrace build_synthetic_trace();

}  // namespace kavel::testserver
