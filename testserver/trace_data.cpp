// The tables of the synthetic trace: its program, machine, processes and the analyses that are
// not derived from the machine. trace_recording.cpp runs the machine over them.
#include "testserver/trace_data.hpp"

#include <algorithm>
#include <stdexcept>

#include "testserver/text.hpp"

namespace kavel::testserver {

namespace {

using Kind = SyntheticOperand::Kind;
using Shape = SyntheticRegister::Shape;
using level = engine::log::level_type;

// Kernel code lies at fixed offsets from this base: schedule at +0x1000, do_syscall_64 at +0x2000,
// entry_syscall at +0x3000 and page_fault at +0x3100. The kernel's data starts 0x80000 above it,
// with current task at +0, the saved user rsp at +8, the kernel stack top at +0x10, the task
// records at +0x100 and the console at +0x1000.
constexpr std::uint64_t kernel_base = 0xffffffff81000000ull;
constexpr std::uint64_t kernel_data = kernel_base + 0x80000;
// Each task record takes task_size bytes, so task i starts at kernel_data + 0x100 + 0x40 * i. For
// example, task 2 starts at kernel_data + 0x180.
constexpr std::uint64_t task_size = 0x40;

// Small immediates read better in decimal, as disassemblers print them.
std::string immediate_text(std::uint64_t value)
{
    // 7 prints as "7" and 10 prints as "0xa".
    return value < 10 ? std::to_string(value) : hex(value);
}

// Register operands default to 8 bytes. Their text is the bare register name.
SyntheticOperand reg(const std::string& name, std::uint64_t size = 8)
{
    SyntheticOperand operand;
    operand.kind = Kind::reg;
    operand.reg = name;
    operand.size = size;
    operand.text = name;
    return operand;
}

// [base + index * scale + displacement], `size` bytes.
SyntheticOperand memory(std::uint64_t size, const std::string& base, const std::string& index = "",
                        std::uint64_t scale = 1, std::uint64_t displacement = 0)
{
    SyntheticOperand operand;
    operand.kind = Kind::memory;
    operand.base = base;
    operand.index = index;
    operand.scale = scale;
    operand.value = displacement;
    operand.size = size;
    // memory(8, "", "rax", 8, 0x404000) prints "qword ptr [rax*8 + 0x404000]" and memory(8, "rbx")
    // prints "qword ptr [rbx]". With neither base nor index, the displacement is printed even when
    // it is zero, so the brackets are never empty.
    std::string inside = base;
    if (!index.empty()) {
        inside += (inside.empty() ? "" : " + ") + index + (scale != 1 ? "*" + std::to_string(scale) : "");
    }
    if (displacement != 0 || inside.empty()) {
        inside += (inside.empty() ? "" : " + ") + hex(displacement);
    }
    // Any size other than 16 is printed as qword.
    operand.text = std::string(size == 16 ? "xmmword" : "qword") + " ptr [" + inside + "]";
    return operand;
}
// An absolute operand has no base or index, so add_source takes no register from it and its whole
// address is the displacement.
SyntheticOperand absolute(std::uint64_t size, std::uint64_t address) { return memory(size, "", "", 1, address); }

SyntheticOperand immediate(std::uint64_t value)
{
    SyntheticOperand operand;
    operand.kind = Kind::immediate;
    operand.value = value;
    operand.text = immediate_text(value);
    return operand;
}

// The branch destination is kept in `value` and always printed in hexadecimal.
SyntheticOperand target(std::uint64_t address)
{
    SyntheticOperand operand;
    operand.kind = Kind::target;
    operand.value = address;
    operand.text = hex(address);
    return operand;
}

void add_unique(std::vector<std::string>& names, const std::string& name)
{
    // Empty names are skipped, so the missing base or index of a memory operand adds nothing. Each
    // name appears once, in the order first seen.
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
    }
}

// The registers an operand reads when it is a source, and those its address uses.
void add_source(std::vector<std::string>& reads, const SyntheticOperand& operand)
{
    // Immediates and targets read no register.
    if (operand.kind == Kind::reg) {
        add_unique(reads, operand.reg);
    } else if (operand.kind == Kind::memory) {
        add_unique(reads, operand.base);
        add_unique(reads, operand.index);
    }
}

// The registers that the instruction reads and writes, implicit ones included.
void set_effects(SyntheticInstruction& instruction)
{
    auto& reads = instruction.reads;
    auto& writes = instruction.writes;
    const auto& operands = instruction.operands;
    const std::string& m = instruction.mnemonic;
    // A register destination is written, and read too for read-modify-write instructions. A memory
    // destination only contributes its address registers to the reads, because these lists name
    // registers and never memory bytes.
    const auto destination = [&](bool read_too) {
        const SyntheticOperand& to = operands.at(0);
        if (to.kind == Kind::reg) {
            if (read_too) {
                add_unique(reads, to.reg);
            }
            add_unique(writes, to.reg);
        } else {
            add_source(reads, to);  // the address
        }
    };
    if (m == "mov" || m == "movabs" || m == "movdqu") {
        add_source(reads, operands.at(1));
        destination(false);
    } else if (m == "add" || m == "and" || m == "xor") {
        add_source(reads, operands.at(1));
        destination(true);
        add_unique(writes, "rflags");
    } else if (m == "inc") {
        destination(true);
        add_unique(writes, "rflags");
    } else if (m == "test") {
        add_source(reads, operands.at(0));
        add_source(reads, operands.at(1));
        add_unique(writes, "rflags");
    } else if (m == "push") {
        add_source(reads, operands.at(0));
        add_unique(reads, "rsp");
        add_unique(writes, "rsp");
    } else if (m == "pop") {
        add_unique(reads, "rsp");
        destination(false);
        add_unique(writes, "rsp");
    } else if (m == "call" || m == "ret") {
        add_unique(reads, "rsp");
        add_unique(writes, "rsp");
        add_unique(writes, "rip");
    } else if (m == "jne") {
        add_unique(reads, "rflags");
        add_unique(writes, "rip");
    } else if (m == "jmp") {
        add_unique(writes, "rip");
    } else if (m == "syscall") {
        // These instructions have no operands, so their implicit effects are assigned whole.
        reads = {"rip", "rflags"};
        writes = {"rcx", "r11", "rip", "rflags", "cs"};
    } else if (m == "sysretq") {
        reads = {"rcx", "r11"};
        writes = {"rip", "rflags", "cs"};
    } else if (m == "iretq") {
        reads = {"rsp"};
        writes = {"rip", "cs", "rflags", "rsp"};
    } else {
        // The Assembler calls this on every instruction, so a mnemonic without a branch here makes
        // building the trace fail.
        throw std::logic_error("No effects known for " + m);
    }
}

InstructionKind kind_of(const std::string& mnemonic)
{
    // Both the conditional and the unconditional jump map to jump. Any mnemonic not named here is
    // plain.
    if (mnemonic == "jmp" || mnemonic == "jne") {
        return InstructionKind::jump;
    }
    if (mnemonic == "call") {
        return InstructionKind::call;
    }
    if (mnemonic == "ret") {
        return InstructionKind::ret;
    }
    if (mnemonic == "syscall") {
        return InstructionKind::syscall;
    }
    if (mnemonic == "sysretq") {
        return InstructionKind::sysret;
    }
    if (mnemonic == "iretq") {
        return InstructionKind::iret;
    }
    return InstructionKind::plain;
}

// Lays instructions one after the other from an address.
class Assembler {
public:
    // The Assembler keeps a reference to `code`, which must outlive it.
    explicit Assembler(std::vector<SyntheticInstruction>& code) : code_(code) {}

