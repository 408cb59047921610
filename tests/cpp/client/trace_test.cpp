// The trace service and its contexts against the stand-in server's synthetic trace, and the
// records read from odd answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "trace.capnp.h"

#include "capnp/client/src/service_handle_impl.hpp"
#include "capnp/client/src/trace.hpp"
#include "capnp/client/src/trace/context.hpp"
#include "messages.hpp"
#include "support.hpp"
#include "support/hex.hpp"

namespace kavel::test {
namespace {

using extracted::SegmentRegister;
using extracted::VirtualAddress;
using network::CapnpClient;
namespace trace = network::trace;
namespace wire = network::gen::trace;
using Bytes = std::vector<std::uint8_t>;

// Copies the answer's bytes into a std::string so that expected byte sequences compare directly,
// including ones with embedded zero bytes such as the stored counter "\x2b\0".
std::string text_of(capnp::Data::Reader data)
{
    return std::string(data.begin(), data.end());
}

// The hex helper takes a string, so the bytes are copied into one first; the expected dumps show
// them as lowercase pairs, e.g. {0x48, 0x8b, 0x03} as 488b03.
std::string hex_of(const Bytes& bytes)
{
    return test_support::hex(std::string(bytes.begin(), bytes.end()));
}

// Flattens a transition into one line so that each case compares a single string. The order is pc,
// kind, mode, bytes, text, exception; mode is printed as its number, so AARCH32_T32 shows as
// mode=7.
std::string dump(const trace::TransitionData& data)
{
    std::ostringstream out;
    out << "pc=" << data.pc << (data.is_instruction ? " instruction" : " interrupt")
        << " mode=" << static_cast<int>(data.mode) << " data=" << hex_of(data.data) << " text='"
        << data.instruction_description << "' exception='" << data.exception_description << "'";
    return out.str();
}

class TraceTest : public ::testing::Test {
protected:
    // Each test gets a fresh fixture, so every test starts with its own server and connection and
    // sees no calls or behaviours left by another test.
    TraceTest() { connect(client, server); }

    // The last call of a method, read back: its object and its parameters.
    testserver::RecordedCall last_call(const char* interface, const char* method)
    {
        return test::last_call(server, interface, method);
    }

