// The synthetic trace that the stand-in server serves. Small, fixed and deterministic, so that
// tests can state exact expected values. Grow it here when a served interface needs more data,
// and keep every value derivable by a reader of this file and of synthetic_trace().
//
// The machine runs one program. Its code is a loop of ten instructions (`loop`), laid out in
// `block_count` copies ("blocks") of `block_stride` bytes from `code_address`. The trace is
// cut into sequences of `sequence_length` transitions: sequence s runs block s % block_count
// from its first instruction to its last, so transition t is instruction t % sequence_length
// of sequence t / sequence_length. Nothing is stored per transition: registers, the program
// counter, the time stamp and the running process follow from t by the rules below, which
// keeps a long trace as cheap as a short one.
//
// Context ids are transition ids: context t is the machine before transition t, from 0 to
// transition_count (the state after the last transition).
//
// Memory does not change over time in the recording. Linear addresses map to physical ones
// through `mappings` (the same for every process); physical memory holds zeros except the code
// blocks and the `blobs`. The memory of a context (trace contexts, classic replay reads) has
// flat segments but fs, whose base is `fs_base` (as in 64-bit mode, where only fs and gs may
// have one; gs has none here); the other services take a logical address as its offset.
// Writes through a connection's contexts go to that connection's MemoryWrites, which its later
// reads of a context's memory see.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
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

struct SyntheticOperand {
    enum class Kind {
        reg,        // `reg` names the register
        memory,     // `address` is the linear address it designates
        immediate,  // the text is the value
        target,     // a branch to the start of the instruction's own block
    };
    Kind kind;
    std::string text;  // for `target`, filled per block with the block's address
    std::string reg;
    std::uint64_t address = 0;
};

struct SyntheticInstruction {
    std::string mnemonic;
    std::vector<SyntheticOperand> operands;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> reads;   // registers read, by catalogue name
    std::vector<std::string> writes;  // registers written
};

// A register of the contexts, with the value rule of register_bytes().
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

// Bytes placed in memory at a linear address.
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

struct SyntheticProcess {
    std::uint64_t pid;
    std::uint64_t ppid;
    std::uint64_t asid;
    std::string name;
    std::uint64_t first_transition;  // runs from here until the next process's first
};

// One memory access; its physical address follows from the mappings.
struct SyntheticAccess {
    std::uint64_t transition;
    std::uint64_t linear;
    std::uint64_t size;
    extracted::memory_access::access_type type;
    std::uint64_t content;
};

// A string of the program's memory; its accesses are the `accesses` that overlap it.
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

struct SyntheticTrace {
    // What serverInfo tells about the server.
    std::string version;
    std::string project;
    std::string trace_path;

    std::uint64_t transition_count;
    std::vector<SyntheticBookmark> bookmarks;

    // Cutting and timing.
    std::string run_name;
    std::uint64_t sequence_length;  // transitions per sequence; equals loop.size()
    std::uint64_t tsc_start;        // time stamp of transition 0
    std::uint64_t tsc_step;         // per transition

    // Code.
    std::vector<SyntheticInstruction> loop;
    std::uint64_t code_address;
    std::uint64_t block_count;
    std::uint64_t block_stride;
    std::map<std::uint64_t, std::string> exceptions;  // by transition

    // Machine state.
    std::vector<SyntheticRegister> registers;
    std::vector<SyntheticMapping> mappings;
    std::vector<extracted::PhysicalMemoryRegion> physical_memory;
    std::vector<SyntheticBlob> blobs;
    extracted::framebuffer framebuffer;
    std::uint64_t fs_base;  // every other segment is flat

    // Operating system.
    std::vector<SyntheticProcess> processes;  // by ascending first transition, the first at 0
    std::vector<SyntheticBinary> user_binaries;    // mapped in every process
    std::vector<SyntheticBinary> kernel_binaries;
    std::vector<std::uint64_t> stack_switches;  // transitions, ascending