    void at(std::uint64_t address) { next_ = address; }

    void operator()(std::vector<std::uint8_t> bytes, const std::string& mnemonic,
                    std::vector<SyntheticOperand> operands = {})
    {
        SyntheticInstruction instruction;
        // Each instruction takes the current address, which then advances by its byte count. After
        // at(0x401000), the 3-byte mov sits at 0x401000 and the add at 0x401003.
        instruction.address = next_;
        instruction.bytes = std::move(bytes);
        instruction.mnemonic = mnemonic;
        instruction.operands = std::move(operands);
        instruction.kind = kind_of(mnemonic);
        set_effects(instruction);
        next_ += instruction.bytes.size();
        // Instructions are stored in emission order. instruction_of binary-searches this vector,
        // so each at() below must move to a higher address than all code already laid, as the
        // blocks here do.
        code_.push_back(std::move(instruction));
    }

private:
    std::vector<SyntheticInstruction>& code_;
    std::uint64_t next_ = 0;
};

// The user program and the kernel (see trace_data.hpp), with their machine code.
std::vector<SyntheticInstruction> program(std::uint64_t buffer)
{
    std::vector<SyntheticInstruction> code;
    Assembler a(code);
    const auto q = [](const std::string& base, const std::string& index = "", std::uint64_t scale = 1,
                      std::uint64_t displacement = 0) { return memory(8, base, index, scale, displacement); };
    // These addresses match the kernel data layout that build_synthetic_trace fills: the current
    // task at +0, the saved user rsp at +8, the kernel stack top at +0x10 and the console at
    // +0x1000.
    const std::uint64_t slot = buffer;
    const std::uint64_t current = kernel_data;
    const std::uint64_t user_rsp = kernel_data + 8;
    const std::uint64_t stack_top = kernel_data + 0x10;
    const std::uint64_t console = kernel_data + 0x1000;

    // main: the loop
    a.at(0x401000);
    // main loads the counter through rbx, adds one, stores it back and hands the new value to
    // compute in rdi.
    a({0x48, 0x8b, 0x03}, "mov", {reg("rax"), q("rbx")});
    a({0x48, 0x83, 0xc0, 0x01}, "add", {reg("rax"), immediate(1)});
    a({0x48, 0x89, 0x03}, "mov", {q("rbx"), reg("rax")});
    a({0x48, 0x89, 0xc7}, "mov", {reg("rdi"), reg("rax")});
    // With the lengths above, this call sits at 0x40100d and returns to 0x401012.
    a({0xe8, 0x6e, 0x00, 0x00, 0x00}, "call", {target(0x401080)});
    a({0x49, 0xff, 0xc4}, "inc", {reg("r12")});
    // r12 advances once per iteration. The jne repeats the loop until r12 is a multiple of 8, and
    // only then does the code fall through to the syscall setup.
    a({0x49, 0xf7, 0xc4, 0x07, 0x00, 0x00, 0x00}, "test", {reg("r12"), immediate(7)});
    a({0x75, 0xe2}, "jne", {target(0x401000)});
    a({0x48, 0xc7, 0xc0, 0x01, 0x00, 0x00, 0x00}, "mov", {reg("rax"), immediate(1)});
    a({0x48, 0xc7, 0xc7, 0x01, 0x00, 0x00, 0x00}, "mov", {reg("rdi"), immediate(1)});
    // rsi and rdx come from r13 and r14, which are set per process. do_syscall_64 copies 16 bytes
    // from the address in rsi.
    a({0x4c, 0x89, 0xee}, "mov", {reg("rsi"), reg("r13")});
    a({0x4c, 0x89, 0xf2}, "mov", {reg("rdx"), reg("r14")});
    a({0x0f, 0x05}, "syscall");
    // After the syscall returns, the loop starts over at its head.
    a({0xeb, 0xca}, "jmp", {target(0x401000)});

    // compute
    a.at(0x401080);
    // compute builds a frame and calls fill, leaving rdi untouched for it.
    a({0x55}, "push", {reg("rbp")});
    a({0x48, 0x89, 0xe5}, "mov", {reg("rbp"), reg("rsp")});
    a({0xe8, 0x37, 0x00, 0x00, 0x00}, "call", {target(0x4010c0)});
    a({0x5d}, "pop", {reg("rbp")});
    a({0xc3}, "ret");

    // fill
    a.at(0x4010c0);
    // fill picks slot rdi & 7 of the buffer, stores rdx there, then reads and clears the slot four
    // positions away. For rdi = 0x2b it writes slot 3 at buffer + 0x18, then reads and zeroes slot
    // 7 at buffer + 0x38.
    a({0x48, 0x89, 0xf8}, "mov", {reg("rax"), reg("rdi")});
    a({0x48, 0x83, 0xe0, 0x07}, "and", {reg("rax"), immediate(7)});
    a({0x48, 0xba, 0x4d, 0x41, 0x52, 0x4b, 0x45, 0x52, 0x34, 0x32}, "movabs",
      {reg("rdx"), immediate(0x323452454b52414dull)});
    a({0x48, 0x89, 0x14, 0xc5, 0x00, 0x40, 0x40, 0x00}, "mov", {q("", "rax", 8, slot), reg("rdx")});
    a({0x48, 0x83, 0xf0, 0x04}, "xor", {reg("rax"), immediate(4)});
    a({0x48, 0x8b, 0x14, 0xc5, 0x00, 0x40, 0x40, 0x00}, "mov", {reg("rdx"), q("", "rax", 8, slot)});
    a({0x48, 0xc7, 0x04, 0xc5, 0x00, 0x40, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00}, "mov",
      {q("", "rax", 8, slot), immediate(0)});
    a({0xc3}, "ret");

    // schedule
    a.at(kernel_base + 0x1000);
    // schedule saves these five registers on the current kernel stack. The stack that
    // waiting_stack lays out for a waiting process holds them in the matching order for the pops
    // below.
    a({0x53}, "push", {reg("rbx")});
    a({0x55}, "push", {reg("rbp")});
    a({0x41, 0x54}, "push", {reg("r12")});
    a({0x41, 0x55}, "push", {reg("r13")});
    a({0x41, 0x56}, "push", {reg("r14")});
    a({0x48, 0x8b, 0x04, 0x25, 0x00, 0x00, 0x08, 0x81}, "mov", {reg("rax"), absolute(8, current)});
    // rsp is stored at offset 0 (saved_rsp) of the current task. The task at offset 8 (next) then
    // becomes current. Its kernel stack top (0x10) goes to the stack-top slot, its cr3 value
    // (0x18) goes to cr3, and its saved_rsp becomes rsp.
    a({0x48, 0x89, 0x20}, "mov", {q("rax"), reg("rsp")});
    a({0x48, 0x8b, 0x40, 0x08}, "mov", {reg("rax"), q("rax", "", 1, 8)});
    a({0x48, 0x89, 0x04, 0x25, 0x00, 0x00, 0x08, 0x81}, "mov", {absolute(8, current), reg("rax")});
    a({0x48, 0x8b, 0x50, 0x10}, "mov", {reg("rdx"), q("rax", "", 1, 0x10)});
    a({0x48, 0x89, 0x14, 0x25, 0x10, 0x00, 0x08, 0x81}, "mov", {absolute(8, stack_top), reg("rdx")});
    a({0x48, 0x8b, 0x50, 0x18}, "mov", {reg("rdx"), q("rax", "", 1, 0x18)});
    a({0x0f, 0x22, 0xda}, "mov", {reg("cr3"), reg("rdx")});
    a({0x48, 0x8b, 0x20}, "mov", {reg("rsp"), q("rax")});
    a({0x41, 0x5e}, "pop", {reg("r14")});
    a({0x41, 0x5d}, "pop", {reg("r13")});
    a({0x41, 0x5c}, "pop", {reg("r12")});
    a({0x5d}, "pop", {reg("rbp")});
    a({0x5b}, "pop", {reg("rbx")});
    a({0xc3}, "ret");

    // do_syscall_64
    a.at(kernel_base + 0x2000);
    // do_syscall_64 copies 16 bytes from the user address in rsi to the console through xmm0, then
    // switches tasks.
    a({0xf3, 0x0f, 0x6f, 0x06}, "movdqu", {reg("xmm0", 16), memory(16, "rsi")});
    a({0xf3, 0x0f, 0x7f, 0x04, 0x25, 0x00, 0x10, 0x08, 0x81}, "movdqu", {absolute(16, console), reg("xmm0", 16)});
    // The code before this call is 13 bytes long, so the call returns to kernel_base + 0x2012,
    // which is the value waiting_stack stores.
    a({0xe8, 0xee, 0xef, 0xff, 0xff}, "call", {target(kernel_base + 0x1000)});
    a({0xc3}, "ret");

    // entry_syscall
    a.at(kernel_base + 0x3000);
    // entry_syscall saves the user rsp, switches to the kernel stack top and pushes the user rsp,
    // r11 and rcx. The pops below restore them before sysretq.
    a({0x48, 0x89, 0x24, 0x25, 0x08, 0x00, 0x08, 0x81}, "mov", {absolute(8, user_rsp), reg("rsp")});
    a({0x48, 0x8b, 0x24, 0x25, 0x10, 0x00, 0x08, 0x81}, "mov", {reg("rsp"), absolute(8, stack_top)});
    a({0xff, 0x34, 0x25, 0x08, 0x00, 0x08, 0x81}, "push", {absolute(8, user_rsp)});
    a({0x41, 0x53}, "push", {reg("r11")});
    a({0x51}, "push", {reg("rcx")});
    // The 26 bytes before this call put its return at kernel_base + 0x301f, which waiting_stack
    // stores and entry_syscall's 31-byte static annotation ends at.
    a({0xe8, 0xe1, 0xef, 0xff, 0xff}, "call", {target(kernel_base + 0x2000)});
    a({0x59}, "pop", {reg("rcx")});
    a({0x41, 0x5b}, "pop", {reg("r11")});
    a({0x5c}, "pop", {reg("rsp")});
    a({0x48, 0x0f, 0x07}, "sysretq");

    // page_fault
    a.at(kernel_base + 0x3100);
    // page_fault skips 8 bytes of stack before iretq.
    a({0x48, 0x83, 0xc4, 0x08}, "add", {reg("rsp"), immediate(8)});
    a({0x48, 0xcf}, "iretq");

    return code;
}

// UTF-16LE bytes of an ASCII text.
std::string utf16(const std::string& ascii)
{
    // Each character is followed by a zero byte, so "ab" becomes 'a', 0, 'b', 0.
    std::string bytes;
    for (const char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

// Bytes are written low byte first, so le(0x1234, 2) gives 0x34, 0x12.
std::string le(std::uint64_t value, std::size_t size = 8)
{
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) {
        bytes += static_cast<char>(value >> (8 * i));
    }
    return bytes;
}

std::uint64_t task_address(std::size_t process) { return kernel_data + 0x100 + task_size * process; }

// The kernel stack of a process that has not run yet, seen from its top down: what its syscall
// entry pushed (user rsp, rflags, rip: main's loop head), the returns of its calls of
// do_syscall_64 and schedule, then schedule's pushes of rbx, rbp, r12, r13, r14. Returns the
// bytes from its saved rsp up to the top.
std::string waiting_stack(const SyntheticProcess& process, const SyntheticState& user)
{
    // The values run from the lowest address up. schedule pops r14, r13, r12, rbp and rbx, then
    // returns into do_syscall_64. That returns into entry_syscall, which pops rcx (user rip), r11
    // (rflags) and rsp (user stack top) before sysretq. This gives ten values, or 80 bytes.
    const std::uint64_t values[] = {
        process.r14, process.r13, process.r12, user.value("rbp"), user.value("rbx"),
        kernel_base + 0x2012,  // in do_syscall_64, after its call of schedule
        kernel_base + 0x301f,  // in entry_syscall, after its call of do_syscall_64
        user.rip, user.rflags, process.user_stack_top,
    };
    std::string bytes;
    for (const std::uint64_t value : values) {
        bytes += le(value);
    }
    return bytes;
}

}  // namespace

void check_span(std::uint64_t size)
{
    // Sizes up to max_span are accepted. readVirtual checks the requested size with this before
    // reading.
    if (size > max_span) {
        throw std::runtime_error("Size " + std::to_string(size) + " exceeds the limit of 16 MiB");
    }
}

// For example, "mov rax, qword ptr [rbx]". An instruction without operands prints its mnemonic
// alone.
std::string SyntheticInstruction::text() const
{
    std::string text = mnemonic;
    const char* separator = " ";
    for (const SyntheticOperand& operand : operands) {
        text += separator + operand.text;
        separator = ", ";
    }
    return text;
}

// Defined in trace_recording.cpp: runs the machine over the tables.
std::shared_ptr<const SyntheticRecording> record(const SyntheticTrace& trace);

SyntheticTrace build_synthetic_trace()
{
    SyntheticTrace trace;
    trace.version = "0.1-stand-in";
    trace.project = "synthetic";
    trace.trace_path = "/traces/synthetic";
    // Transitions run from 0 to 99999 and contexts from 0 to 100000.
    trace.transition_count = 100000;
    trace.bookmarks = {
        {0, 3, "start of main"},
        {1, 42, "the answer"},
    };

    trace.run_name = extracted::main_run_name;
    // Transition t has timestamp 1000000 + 7 * t, so transition 10 has 1000070.
    trace.tsc_start = 1000000;
    trace.tsc_step = 7;

    trace.counter = 0x403000;
    trace.buffer = 0x404000;
    trace.marker = "MARKER42";
    trace.kernel_data = kernel_data;
    trace.watchers = {
        {0, "counter", "the loop's counter", trace.counter, 8, SyntheticWatcher::Shown::unsigned_hex},
        {1, "buffer", "the marker's slots", trace.buffer, 64, SyntheticWatcher::Shown::utf8_text},
    };
    // The buffer address is passed in so that fill's slot displacement is the watched buffer.
    trace.code = program(trace.buffer);

    const auto gp = extracted::register_category::general_purpose;
    const auto all_purpose = extracted::symbolic_type::register_all_purpose;
    trace.registers = {
        {0, "rax", 8, gp, all_purpose, Shape::numeric},
        {1, "rbx", 8, gp, all_purpose, Shape::numeric},
        {2, "rcx", 8, gp, all_purpose, Shape::numeric},
        {3, "rdx", 8, gp, all_purpose, Shape::numeric},
        {4, "rsi", 8, gp, all_purpose, Shape::numeric},
        {5, "rdi", 8, gp, all_purpose, Shape::numeric},
        {6, "rbp", 8, gp, extracted::symbolic_type::register_stack, Shape::numeric},
        {7, "rsp", 8, gp, extracted::symbolic_type::register_stack, Shape::numeric},
        {8, "rip", 8, extracted::register_category::pc, extracted::symbolic_type::register_index, Shape::numeric},
        {27, "cs", 2, extracted::register_category::segment_register, extracted::symbolic_type::register_segment,
         Shape::numeric},
        {36, "r11", 8, gp, all_purpose, Shape::numeric},
        {37, "r12", 8, gp, all_purpose, Shape::numeric},
        {38, "r13", 8, gp, all_purpose, Shape::numeric},
        {39, "r14", 8, gp, all_purpose, Shape::numeric},
        {44, "cr3", 8, extracted::register_category::control_register, extracted::symbolic_type::register_internal,
         Shape::numeric},
        {85, "rflags", 8, extracted::register_category::flags, extracted::symbolic_type::register_flag,
         Shape::numeric},
        {141, "x87r0", 10, extracted::register_category::fpu, extracted::symbolic_type::register_fpu, Shape::floating},
        {260, "xmm0", 16, extracted::register_category::simd, extracted::symbolic_type::register_sse, Shape::vector},
    };
    trace.x87r0 = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f};  // 1.0

