// The synthetic trace agrees with its own code: every memory access is one that its instruction
// makes, loads read what the last store wrote, registers hold what loads brought, and frames,
// rings and processes follow from the instructions run.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "testserver/trace_data.hpp"

namespace kavel::testserver {
namespace {

using access_type = extracted::memory_access::access_type;

// A function-local static, so the trace is built once and shared by every test in this file.
const SyntheticTrace& trace()
{
    static const SyntheticTrace recorded = synthetic_trace();
    return recorded;
}

// The start (init, the switches to demo and worker, the three page faults) and the end.
const std::pair<std::uint64_t, std::uint64_t> windows[] = {{0, 600}, {99400, 100000}};

// Assembles up to eight bytes as little-endian, with bytes[0] lowest; for example {0x01, 0x02}
// gives 0x0201. Bytes past the eighth are ignored.
std::uint64_t le(const std::vector<std::uint8_t>& bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) {
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    return value;
}

// One access a transition must make: its linear address, its size in bytes, and whether it reads
// or writes.
struct Expected {
    std::uint64_t linear;
    std::uint64_t size;
    access_type type;
};

// The accesses that transition t must make, in order, from its instruction and the registers of
// context t.
std::vector<Expected> expected_accesses(std::uint64_t t)
{
    // The state at context t is the one before transition t runs, so rsp and the address registers
    // are their values on entry.
    const SyntheticState state = trace().state_at(t);
    const std::uint64_t rsp = state.value("rsp");
    std::vector<Expected> expected;
    if (trace().exception_at(t)) {
        // ss, rsp, rflags, cs, rip and the error code onto the kernel stack.
        const std::uint64_t top = le(trace().read_linear(trace().kernel_data + 0x10, 8, t));
        for (std::uint64_t i = 1; i <= 6; ++i) {
            expected.push_back({top - 8 * i, 8, access_type::write});
        }
        return expected;
    }
    const SyntheticInstruction& instruction = trace().instruction_at(t);
    // The effective address is displacement + base + index * scale, with an empty base or index
    // counting as 0.
    const auto address = [&](const SyntheticOperand& operand) {
        return operand.value + (operand.base.empty() ? 0 : state.value(operand.base)) +
               (operand.index.empty() ? 0 : state.value(operand.index) * operand.scale);
    };
    const auto& operands = instruction.operands;
    const std::string& m = instruction.mnemonic;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        if (operands[i].kind == SyntheticOperand::Kind::memory) {
            // A memory first operand is the destination and so a write, except for push, which
            // reads that operand before the stack write below.
            const bool stored = i == 0 && m != "push";
            expected.push_back({address(operands[i]), operands[i].size, stored ? access_type::write : access_type::read});
        }
    }
    // The implicit stack access comes after the operand accesses: push and call write 8 bytes
    // below rsp, pop and ret read at rsp, and iretq reads five 8-byte values upward from rsp.
    if (m == "push" || m == "call") {
        expected.push_back({rsp - 8, 8, access_type::write});
    } else if (m == "pop" || m == "ret") {
        expected.push_back({rsp, 8, access_type::read});
    } else if (m == "iretq") {
        for (std::uint64_t i = 0; i < 5; ++i) {
            expected.push_back({rsp + 8 * i, 8, access_type::read});
        }
    }
    return expected;
}

TEST(SyntheticTrace, EveryTransitionMakesTheAccessesOfItsInstruction)
{
    for (const auto& [first, end] : windows) {
        for (std::uint64_t t = first; t < end; ++t) {
            SCOPED_TRACE("transition " + std::to_string(t) + ": " + trace().instruction_at(t).text());
            // access_rows gives the half-open rows of accesses() made by transitions t to t + 1.
            // The count must match before the rows are checked one by one.
            const auto [row, row_end] = trace().access_rows(t, t + 1);
            const auto expected = expected_accesses(t);
            ASSERT_EQ(row_end - row, expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                const SyntheticAccess& access = trace().accesses()[row + i];
                EXPECT_EQ(access.transition, t);
                EXPECT_EQ(access.linear, expected[i].linear);
                // Each access's physical address must be the trace's own translation of its linear
                // address.
                EXPECT_EQ(access.physical, trace().physical_of(access.linear));
                EXPECT_EQ(access.size, expected[i].size);
                EXPECT_EQ(access.type, expected[i].type);
            }
        }
    }
}

// Memory at context t is the start's, then every store before transition t, computed here by
// laying the stores one after the other over a map of bytes: loads read it, and a store shows
// from the next context on.
TEST(SyntheticTrace, LoadsReadWhatTheLastStoreWrote)
{
    const auto& accesses = trace().accesses();
    std::unordered_map<std::uint64_t, std::uint8_t> stored;  // by physical address
    const auto memory_before = [&](const SyntheticAccess& access) {
        // The bytes at context 0, overlaid with every byte stored so far; this is the memory the
        // trace should show before this access.
        std::vector<std::uint8_t> bytes = trace().read_physical(access.physical, access.size, 0);
        for (std::uint64_t i = 0; i < access.size; ++i) {
            const auto found = stored.find(access.physical + i);
            if (found != stored.end()) {
                bytes[i] = found->second;
            }
        }
        return bytes;
    };
    // row is not reset between windows, so stores made between the two windows still enter the
    // map; only the checks are limited to rows inside a window.
    std::size_t row = 0;
    for (const auto& [first, end] : windows) {
        const auto [row_first, row_end] = trace().access_rows(first, end);
        for (; row < row_end; ++row) {
            const SyntheticAccess& access = accesses[row];
            if (row >= row_first) {
                SCOPED_TRACE("access " + std::to_string(row) + " at transition " + std::to_string(access.transition));
                const auto memory = memory_before(access);
                // Memory at the access's own context must match the model built from earlier
                // stores.
                EXPECT_EQ(trace().read_physical(access.physical, access.size, access.transition), memory);
                if (access.type == access_type::read) {
                    EXPECT_EQ(access.bytes(), memory);
                } else {
                    // A store's bytes must show from the next context on.
                    EXPECT_EQ(trace().read_physical(access.physical, access.size, access.transition + 1),
                              access.bytes());
                }
            }
            // The store goes into the map only after it is checked, so each access is compared
            // against memory as it was before it.
            if (access.type == access_type::write) {
                const auto bytes = access.bytes();
                for (std::uint64_t i = 0; i < access.size; ++i) {
                    stored[access.physical + i] = bytes[i];
                }
            }
        }
    }
}

TEST(SyntheticTrace, RegistersHoldWhatTheInstructionsMoved)
{
    for (const auto& [first, end] : windows) {
        // The t + 1 bound keeps state_at(t + 1) and pc(t + 1) within the trace.
        for (std::uint64_t t = first; t < end && t + 1 < trace().transition_count; ++t) {
            // A transition with an exception does not run its instruction, so there is nothing
            // here to compare.
            if (trace().exception_at(t)) {
                continue;
            }
            const SyntheticInstruction& instruction = trace().instruction_at(t);
            SCOPED_TRACE("transition " + std::to_string(t) + ": " + instruction.text());
            const auto [row, row_end] = trace().access_rows(t, t + 1);
            const SyntheticState before = trace().state_at(t);
            const SyntheticState after = trace().state_at(t + 1);
            // The fall-through address, right after the instruction's bytes.
            const std::uint64_t next = instruction.address + instruction.bytes.size();
            const auto& operands = instruction.operands;
            const std::string& m = instruction.mnemonic;
            // The last access of the transition: the single memory access of a mov, or the stack
            // access of push, pop, call and ret, which expected_accesses puts last.
            const SyntheticAccess* access = row < row_end ? &trace().accesses()[row_end - 1] : nullptr;
            // For xmm0, only its low eight bytes are compared.
            const auto value_of = [](const SyntheticState& state, const SyntheticOperand& operand) {
                return operand.reg == "xmm0" ? le({state.xmm0.begin(), state.xmm0.begin() + 8}) : state.value(operand.reg);
            };
            if ((m == "mov" || m == "movdqu") && operands[1].kind == SyntheticOperand::Kind::memory) {
                EXPECT_EQ(value_of(after, operands[0]), access->content);
            } else if ((m == "mov" || m == "movdqu") && operands[0].kind == SyntheticOperand::Kind::memory) {
                const bool immediate = operands[1].kind == SyntheticOperand::Kind::immediate;
                // A store writes either the immediate or the source register's value before the
                // transition.
                EXPECT_EQ(access->content, immediate ? operands[1].value : value_of(before, operands[1]));
            } else if (m == "push" && operands[0].kind == SyntheticOperand::Kind::reg) {
                EXPECT_EQ(access->content, before.value(operands[0].reg));
            } else if (m == "pop") {
                EXPECT_EQ(after.value(operands[0].reg), access->content);
            } else if (m == "call") {
                // call pushes the fall-through address as its return address and jumps to its
                // operand.
                EXPECT_EQ(access->content, next);
                EXPECT_EQ(trace().pc(t + 1), operands[0].value);
            } else if (m == "ret") {
                EXPECT_EQ(trace().pc(t + 1), access->content);
            }
            if (instruction.kind == InstructionKind::plain) {
                // Plain instructions continue at the fall-through address.
                EXPECT_EQ(trace().pc(t + 1), next);
            }
        }
    }
}

TEST(SyntheticTrace, FramesRingsAndProcessesFollowTheCode)
{
    const SyntheticTrace& recorded = trace();
    for (const SyntheticFrame& frame : recorded.frames()) {
        SCOPED_TRACE("frame " + std::to_string(frame.id));
        if (frame.parent) {
            // A frame's depth is one more than its parent's.
            EXPECT_EQ(frame.depth, recorded.frames()[*frame.parent].depth + 1);
        }
        // A frame without a start, such as the root, has no opener to check.
        if (!frame.start) {
            continue;
        }
        const SyntheticInstruction& opener = recorded.instruction_at(*frame.start);
        EXPECT_EQ(recorded.frame_started_at(*frame.start), &frame);
        // The context at the start transition still belongs to the parent frame; the new frame
        // opens after it.
        EXPECT_EQ(frame.parent, recorded.frame_at(*frame.start).id);
        if (!frame.end) {
            continue;
        }
        EXPECT_EQ(recorded.frame_at(*frame.end).id, frame.id);
        // The pc of the context right after the closing transition.
        const std::uint64_t back = recorded.pc(*frame.end + 1);
        const InstructionKind closer = recorded.instruction_at(*frame.end).kind;
        switch (frame.kind) {
        case SyntheticFrame::Kind::call:
        case SyntheticFrame::Kind::syscall:
            // Back right after the call.
            EXPECT_EQ(closer, frame.kind == SyntheticFrame::Kind::call ? InstructionKind::ret : InstructionKind::sysret);
            EXPECT_EQ(back, opener.address + opener.bytes.size());
            break;
        case SyntheticFrame::Kind::interrupt:
            // The interrupted instruction runs again.
            EXPECT_TRUE(recorded.exception_at(*frame.start));
            EXPECT_EQ(closer, InstructionKind::iret);
            EXPECT_EQ(back, opener.address);
            break;
        case SyntheticFrame::Kind::root:
            ADD_FAILURE() << "a root frame has a start";
        }
    }
    for (std::uint64_t t = 0; t < recorded.transition_count; ++t) {
        // A pc with its top bit set runs in ring 0, and any other pc in ring 3.
        ASSERT_EQ(recorded.ring_at(t), recorded.pc(t) >> 63 ? 0u : 3u) << t;
    }
    std::size_t switches = 0;
    for (const SyntheticSpan& span : recorded.spans()) {
        const SyntheticState state = recorded.state_at(span.begin);
        // At each span's first context, cr3 matches its process's asid and the low two bits of cs
        // match its ring.
        EXPECT_EQ(state.cr3, recorded.processes.at(span.process).asid) << span.begin;
        EXPECT_EQ(state.cs & 3, span.ring) << span.begin;
        // Counts the spans whose process differs from the one running at the context before.
        switches += span.begin != 0 && recorded.span_at(span.begin - 1).process != span.process;
    }
    EXPECT_GT(switches, 100u);  // demo and worker take turns
    for (const std::uint64_t at : recorded.stack_switches()) {
        // At each stack switch, the stack differs from the one at the context before.
        ASSERT_NE(recorded.stack_at(at), recorded.stack_at(at - 1)) << at;
    }
}

}  // namespace
}  // namespace kavel::testserver