    // Declared before the client, so the server is constructed before the constructor body
    // connects the two, and it is destroyed after the client.
    TestServer server;
    CapnpClient client;
};

TEST_F(TraceTest, ContextMemoryIsReadAtTheAddressGiven)
{
    // Every case uses context 7, so each recorded call must name "context 7" as its object.
    const trace::Trace traced = client.trace();
    const trace::Context context = traced.context(7);
    struct Case {
        const char* what;
        VirtualAddress address;
        std::uint64_t size;
        std::string data;
        std::string wire;
    };
    // The expected data shows the partial-read rule: 4 bytes asked at 0x4ffffe yield only the 2
    // bytes below 0x500000, while a fully unmapped address or a size of 0 yields an empty answer.
    const std::vector<Case> cases = {
        {"linear", VirtualAddress(0x402000), 13, "Hello, world!", "linear 0x402000"},
        // Memory as the transitions before the context left it: the counter that #2 stored.
        {"stored", VirtualAddress(0x403000), 2, std::string("\x2b\0", 2), "linear 0x403000"},
        // The stand-in's fs has the base 0x400000; every other segment is flat.
        {"through fs", VirtualAddress(SegmentRegister::fs, 0x2000), 5, "Hello",
         "logical register 31 offset 0x2000"},
        {"through a selector", VirtualAddress(std::uint16_t{0x2b}, 0x402007), 5, "world",
         "logical index 0x2b offset 0x402007"},
        {"only the leading mapped bytes", VirtualAddress(0x4ffffe), 4, std::string(2, '\0'),
         "linear 0x4ffffe"},
        {"unmapped", VirtualAddress(0x10), 4, "", "linear 0x10"},
        {"nothing", VirtualAddress(0x402000), 0, "", "linear 0x402000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The answer is awaited before the call is read back, so the server has already recorded
        // this request when last_call runs.
        const auto answer = context.read_virtual(c.address, c.size);
        EXPECT_EQ(text_of(answer.getData()), c.data);
        const auto call = last_call("Context", "readVirtual");
        EXPECT_EQ(call.object, "context 7");
        ReadMessage sent(call.params);
        const auto params = sent.root<wire::Context::ReadVirtualParams>();
        // The address is checked in its sent form: a linear address goes out as linear, and an
        // address taken through a register or a selector goes out as logical.
        EXPECT_EQ(wire_address_text(params.getAddress()), c.wire);
        EXPECT_EQ(params.getSize(), c.size);
    }
}

TEST_F(TraceTest, WritesSendEveryByteAndTellWhetherTheyWereDone)
{
    // Writes are checked both ways: whether the answer reports success, and that the sent buffer
    // holds every byte, including an empty one.
    const trace::Context context = client.trace().context(3);
    struct Case {
        const char* what;
        std::function<bool()> write;  // the answer's success
        const char* method;
        std::string address;  // as sent
        Bytes buffer;
        bool success;
    };
    // The factory copies the address and bytes into the returned closure because the cases run
    // after the factory's arguments are gone. Only context is held by reference, and it outlives
    // the loop.
    const auto virtual_write = [&](VirtualAddress address, Bytes bytes) {
        return [&context, address, bytes] { return context.write_virtual(address, bytes).getSuccess(); };
    };
    const auto physical_write = [&](std::uint64_t address, Bytes bytes) {
        return [&context, address, bytes] { return context.write_physical(address, bytes).getSuccess(); };
    };
    const std::vector<Case> cases = {
        {"virtual", virtual_write(VirtualAddress(0x402000), {1, 2, 3}), "writeVirtual",
         "linear 0x402000", {1, 2, 3}, true},
        {"virtual through gs", virtual_write(VirtualAddress(SegmentRegister::gs, 0x7ffef000), {0xff}),
         "writeVirtual", "logical register 32 offset 0x7ffef000", {0xff}, true},
        {"virtual, unmapped", virtual_write(VirtualAddress(0x10), {1}), "writeVirtual", "linear 0x10", {1},
         false},
        {"virtual, empty", virtual_write(VirtualAddress(0x402000), {}), "writeVirtual", "linear 0x402000",
         {}, true},
        {"physical", physical_write(0x100000, {9, 8}), "writePhysical", "0x100000", {9, 8}, true},
        {"physical, outside memory", physical_write(0xa0000, {1}), "writePhysical", "0xa0000", {1}, false},
        {"physical, across the end of memory", physical_write(0x9efff, {1, 2}), "writePhysical", "0x9efff",
         {1, 2}, false},
        {"physical, empty", physical_write(0x100000, {}), "writePhysical", "0x100000", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.write(), c.success);
        const auto call = last_call("Context", c.method);
        EXPECT_EQ(call.object, "context 3");
        ReadMessage sent(call.params);
        // The two methods have different parameter structs, and the physical address is a plain
        // number, so it is compared through hex_number rather than wire_address_text.
        if (std::string(c.method) == "writeVirtual") {
            const auto params = sent.root<wire::Context::WriteVirtualParams>();
            EXPECT_EQ(wire_address_text(params.getAddress()), c.address);
            EXPECT_EQ(Bytes(params.getBuffer().begin(), params.getBuffer().end()), c.buffer);
        } else {
            const auto params = sent.root<wire::Context::WritePhysicalParams>();
            EXPECT_EQ(hex_number(params.getAddress()), c.address);
            EXPECT_EQ(Bytes(params.getBuffer().begin(), params.getBuffer().end()), c.buffer);
        }
    }
}

TEST_F(TraceTest, AnInvalidSegmentRegisterIsRefusedBeforeSending)
{
    const trace::Context context = client.trace().context(3);
    // The number 9 is not one of the named registers, so the client must reject it while encoding,
    // before any request exists.
    const VirtualAddress invalid(static_cast<SegmentRegister>(9), 0x402000);
    EXPECT_EQ(failure_of([&] { context.read_virtual(invalid, 4); }),
              "runtime_error: Unexpected segment register");
    EXPECT_EQ(failure_of([&] { context.write_virtual(invalid, {1}); }),
              "runtime_error: Unexpected segment register");
    client.ping();  // anything sent would have arrived before the ping
    // An empty record for both methods shows that neither failed call reached the server.
    EXPECT_TRUE(server.control().calls("Context", "readVirtual").empty());
    EXPECT_TRUE(server.control().calls("Context", "writeVirtual").empty());
}

TEST_F(TraceTest, ContextsAroundTransitions)
{
    const trace::Trace traced = client.trace();
    struct Case {
        const char* what;
        std::function<std::optional<trace::Context>()> make;
        std::string object;  // the context reached, or "none"
    };
    // Context n reaches the server as "context n": before(t) gives context t and after(t) gives
    // context t+1. The trace ends after transition 99999, so context 100000 exists but nothing
    // comes before or after it.
    const std::vector<Case> cases = {
        {"before 5", [&] { return traced.context_before(5); }, "context 5"},
        {"after 5", [&] { return traced.context_after(5); }, "context 6"},
        {"after the last transition", [&] { return traced.context_after(99999); }, "context 100000"},
        {"before the end", [&] { return traced.context_before(100000); }, "none"},
        {"after the end", [&] { return traced.context_after(100000); }, "none"},
        {"at", [&] { return std::optional<trace::Context>(traced.context(100000)); }, "context 100000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<trace::Context> context = c.make();
        // An empty optional is correct only for the cases that expect "none".
        if (!context) {
            EXPECT_EQ("none", c.object);
            continue;
        }
        // A context is visible to the server only through a request, so one small read shows which
        // object the client holds.
        context->read_virtual(VirtualAddress(0x402000), 1);
        EXPECT_EQ(last_call("Context", "readVirtual").object, c.object);
    }
    // An unknown id fails inside context() itself. The null capability in the next test instead
    // gets through context() and fails only when used.
    EXPECT_EQ(failure_of([&] { traced.context(100001); }),
              "kj:failed: remote exception: std::exception: Unknown context id 100001");
}

TEST_F(TraceTest, AContextOverANullCapabilityFailsAtItsFirstRequest)
{
    const trace::Trace traced = client.trace();
    // The server answers contextAt with a null capability instead of a context.
    server.control().set_behaviour("Trace", "contextAt", {Reply::null, ""});
    const trace::Context context = traced.context(3);
    EXPECT_EQ(failure_of([&] { context.read_virtual(VirtualAddress(0x402000), 1); }),
              "kj:failed: Called null capability.");
}

TEST_F(TraceTest, TransitionDataOfTheTrace)
{
    const trace::Trace traced = client.trace();
    struct Case {
        std::uint64_t transition;
        std::string data;
    };
    const std::vector<Case> cases = {
        {0, "pc=lin:0x401000 instruction mode=0 data=488b03 text='mov rax, qword ptr [rbx]' exception=''"},
        {23, "pc=lin:0x40101c instruction mode=0 data=75e2 text='jne 0x401000' exception=''"},
        // The page fault at 11 interrupted a known instruction; the handler returns at 13.
        {11, "pc=lin:0x4010d1 interrupt mode=0 data=488914c500404000 text='mov qword ptr [rax*8 + 0x404000], rdx' "
             "exception='page fault'"},
        {13, "pc=lin:0xffffffff81003104 instruction mode=0 data=48cf text='iretq' exception=''"},
        {99999, "pc=lin:0x401084 instruction mode=0 data=e837000000 text='call 0x4010c0' exception=''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transition);
        EXPECT_EQ(dump(traced.transition_data(c.transition)), c.data);
        // Transition data takes two calls, Trace.transition with the id and then transitionData on
        // the returned transition object, so both recorded calls are checked.
        ReadMessage sent(last_call("Trace", "transition").params);
        EXPECT_EQ(sent.root<network::gen::Trace::TransitionParams>().getTransitionId(), c.transition);
        EXPECT_EQ(last_call("Transition", "transitionData").object, "transition " + std::to_string(c.transition));
    }
    // The failure of the pipelined request shows at the one wait.
    EXPECT_EQ(failure_of([&] { traced.transition_data(100000); }),
              "kj:failed: remote exception: std::exception: Unknown transition id 100000");
}

TEST_F(TraceTest, TransitionDataOfOddAnswers)
{
    const trace::Trace traced = client.trace();
    using Fill = std::function<void(wire::TransitionData::Builder)>;
    // Fills a one-byte instruction, 0x90 with the text "nop", for the cases that need an
    // instruction record.
    const auto instruction = [](wire::Instruction::Builder into) {
        const Bytes bytes = {0x90};
        into.setData(capnp::Data::Reader(bytes.data(), bytes.size()));
        into.setStr("nop");
    };
    struct Case {
        const char* what;
        Fill fill;  // null: the answer carries no result at all
        std::string data;
    };
    const std::vector<Case> cases = {
        {"no result", nullptr, "pc=lin:0 instruction mode=0 data= text='' exception=''"},
        {"an instruction in another mode",
         [&](auto d) {
             d.initPc().setLinear(0x10);
             d.setMode(wire::Mode::AARCH32_T32);
             instruction(d.initInstruction());
         },
         "pc=lin:0x10 instruction mode=7 data=90 text='nop' exception=''"},
        {"an interrupt without instruction",
         [](auto d) {
             auto interrupt = d.initInterrupt();
             interrupt.setStr("trap");
             interrupt.initRelatedInstruction().setNone();
         },
         "pc=lin:0 interrupt mode=0 data= text='' exception='trap'"},
        {"an interrupt whose instruction is missing",
         [](auto d) {
             d.initInterrupt().setStr("trap");  // related instruction: tag `some`, no record
         },
         "pc=lin:0 interrupt mode=0 data= text='' exception='trap'"},
        {"an interrupt whose instruction has an unknown tag",
         [&](auto d) {
             auto related = d.initInterrupt().initRelatedInstruction();
             instruction(related.initSome());
             // Forces the union's tag to 2, a value the reader does not know. The instruction is
             // then dropped, and an interrupt with no text set shows an empty exception too.
             set_union_tag(related, 2);
         },
         "pc=lin:0 interrupt mode=0 data= text='' exception=''"},
        {"an unknown kind of transition keeps pc and mode",
         [&](auto d) {
             d.initPc().initLogical().getSegment().setIndex(0x23);
             d.setMode(wire::Mode::X8632);
             instruction(d.initInstruction());
             // With the tag forced past the known kinds, the dump shows an interrupt with no bytes
             // or text, yet it keeps the selector pc printed as 0x23:0 and mode 1.
             set_union_tag(d, 2);
         },
         "pc=0x23:0 interrupt mode=1 data= text='' exception=''"},
        {"mode 8", [](auto d) { d.setMode(static_cast<wire::Mode>(8)); }, "runtime_error: Unsupported mode"},
        // The pc is read first.
        {"pc through rax and mode 8",
         [](auto d) {
             // RAX is not a segment register, and because the pc is read before the mode, this
             // error hides the unsupported mode 8.
             d.initPc().initLogical().getSegment().setRegister(wire::Register::RAX);
             d.setMode(static_cast<wire::Mode>(8));
         },
         "runtime_error: Unexpected segment register"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's canned result or null reply, so each case sees only its own
        // answer.
        server.control().clear_behaviours();
        if (c.fill) {
            server.control().set_canned_results(
                "Transition", "transitionData",
                message_of<wire::Transition::TransitionDataResults>([&](auto results) { c.fill(results.initResult()); }));
        } else {
            // A null reply stands in for an answer that carries no result, which reads back as all
            // defaults.
            server.control().set_behaviour("Transition", "transitionData", {Reply::null, ""});
        }
        // failure_of gives "nothing" when no exception escapes. A case that succeeds is then
        // fetched a second time so its dump can be compared instead.
        std::string got = failure_of([&] { dump(traced.transition_data(3)); });
        if (got == "nothing") {
            got = dump(traced.transition_data(3));
        }
        EXPECT_EQ(got, c.data);
    }
}

TEST_F(TraceTest, AnswersBeyondTheDefaultReaderLimitArriveWhole)
{
    // Above Cap'n Proto's default traversal limit of 64 MiB.
    const std::size_t size = 65u << 20;
    server.control().set_canned_results(
        "Context", "readVirtual", message_of<wire::Context::ReadVirtualResults>([&](auto results) {
            auto data = results.initData(static_cast<unsigned>(size));
            // Only the last byte is marked, so an answer that is cut short or padded anywhere
            // would fail to show 0x5a at the end.
            data[size - 1] = 0x5a;
        }));
    const auto answer = client.trace().context(0).read_virtual(VirtualAddress(0), size);
    // ASSERT stops the test when the size differs, so the next line never indexes past a shorter
    // answer.
    ASSERT_EQ(answer.getData().size(), size);
    EXPECT_EQ(answer.getData()[size - 1], 0x5a);
}

TEST(DataFieldSize, BuffersBeyondTheLargestDataFieldAreRefused)
{
    // 2^29 - 1 = 536870911 is the most elements a Cap'n Proto list can hold, and it must still be
    // accepted.
    const std::size_t largest = (std::size_t{1} << 29) - 1;
    EXPECT_EQ(network::data_field_size(0), 0u);
    EXPECT_EQ(network::data_field_size(largest), largest);
    // (1 << 32) + 1 keeps only the value 1 in its low 32 bits, so this case fails if the size is
    // narrowed before it is checked.
    for (const std::size_t size : {largest + 1, (std::size_t{1} << 32) + 1}) {
        // Streams the size into the failure message, so a failure shows which of the two sizes was
        // let through.
        EXPECT_THROW(network::data_field_size(size), std::length_error) << size;
    }
}

}  // namespace
}  // namespace kavel::test