    // read_linear, write_linear and mapped_length walk these mappings. An address in none of them
    // is unmapped.
    trace.mappings = {
        {0x400000, 0x100000, 0x100000},                // the program: code, strings, data
        {0x7ffe0000, 0x300000, 0x10000},               // the user stacks
        {0xffffffff81000000ull, 0x1000000, 0x100000},  // the kernel: code, data, kernel stacks
    };
    // The two regions cover 0 to 0x9f000 and 0x100000 to 0x2000000. The framebuffer's 1228800
    // bytes (2560 * 480) from 0x1e00000 end at 0x1f2c000, inside the second region.
    trace.physical_memory = {{0x0, 0x9f000}, {0x100000, 0x1f00000}};
    trace.framebuffer.width = 640;
    trace.framebuffer.height = 480;
    trace.framebuffer.bpp = 4;
    trace.framebuffer.line_size = 2560;
    trace.framebuffer.total_size = 1228800;
    trace.framebuffer.address = extracted::PhysicalAddress(0x1e00000);
    // An fs-relative offset of 0x2000 designates linear 0x402000.
    trace.fs_base = 0x400000;

    trace.processes = {
        {1, 0, 0x1000, "init", 0x7ffef000, kernel_base + 0xf4000, 5, 0x402080, 13, 1001},
        {42, 1, 0x2000, "demo", 0x7ffeb000, kernel_base + 0xf8000, 0, 0x402000, 13, 1042},
        {43, 42, 0x3000, "worker", 0x7ffe7000, kernel_base + 0xfc000, 4, 0x402040, 20, 1043},
    };
    // Each process gets two stacks of 0x4000 bytes: user stack 2i and kernel stack 2i + 1. demo,
    // for example, gets stacks 2 and 3.
    for (std::size_t i = 0; i < trace.processes.size(); ++i) {
        const SyntheticProcess& process = trace.processes[i];
        trace.stacks.push_back({2 * i, i, false, process.user_stack_top, 0x4000});
        trace.stacks.push_back({2 * i + 1, i, true, process.kernel_stack_top, 0x4000});
    }

