#include "testserver/trace_data.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace kavel::testserver {

namespace {

using Kind = SyntheticOperand::Kind;
using Shape = SyntheticRegister::Shape;
using access_type = extracted::memory_access::access_type;
using level = engine::log::level_type;

SyntheticOperand reg(const std::string& name) { return {Kind::reg, name, name, 0}; }
SyntheticOperand memory(const std::string& text, std::uint64_t address) { return {Kind::memory, text, "", address}; }
SyntheticOperand immediate(const std::string& text) { return {Kind::immediate, text, "", 0}; }
SyntheticOperand target() { return {Kind::target, "", "", 0}; }

// UTF-16LE bytes of an ASCII text.
std::string utf16(const std::string& ascii)
{
    std::string bytes;
    for (const char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

}  // namespace

void check_span(std::uint64_t size)
{
    if (size > max_span) {
        throw std::runtime_error("Size " + std::to_string(size) + " exceeds the limit of 16 MiB");
    }
}

SyntheticTrace synthetic_trace()
{
    SyntheticTrace trace;
    trace.version = "0.1-stand-in";
    trace.project = "synthetic";
    trace.trace_path = "/traces/synthetic";
    trace.transition_count = 100000;
    trace.bookmarks = {
        {0, 3, "start of main"},
        {1, 42, "the answer"},
    };

    trace.run_name = extracted::main_run_name;
    trace.tsc_start = 1000000;
    trace.tsc_step = 7;

    // The counter lives at 0x403000 (rbx); the loop increments it and spins rcx against rdx.
    const std::uint64_t counter = 0x403000;
    trace.loop = {
        {"mov", {reg("rax"), memory("qword ptr [rbx]", counter)}, {0x48, 0x8b, 0x03}, {"rbx"}, {"rax"}},
        {"add", {reg("rax"), immediate("1")}, {0x48, 0x83, 0xc0, 0x01}, {"rax"}, {"rax", "rflags"}},
        {"mov", {memory("qword ptr [rbx]", counter), reg("rax")}, {0x48, 0x89, 0x03}, {"rbx", "rax"}, {}},
        {"inc", {reg("rcx")}, {0x48, 0xff, 0xc1}, {"rcx"}, {"rcx", "rflags"}},
        {"cmp", {reg("rcx"), reg("rdx")}, {0x48, 0x39, 0xd1}, {"rcx", "rdx"}, {"rflags"}},
        {"push", {reg("rax")}, {0x50}, {"rax", "rsp"}, {"rsp"}},
        {"pop", {reg("rax")}, {0x58}, {"rsp"}, {"rax", "rsp"}},
        {"lea", {reg("rsi"), immediate("[rip + 0x10]")}, {0x48, 0x8d, 0x35, 0x10, 0x00, 0x00, 0x00}, {"rip"}, {"rsi"}},
        {"xor", {reg("rdi"), reg("rdi")}, {0x48, 0x31, 0xff}, {"rdi"}, {"rdi", "rflags"}},
        {"jne", {target()}, {0x75, 0xe2}, {"rflags"}, {"rip"}},
    };
    trace.sequence_length = trace.loop.size();
    trace.code_address = 0x401000;
    trace.block_count = 4;
    trace.block_stride = 0x40;
    trace.exceptions = {{41, "page fault"}};

    const auto gp = extracted::register_category::general_purpose;
    const auto all_purpose = extracted::symbolic_type::register_all_purpose;
    trace.registers = {
        {0, "rax", 8, gp, all_purpose, Shape::numeric},
        {1, "rbx", 8, gp, all_purpose, Shape::numeric},
        {2, "rcx", 8, gp, all_purpose, Shape::numeric},
        {3, "rdx", 8, gp, all_purpose, Shape::numeric},
        {4, "rsi", 8, gp, all_purpose, Shape::numeric},
        {5, "rdi", 8, gp, all_purpose, Shape::numeric},
        {7, "rsp", 8, gp, extracted::symbolic_type::register_stack, Shape::numeric},
        {8, "rip", 8, extracted::register_category::pc, extracted::symbolic_type::register_index, Shape::numeric},
        {27, "cs", 2, extracted::register_category::segment_register, extracted::symbolic_type::register_segment,
         Shape::numeric},
        {44, "cr3", 8, extracted::register_category::control_register, extracted::symbolic_type::register_internal,
         Shape::numeric},
        {85, "rflags", 8, extracted::register_category::flags, extracted::symbolic_type::register_flag,
         Shape::numeric},
        {141, "x87r0", 10, extracted::register_category::fpu, extracted::symbolic_type::register_fpu, Shape::floating},
        {260, "xmm0", 16, extracted::register_category::simd, extracted::symbolic_type::register_sse, Shape::vector},
    };

    trace.mappings = {
        {0x400000, 0x100000, 0x100000},                  // the program: code, strings, data
        {0x7ffe0000, 0x300000, 0x10000},                 // the stack
        {0xffffffff81000000ull, 0x1000000, 0x100000},    // the kernel
    };
    trace.physical_memory = {{0x0, 0x9f000}, {0x100000, 0x1f00000}};
    trace.blobs = {
        {0x402000, std::string("Hello, world!\0", 14)},
        {0x402040, utf16("config.ini") + std::string(2, '\0')},
        {0x402080, std::string("/usr/bin/demo\0", 14)},
        {counter, std::string("\x2a\0\0\0\0\0\0\0", 8)},
    };
    trace.framebuffer.width = 640;
    trace.framebuffer.height = 480;
    trace.framebuffer.bpp = 4;
    trace.framebuffer.line_size = 2560;
    trace.framebuffer.total_size = 1228800;
    trace.framebuffer.address = extracted::PhysicalAddress(0x1e00000);
    trace.fs_base = 0x400000;

    trace.processes = {
        {1, 0, 0x1000, "init", 0},
        {42, 1, 0x2000, "demo", 40},
        {43, 42, 0x3000, "worker", 70},
    };
    trace.user_binaries = {
        {"/usr/bin/demo", 0x400000, 0x100000,
         {{"main", 0x1000, "int main(void)", 0},
          {"compute", 0x1080, "long compute(long)", 0},
          {"greeting", 0x2000, "const char greeting[]", 1}}},
        {"/lib/libc.so.6", 0x7f0000000000ull, 0x200000,
         {{"malloc", 0x9a000, "void* malloc(size_t)", 0}, {"free", 0x9a400, "void free(void*)", 0}}},
    };
    trace.kernel_binaries = {
        {"/boot/vmlinuz", 0xffffffff81000000ull, 0x100000,
         {{"schedule", 0x1000, "void schedule(void)", 0}, {"do_syscall_64", 0x2000, "void do_syscall_64(void)", 0}}},
    };
    trace.stack_switches = {40, 70, 95};

    trace.accesses = {
        {3, counter, 8, access_type::write, 1},
        {5, counter, 8, access_type::read, 1},
        {12, 0x402080, 13, access_type::read, 0x6e69622f7273752f},
        {13, counter, 8, access_type::write, 2},
        {15, counter, 8, access_type::read, 2},
        {20, 0x7ffeeff8, 8, access_type::write, 0x401005},
        {21, 0x7ffeeff8, 8, access_type::read, 0x401005},
        {50, 0x402000, 13, access_type::read, 0x77202c6f6c6c6548},
        {60, 0x402040, 20, access_type::write, 0x0066006e006f0063},
        {61, 0x402040, 20, access_type::read, 0x0066006e006f0063},
        {77, 0x402000, 13, access_type::read, 0x77202c6f6c6c6548},
    };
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
    head.address = extracted::VirtualAddress(trace.code_address);
    head.size = 0x40;
    head.annotations = {"loop head"};
    trace.static_annotations = {head};
    trace.service_timeout = 30;
    trace.taint_warning_codes = {0x0006, 0x8001};
    return trace;
}

std::uint64_t SyntheticTrace::sequence_count() const
{
    return (transition_count + sequence_length - 1) / sequence_length;
}

std::uint64_t SyntheticTrace::block_of_sequence(std::uint64_t sequence) const
{
    return sequence % block_count;
}

std::uint64_t SyntheticTrace::block_address(std::uint64_t block) const
{
    return code_address + block * block_stride;
}

std::uint64_t SyntheticTrace::instruction_offset(std::uint64_t index) const
{
    std::uint64_t offset = 0;
    for (std::uint64_t i = 0; i < index && i < loop.size(); ++i) {
        offset += loop[i].bytes.size();
    }
    return offset;
}

std::uint64_t SyntheticTrace::loop_size() const
{
    return instruction_offset(loop.size());
}

std::uint64_t SyntheticTrace::pc(std::uint64_t transition) const
{
    const std::uint64_t sequence = transition / sequence_length;
    return block_address(block_of_sequence(sequence)) + instruction_offset(transition % sequence_length);
}

std::uint64_t SyntheticTrace::tsc(std::uint64_t transition) const
{
    return tsc_start + tsc_step * transition;
}

const SyntheticInstruction& SyntheticTrace::instruction_at(std::uint64_t transition) const
{
    return loop[transition % sequence_length];
}

std::uint64_t SyntheticTrace::block_start(std::uint64_t transition) const
{
    return block_address(block_of_sequence(transition / sequence_length));
}

std::string SyntheticTrace::operand_text(const SyntheticOperand& operand, std::uint64_t transition) const
{
    if (operand.kind != SyntheticOperand::Kind::target) {
        return operand.text;
    }
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(block_start(transition)));
    return text;
}

std::string SyntheticTrace::instruction_text(std::uint64_t transition) const
{
    const SyntheticInstruction& instruction = instruction_at(transition);
    std::string text = instruction.mnemonic;
    const char* separator = " ";
    for (const SyntheticOperand& operand : instruction.operands) {
        text += separator + operand_text(operand, transition);
        separator = ", ";
    }
    return text;
}

const SyntheticProcess& SyntheticTrace::process_at(std::uint64_t transition) const
{
    const SyntheticProcess* found = &processes.front();
    for (const SyntheticProcess& process : processes) {
        if (process.first_transition <= transition) {
            found = &process;
        }
    }
    return *found;
}

std::vector<std::uint8_t> SyntheticTrace::register_bytes(const SyntheticRegister& reg, std::uint64_t context) const
{
    std::vector<std::uint8_t> bytes(reg.size, 0);
    if (reg.shape == Shape::floating) {
        for (std::uint64_t i = 0; i < reg.size; ++i) {
            bytes[i] = static_cast<std::uint8_t>(context + i);
        }
        return bytes;
    }
    if (reg.shape == Shape::vector) {
        for (std::uint64_t i = 0; i < reg.size; ++i) {
            bytes[i] = static_cast<std::uint8_t>(i);
        }
        return bytes;
    }
    std::uint64_t value = 0;
    if (reg.name == "rax") {
        value = context;
    } else if (reg.name == "rbx") {
        value = 0x403000;
    } else if (reg.name == "rcx") {
        value = context / sequence_length;
    } else if (reg.name == "rdx") {
        value = transition_count;
    } else if (reg.name == "rsp") {
        value = 0x7ffef000;
    } else if (reg.name == "rip") {
        value = pc(context);
    } else if (reg.name == "cs") {
        value = 0x33;
    } else if (reg.name == "cr3") {
        value = process_at(context).asid;
    } else if (reg.name == "rflags") {
        value = 0x202 | (context % 2 == 1 ? 0x40 : 0);
    }
    for (std::uint64_t i = 0; i < reg.size && i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

const SyntheticRegister* SyntheticTrace::find_register(const std::string& name) const
{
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
    if (!bytes.empty()) {
        writes_.emplace_back(physical, std::move(bytes));
    }
}

void MemoryWrites::apply(std::uint64_t physical, std::vector<std::uint8_t>& bytes) const
{
    for (const auto& [at, written] : writes_) {
        const std::uint64_t begin = std::max(at, physical);
        const std::uint64_t end = std::min(at + written.size(), physical + bytes.size());
        for (std::uint64_t p = begin; p < end; ++p) {
            bytes[p - physical] = written[p - at];
        }
    }
}

std::uint64_t SyntheticTrace::linear_of(const extracted::VirtualAddress& address) const
{
    return address.segment_register == extracted::SegmentRegister::fs ? fs_base + address.offset : address.offset;
}

void SyntheticTrace::write_linear(MemoryWrites& writes, std::uint64_t linear,
                                  const std::vector<std::uint8_t>& bytes) const
{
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
                                                      const MemoryWrites* writes) const
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
        const std::uint64_t at = linear + bytes.size();
        const SyntheticMapping* mapping = mapping_at(at);
        if (mapping == nullptr) {
            throw std::logic_error("read_linear of unmapped memory");
        }
        const std::uint64_t chunk = std::min(size - bytes.size(), mapping->size - (at - mapping->linear));
        const auto read = read_physical(mapping->physical + (at - mapping->linear), chunk, writes);
        bytes.insert(bytes.end(), read.begin(), read.end());
    }
    return bytes;
}

bool SyntheticTrace::physical_available(std::uint64_t physical, std::uint64_t size) const
{
    for (const extracted::PhysicalMemoryRegion& region : physical_memory) {
        if (physical >= region.begin && physical - region.begin <= region.size &&
            size <= region.size - (physical - region.begin)) {
            return true;
        }
    }
    return false;
}

std::vector<std::uint8_t> SyntheticTrace::read_physical(std::uint64_t physical, std::uint64_t size,
                                                        const MemoryWrites* writes) const
{
    std::vector<std::uint8_t> bytes(size, 0);
    // Copies `placed` (lying at physical address `at`) where it overlaps the bytes read.
    const auto overlay = [&](std::uint64_t at, const std::uint8_t* placed, std::uint64_t length) {
        const std::uint64_t begin = std::max(at, physical);
        const std::uint64_t end = std::min(at + length, physical + size);
        for (std::uint64_t p = begin; p < end; ++p) {
            bytes[p - physical] = placed[p - at];
        }
    };
    std::vector<std::uint8_t> code;
    for (const SyntheticInstruction& instruction : loop) {
        code.insert(code.end(), instruction.bytes.begin(), instruction.bytes.end());
    }
    for (std::uint64_t block = 0; block < block_count; ++block) {
        if (const auto at = physical_of(block_address(block))) {
            overlay(*at, code.data(), code.size());
        }
    }
    for (const SyntheticBlob& blob : blobs) {
        if (const auto at = physical_of(blob.linear)) {
            overlay(*at, reinterpret_cast<const std::uint8_t*>(blob.bytes.data()), blob.bytes.size());
        }
    }
    if (writes != nullptr) {
        writes->apply(physical, bytes);
    }
    return bytes;
}

const SyntheticBinary* SyntheticTrace::binary_at(std::uint64_t linear) const
{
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
    for (const SyntheticSymbol& symbol : binary.symbols) {
        if (symbol.rva <= rva) {
            found = &symbol;
        }
    }
    return found;
}

}  // namespace kavel::testserver