    // Analyses.
    std::vector<SyntheticAccess> accesses;  // by ascending transition
    std::vector<SyntheticString> strings;   // by id
    std::vector<SyntheticLog> logs;
    std::vector<SyntheticDevice> devices;
    std::vector<extracted::mini_sequence> static_annotations;  // at start
    std::int64_t service_timeout;  // seconds, at start
    std::vector<std::uint16_t> taint_warning_codes;  // met by every taint analysis

    // --- rules -------------------------------------------------------------------------

    std::uint64_t sequence_count() const;
    std::uint64_t block_of_sequence(std::uint64_t sequence) const;
    std::uint64_t block_address(std::uint64_t block) const;
    // Bytes of the loop before instruction `index`.
    std::uint64_t instruction_offset(std::uint64_t index) const;
    std::uint64_t loop_size() const;  // bytes
    // Address of the instruction run at transition t (for t = transition_count: the next one).
    std::uint64_t pc(std::uint64_t transition) const;
    std::uint64_t tsc(std::uint64_t transition) const;
    // The instruction run at transition t.
    const SyntheticInstruction& instruction_at(std::uint64_t transition) const;
    // Where the block of the transition's sequence starts (the target of its branch).
    std::uint64_t block_start(std::uint64_t transition) const;
    // The text of an operand of the instruction run at transition t ("rax", "0x401040").
    std::string operand_text(const SyntheticOperand& operand, std::uint64_t transition) const;
    // The instruction run at transition t as text: "mov rax, qword ptr [rbx]".
    std::string instruction_text(std::uint64_t transition) const;

    const SyntheticProcess& process_at(std::uint64_t transition) const;

    // The value of `reg` in context t, `reg.size` bytes, least significant first:
    //   rax t; rbx 0x403000; rcx the sequence t / sequence_length; rdx transition_count;
    //   rsp 0x7ffef000; rip pc(t); cs 0x33; cr3 the asid of process_at(t);
    //   rflags 0x202, plus 0x40 (zf) for odd t; x87r0 bytes (t + i) & 0xff;
    //   xmm0 bytes i (0 to 15).
    std::vector<std::uint8_t> register_bytes(const SyntheticRegister& reg, std::uint64_t context) const;
    const SyntheticRegister* find_register(const std::string& name) const;

    // The mapping that holds `linear`, or nullptr.
    const SyntheticMapping* mapping_at(std::uint64_t linear) const;
    std::optional<std::uint64_t> physical_of(std::uint64_t linear) const;
    // How many of the `size` bytes from `linear` are mapped, counting from the first.
    std::uint64_t mapped_length(std::uint64_t linear, std::uint64_t size) const;
    // The linear address of `address`: its offset, plus fs_base for fs (modulo 2^64).
    std::uint64_t linear_of(const extracted::VirtualAddress& address) const;
    // Linear memory [linear, linear + size); every byte must be mapped (see mapped_length).
    // With `writes`, what they wrote is seen.
    std::vector<std::uint8_t> read_linear(std::uint64_t linear, std::uint64_t size,
                                          const MemoryWrites* writes = nullptr) const;
    // Records `bytes` at the linear address; every byte must be mapped.
    void write_linear(MemoryWrites& writes, std::uint64_t linear, const std::vector<std::uint8_t>& bytes) const;
    // Whether [physical, physical + size) lies in one region of physical_memory.
    bool physical_available(std::uint64_t physical, std::uint64_t size) const;
    // Memory contents; bytes outside the code and the blobs are zero. With `writes`, what they
    // wrote is seen.
    std::vector<std::uint8_t> read_physical(std::uint64_t physical, std::uint64_t size,
                                            const MemoryWrites* writes = nullptr) const;

    // The binary (user or kernel) whose [base, base + size) holds `linear`, or nullptr.
    const SyntheticBinary* binary_at(std::uint64_t linear) const;
    // The symbol of `binary` with the greatest rva not above `rva`, or nullptr.
    static const SyntheticSymbol* symbol_at(const SyntheticBinary& binary, std::uint64_t rva);
};

// The trace every scenario starts from: 100000 transitions of the loop (10000 sequences).
SyntheticTrace synthetic_trace();

}  // namespace kavel::testserver