    // Context 0: init at main's loop head, the counter's value just loaded.
    const std::uint64_t initial_count = 0x2a;
    SyntheticState& state = trace.initial_state;
    const SyntheticProcess& init = trace.processes.front();
    // rax starts equal to the counter's stored value, as if the loop head's load had just run.
    state.value("rax") = initial_count;
    state.value("rbx") = trace.counter;
    state.value("rsp") = init.user_stack_top;
    state.value("r12") = init.r12;
    state.value("r13") = init.r13;
    state.value("r14") = init.r14;
    state.rip = 0x401000;
    state.rflags = 0x202;
    state.cs = 0x33;
    state.cr3 = init.asid;

    // The buffer as iterations up to the counter's value left it: the pattern in the slots of
    // the last four.
    std::string slots(64, '\0');
    // n runs from 0x27 to 0x2a, so slots 7, 0, 1 and 2 (n & 7) hold the marker.
    for (std::uint64_t n = initial_count - 3; n <= initial_count; ++n) {
        slots.replace(8 * (n & 7), 8, trace.marker);
    }
    // The kernel's data: the current task (init), the saved user rsp, init's kernel stack top;
    // the tasks; the stacks of the processes that wait in schedule.
    std::string kernel(0x100 + task_size * trace.processes.size(), '\0');
    kernel.replace(0, 8, le(task_address(0)));
    kernel.replace(0x10, 8, le(init.kernel_stack_top));
    // After init's first switch, demo and worker alternate, since each one's next is the other.
    const std::size_t next[] = {1, 2, 1};  // init -> demo <-> worker
    std::vector<SyntheticBlob> waiting;
    for (std::size_t i = 0; i < trace.processes.size(); ++i) {
        const SyntheticProcess& process = trace.processes[i];
        std::uint64_t saved_rsp = 0;
        // init is running, so its saved_rsp stays 0. A waiting process starts from a copy of the
        // initial state on its own user stack, so it resumes at main's loop head.
        if (i != 0) {
            SyntheticState user = state;
            user.value("rsp") = process.user_stack_top;
            const std::string stack = waiting_stack(process, user);
            // The saved rsp is the kernel stack top minus the 80 bytes laid out below it.
            saved_rsp = process.kernel_stack_top - stack.size();
            waiting.push_back({saved_rsp, stack});
        }
        // The fields sit at offsets 0, 8, 0x10, 0x18 and 0x20. schedule reads them at those
        // offsets, and the "task" debug type describes the same layout. The 40 bytes fit in the
        // 0x40-byte record.
        const std::string task = le(saved_rsp) + le(task_address(next[i])) + le(process.kernel_stack_top) +
                                 le(process.asid) + le(process.pid);
        kernel.replace(0x100 + task_size * i, task.size(), task);
    }
    // These blobs are memory contents at context 0. The waiting stacks are appended after them.
    trace.blobs = {
        {0x402000, std::string("Hello, world!\0", 14)},
        {0x402040, utf16("config.ini") + std::string(2, '\0')},
        {0x402080, std::string("/usr/bin/demo\0", 14)},
        {trace.counter, le(initial_count)},
        {trace.buffer, slots},
        {kernel_data, kernel},
    };
    trace.blobs.insert(trace.blobs.end(), waiting.begin(), waiting.end());

    // symbol_at takes the last symbol in list order whose rva is at or below the address, so each
    // list keeps rising rvas.
    trace.user_binaries = {
        {"/usr/bin/demo", 0x400000, 0x100000,
         {{"main", 0x1000, "int main(void)", 0},
          {"compute", 0x1080, "long compute(long)", 0},
          {"fill", 0x10c0, "void fill(long)", 0},
          {"greeting", 0x2000, "const char greeting[]", 1},
          {"counter", 0x3000, "long counter", 1},
          {"buffer", 0x4000, "long buffer[8]", 1}}},
        {"/lib/libc.so.6", 0x7f0000000000ull, 0x200000,
         {{"malloc", 0x9a000, "void* malloc(size_t)", 0}, {"free", 0x9a400, "void free(void*)", 0}}},
    };
    trace.kernel_binaries = {
        {"/boot/vmlinuz", kernel_base, 0x100000,
         {{"schedule", 0x1000, "void schedule(void)", 0},
          {"do_syscall_64", 0x2000, "void do_syscall_64(void)", 0},
          {"entry_syscall", 0x3000, "void entry_syscall(void)", 0},
          {"page_fault", 0x3100, "void page_fault(void)", 0},
          {"current_task", 0x80000, "struct task* current_task", 1},
          {"tasks", 0x80100, "struct task tasks[3]", 1},
          {"console", 0x81000, "char console[16]", 1}}},
    };

    // The kernel's task (K+0x80100 + 0x40 i) as its debug file describes it: three levels deep
    // through cr3's bitfields, and a pointer to a declaration of itself.
    using Kind = SyntheticTypeKind;
    const std::string kernel_path = "/boot/vmlinuz";
    const std::string program_path = "/usr/bin/demo";
    trace.debug_types = {
        {kernel_path, "u64", Kind::u64, 8, {}},
        {kernel_path, "struct task", Kind::struct_declaration, 0x40, {}},
        {kernel_path, "task *", Kind::pointer, 8, {{"", "struct task", 0, 0, 0, 0}}},
        {kernel_path, "cr3_bits", Kind::struct_type, 8,
         {{"pcid", "u64", 0, 0, 12, 0}, {"base", "u64", 0, 12, 40, 0}}},
        {kernel_path, "task", Kind::struct_type, 0x40,
         {{"saved_rsp", "u64", 0, 0, 0, 0},
          {"next", "task *", 8, 0, 0, 0},
          {"kernel_stack_top", "u64", 0x10, 0, 0, 0},
          {"cr3", "cr3_bits", 0x18, 0, 0, 0},
          {"pid", "u64", 0x20, 0, 0, 0}}},
        {kernel_path, "task_state", Kind::enum_type, 4, {{"running", "", 0, 0, 0, 0}, {"waiting", "", 0, 0, 0, 1}}},
        {program_path, "long", Kind::i64, 8, {}},
        {program_path, "char", Kind::u8, 1, {}},
        {program_path, "long[8]", Kind::array, 64, {{"", "long", 0, 0, 0, 8}}},
        {program_path, "char[16]", Kind::array, 16, {{"", "char", 0, 0, 0, 16}}},
    };

    // String 2 holds the UTF-16LE bytes and is flagged true, unlike the two byte strings.
    trace.strings = {
        {1, 0x402000, "Hello, world!", false},
        {2, 0x402040, utf16("config.ini"), true},
        {3, 0x402080, "/usr/bin/demo", false},
    };
    trace.logs = {
        {"Trace loaded", level::success, std::nullopt},
        {"Missing symbols for /lib/libc.so.6", level::warning, 40},
        {"Unsupported instruction skipped", level::error, 41},
    };
    trace.devices = {{"e1000", "eth0", 17}, {"usb", "port1", 3}};
    extracted::mini_sequence head;
    head.address = extracted::VirtualAddress(0x401000);
    // 0x40 bytes from main's start cover main's 54 bytes of code.
    head.size = 0x40;
    head.annotations = {"loop head"};
    extracted::mini_sequence syscall_entry;
    syscall_entry.address = extracted::VirtualAddress(kernel_base + 0x3000);
    // 31 bytes reach the end of entry_syscall's call of do_syscall_64.
    syscall_entry.size = 31;
    syscall_entry.annotations = {"syscall entry", "switches stacks"};
    trace.static_annotations = {head, syscall_entry};
    // init's first page fault (sequence 3) and its syscall (sequence 18)
    trace.dynamic_annotations = {
        {3, {{-1, "first page fault"}}},
        {18, {{-1, "syscall of init"}, {0, "saves the user stack"}}},
    };
    trace.service_timeout = 30;
    // The taint analyses report these codes over their whole range, before the lifting warnings.
    trace.taint_warning_codes = {0x0006, 0x8001};
    // Transition 50000 reports mode 8 instead of x86-64.
    trace.reported_modes = {{50000, 8}};

    // record runs the machine over the finished tables, so it must come last.
    trace.recording = record(trace);
    return trace;
}

SyntheticTrace synthetic_trace()
{
    // The static local is built once, on the first call. Each call returns a copy, and the copies
    // share the recording through its shared_ptr.
    static const SyntheticTrace trace = build_synthetic_trace();
    return trace;
}

std::uint64_t SyntheticTrace::tsc(std::uint64_t transition) const
{
    return tsc_start + tsc_step * transition;
}

std::uint64_t SyntheticTrace::checked_transition(std::uint64_t transition) const
{
    // Valid transitions are 0 to transition_count - 1.
    if (transition >= transition_count) {
        throw std::runtime_error("Unknown transition id " + std::to_string(transition));
    }
    return transition;
}

std::uint64_t SyntheticTrace::checked_context(std::uint64_t context) const
{
    // Contexts include transition_count itself, which is the state after the last transition.
    if (context > transition_count) {
        throw std::runtime_error("Unknown context id " + std::to_string(context));
    }
    return context;
}

const SyntheticInstruction* SyntheticTrace::instruction_of(std::uint64_t address) const
{
    // The binary search needs the code sorted by address. An address inside an instruction, such
    // as 0x401001, gives null.
    const auto at = std::lower_bound(code.begin(), code.end(), address,
                                     [](const SyntheticInstruction& i, std::uint64_t a) { return i.address < a; });
    return at != code.end() && at->address == address ? &*at : nullptr;
}

const SyntheticRegister* SyntheticTrace::find_register(const std::string& name) const
{
    // This is a linear search, and the first register with that name wins.
    for (const SyntheticRegister& reg : registers) {
        if (reg.name == name) {
            return &reg;
        }
    }
    return nullptr;
}

const SyntheticMapping* SyntheticTrace::mapping_at(std::uint64_t linear) const
{
    for (const SyntheticMapping& mapping : mappings) {
        // The difference test accepts linear through linear + size - 1 without computing the end
        // address.
        if (linear >= mapping.linear && linear - mapping.linear < mapping.size) {
            return &mapping;
        }
    }
    return nullptr;
}

std::optional<std::uint64_t> SyntheticTrace::physical_of(std::uint64_t linear) const
{
    if (const SyntheticMapping* mapping = mapping_at(linear)) {
        return mapping->physical + (linear - mapping->linear);
    }
    return std::nullopt;
}

std::uint64_t SyntheticTrace::mapped_length(std::uint64_t linear, std::uint64_t size) const
{
    // The walk continues across adjacent mappings and stops at the first unmapped byte. For
    // 0x4ffff8 with size 16, the program mapping ends at 0x500000 and no mapping starts there, so
    // the result is 8. A size of 0 gives 0.
    std::uint64_t length = 0;
    while (length < size) {
        const SyntheticMapping* mapping = mapping_at(linear + length);
        if (mapping == nullptr) {
            break;
        }
        length += std::min(size - length, mapping->size - (linear + length - mapping->linear));
    }
    return length;
}

void MemoryWrites::write(std::uint64_t physical, std::vector<std::uint8_t> bytes)
{
    // Empty writes are dropped.
    if (!bytes.empty()) {
        // Writes stay in call order, and apply replays them in that order, so a later write to the
        // same byte wins.
        writes_.emplace_back(physical, std::move(bytes));
    }
}

void MemoryWrites::apply(std::uint64_t physical, std::vector<std::uint8_t>& bytes) const
{
    for (const auto& [at, written] : writes_) {
        // Only the overlap is copied. When there is none, begin is not below end and nothing
        // changes. A 4-byte write at 0x1000 read from 0x1002 sets bytes[0] and bytes[1] from
        // written[2] and written[3].
        const std::uint64_t begin = std::max(at, physical);
        const std::uint64_t end = std::min(at + written.size(), physical + bytes.size());
        for (std::uint64_t p = begin; p < end; ++p) {
            bytes[p - physical] = written[p - at];
        }
    }
}

std::uint64_t SyntheticTrace::linear_of(const extracted::VirtualAddress& address) const
{
    // Only fs adds a base. Every other segment designates the offset itself.
    return address.segment_register == extracted::SegmentRegister::fs ? fs_base + address.offset : address.offset;
}

void SyntheticTrace::write_linear(MemoryWrites& writes, std::uint64_t linear,
                                  const std::vector<std::uint8_t>& bytes) const
{
    // The bytes are split at mapping boundaries so that each chunk is contiguous in physical
    // memory. Callers check mapped_length first, as writeVirtual does, because an unmapped byte
    // throws.
    std::uint64_t done = 0;
    while (done < bytes.size()) {
        const std::uint64_t at = linear + done;
        const SyntheticMapping* mapping = mapping_at(at);
        if (mapping == nullptr) {
            throw std::logic_error("write_linear to unmapped memory");
        }
        const std::uint64_t chunk = std::min<std::uint64_t>(bytes.size() - done, mapping->size - (at - mapping->linear));
        writes.write(mapping->physical + (at - mapping->linear),
                     std::vector<std::uint8_t>(bytes.begin() + done, bytes.begin() + done + chunk));
        done += chunk;
    }
}

std::vector<std::uint8_t> SyntheticTrace::read_linear(std::uint64_t linear, std::uint64_t size,
                                                      std::uint64_t context, const MemoryWrites* writes) const
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size);
    // Each chunk is read from physical memory as of `context`, with the connection's writes
    // applied when `writes` is given.
    while (bytes.size() < size) {
        const std::uint64_t at = linear + bytes.size();
        const SyntheticMapping* mapping = mapping_at(at);
        if (mapping == nullptr) {
            throw std::logic_error("read_linear of unmapped memory");
        }
        const std::uint64_t chunk = std::min(size - bytes.size(), mapping->size - (at - mapping->linear));
        const auto read = read_physical(mapping->physical + (at - mapping->linear), chunk, context, writes);
        bytes.insert(bytes.end(), read.begin(), read.end());
    }
    return bytes;
}

bool SyntheticTrace::physical_available(std::uint64_t physical, std::uint64_t size) const
{
    for (const extracted::PhysicalMemoryRegion& region : physical_memory) {
        // The span must lie within one region. For the framebuffer at 0x1e00000 in the region from
        // 0x100000, the offset is 0x1d00000 and 0x200000 bytes remain, so 1228800 bytes fit. A
        // span across the gap between regions fails.
        if (physical >= region.begin && physical - region.begin <= region.size &&
            size <= region.size - (physical - region.begin)) {
            return true;
        }
    }
    return false;
}

const SyntheticBinary* SyntheticTrace::binary_at(std::uint64_t linear) const
{
    // User binaries are searched before kernel ones, and the first binary containing the address
    // is returned.
    for (const auto* binaries : {&user_binaries, &kernel_binaries}) {
        for (const SyntheticBinary& binary : *binaries) {
            if (linear >= binary.base && linear - binary.base < binary.size) {
                return &binary;
            }
        }
    }
    return nullptr;
}

const SyntheticSymbol* SyntheticTrace::symbol_at(const SyntheticBinary& binary, std::uint64_t rva)
{
    const SyntheticSymbol* found = nullptr;
    // This gives null below the first rva. In /usr/bin/demo, rva 0x1090 gives compute.
    for (const SyntheticSymbol& symbol : binary.symbols) {
        if (symbol.rva <= rva) {
            found = &symbol;
        }
    }
    return found;
}

}  // namespace kavel::testserver
