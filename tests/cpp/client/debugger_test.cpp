// The debugger handles against the stand-in server: stepping through the synthetic trace by its
// frames, breakpoints, the VMI machine's states and the status check before a breakpoint
// changes, odd step answers, and failures that pass unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "debugger.capnp.h"

#include "capnp/client/src/trace_debugger.hpp"
#include "capnp/client/src/vmi_debugger.hpp"
#include "messages.hpp"
#include "support.hpp"

namespace kavel::test {
namespace {

using network::CapnpClient;
using network::debugger::TraceDebugger;
using network::debugger::VmiDebugger;
using testserver::ServerKind;
namespace wire = network::gen;

// Turns a step's answer into text so each case compares one string: a reached transition prints in
// decimal, for example 21 as "21", and no transition prints as "none".
std::string shown(const std::optional<std::uint64_t>& reached)
{
    return reached ? std::to_string(*reached) : "none";
}

// "<id>@<pc>" per breakpoint, in the answer's order.
std::vector<std::string> listed(const capnp::Response<wire::DebuggerBase::BreakpointsResults>& answer)
{
    // Each entry prints its id in decimal and its pc through hex_number, so id 2 at 0x4010c0 gives
    // "2@0x4010c0", as the breakpoint test expects.
    std::vector<std::string> breakpoints;
    for (const auto breakpoint : answer.getBreakpoints()) {
        breakpoints.push_back(std::to_string(breakpoint.getId()) + "@" + hex_number(breakpoint.getPc()));
    }
    return breakpoints;
}

// What went to the debugger of the first connection since the last clear, in order.
std::vector<std::string> debugger_calls(TestServer& server)
{
    // Calls are recorded as "Interface.method". Matching the substring "Debugger." keeps both
    // TraceDebugger and VmiDebugger calls and drops the rest, such as KavelServer.ping, so the
    // expected lists name only debugger traffic.
    std::vector<std::string> calls;
    for (const std::string& call : calls_of(server, 1)) {
        if (call.find("Debugger.") != std::string::npos) {
            calls.push_back(call);
        }
    }
    return calls;
}

// Each test gets its own server and connected client. The trace debugger is taken once at
// construction, and the default server offers one, so the tests dereference the optional without
// checking it.
class TraceDebuggerTest : public ::testing::Test {
protected:
    TraceDebuggerTest()
    {
        connect(client, server);
        debugger = client.trace_debugger();
    }

    // Declared before client, so the members are destroyed client first, while the server it talks
    // to still exists.
    TestServer server;
    CapnpClient client;
    std::optional<TraceDebugger> debugger;
};

TEST_F(TraceDebuggerTest, StepsFollowTheFramesOfTheTrace)
{
    // The first iteration of init's loop: #4 calls compute, #7 calls fill, #11 takes a page fault
    // whose handler returns with the iretq at #13, fill returns at #18, compute at #20. init's
    // syscall at #70 never returns (init never runs again); #99999 calls fill, the last
    // transition.
    using Step = std::optional<std::uint64_t> (TraceDebugger::*)(std::uint64_t) const;
    // Each case names the step through a member pointer, the wire method it must send, the
    // transition it starts from and the expected answer as shown() text.
    struct Case {
        const char* what;
        Step step;
        const char* method;
        std::uint64_t from;
        std::string reached;
    };
    // All four steps share one signature, so a single member-pointer type holds any of them.
    const Step over = &TraceDebugger::step_over;
    const Step out = &TraceDebugger::step_out;
    const Step back_over = &TraceDebugger::reverse_step_over;
    const Step back_out = &TraceDebugger::reverse_step_out;
    const std::vector<Case> cases = {
        {"over a call", over, "stepOver", 4, "21"},
        {"over a nested call", over, "stepOver", 7, "19"},
        {"over a plain instruction", over, "stepOver", 5, "6"},
        {"over an interrupted transition", over, "stepOver", 11, "14"},
        {"over a syscall that never returns", over, "stepOver", 70, "none"},
        {"over the last transition, a call", over, "stepOver", 99999, "none"},
        {"over to the last transition", over, "stepOver", 99998, "99999"},
        {"out of fill", out, "stepOut", 9, "19"},
        {"out from the ret itself", out, "stepOut", 18, "19"},
        {"out of a call made by the frame", out, "stepOut", 7, "21"},
        {"out of the interrupt handler", out, "stepOut", 12, "14"},
        {"out of main's loop, never left", out, "stepOut", 0, "none"},
        {"back out of fill", back_out, "reverseStepOut", 9, "7"},
        {"back out of the ret", back_out, "reverseStepOut", 18, "7"},
        {"back out of main's loop, entered before the trace", back_out, "reverseStepOut", 3, "none"},
        {"back over a returned call", back_over, "reverseStepOver", 21, "4"},
        {"back over a nested returned call", back_over, "reverseStepOver", 19, "7"},
        {"back over a handled interrupt", back_over, "reverseStepOver", 14, "11"},
        {"back over a plain instruction", back_over, "reverseStepOver", 6, "5"},
        {"back over the first transition", back_over, "reverseStepOver", 0, "none"},
    };
    // Reading the trace: from #4, compute's call, stepping over lands after compute's return at
    // #20, so 21. From #7 inside compute, fill returns at #18, so 19. Stepping out from #7 leaves
    // compute instead, giving 21, because #7 belongs to compute's frame, not fill's.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Calls the chosen step through the member pointer on the fixture's debugger.
        EXPECT_EQ(shown(((*debugger).*c.step)(c.from)), c.reached);
        // Takes the latest recorded request of the case's method, which is the one this case just
        // sent.
        const auto calls = server.control().calls("TraceDebugger", c.method);
        ASSERT_FALSE(calls.empty());
        // Every method's parameters are read as StepOutParams, so this check holds only while the
        // four step requests keep the transition id at the same place in their parameters.
        ReadMessage sent(calls.back().params);
        EXPECT_EQ(sent.root<wire::TraceDebugger::StepOutParams>().getTransition(), c.from);
    }
    // A transition past #99999, the last one, is refused by the server, and its failure reaches
    // the caller unchanged, with the kj prefix.
    EXPECT_EQ(failure_of([&] { debugger->step_out(100000); }),
              "kj:failed: remote exception: std::exception: Unknown transition id 100000");
}

TEST_F(TraceDebuggerTest, OddStepAnswers)
{
    // Each case replaces the server's stepOver answer with raw bytes and gives the text step_over
    // must return from them.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> answer;
        std::string reached;
    };
    // Builds a message whose root has no data and one pointer, which points at a result struct
    // with data_words data words and no pointers; fill writes into that struct. With data_words 1
    // the struct ends before the union tag that the case comment places in the second word.
    const auto step_result = [](std::uint16_t data_words, std::function<void(capnp::AnyStruct::Builder)> fill) {
        return message_of_sizes(0, 1, [&](capnp::AnyStruct::Builder results) {
            fill(results.getPointerSection()[0].initAsAnyStruct(data_words, 0));
        });
    };
    // Writes value into the first data word least significant byte first, the order Cap'n Proto
    // uses; 77 sets byte 0 to 77 and bytes 1 to 7 to 0.
    const auto first_word = [](std::uint64_t value) {
        return [value](capnp::AnyStruct::Builder result) {
            auto data = result.getDataSection();
            for (unsigned byte = 0; byte < 8; ++byte) {
                data[byte] = static_cast<kj::byte>(value >> (8 * byte));
            }
        };
    };
    const std::vector<Case> cases = {
        {"ok 0", message_of<wire::TraceDebugger::StepOverResults>([](auto r) { r.initResult().setOk(0); }), "0"},
        {"not in trace",
         message_of<wire::TraceDebugger::StepOverResults>([](auto r) { r.initResult().setNotInTrace(); }),
         "none"},
        {"a tag the record does not declare",
         message_of<wire::TraceDebugger::StepOverResults>([](auto r) {
             auto result = r.initResult();
             result.setOk(5);
             // Moves the tag after setOk, so the reached value 5 is present but sits under tag 2,
             // which the client reads as no transition.
             set_union_tag(result, 2);
         }),
         "none"},
        // The tag lies in the second data word: without it the answer reads as reached.
        {"a result without its tag", step_result(1, first_word(77)), "77"},
        {"a result without data", step_result(0, [](auto) {}), "0"},
        {"no result", message_of_sizes(0, 0, [](auto) {}), "0"},
    };
    // Fields missing from the bytes read as zero, as Cap'n Proto reads a short or absent struct. A
    // missing tag selects the reached branch with its value, and an absent result or data section
    // gives reached 0, not "none".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case's canned bytes replace the previous case's. The start transition 4, which
        // would otherwise reach 21, no longer matters.
        server.control().set_canned_results("TraceDebugger", "stepOver", c.answer);
        EXPECT_EQ(shown(debugger->step_over(4)), c.reached);
    }
}

TEST_F(TraceDebuggerTest, BreakpointsChangeAtOnceWithIncreasingNumbers)
{
    // Clears the calls recorded during connect, so the final list holds only this test's requests.
    server.control().clear_calls();
    EXPECT_EQ(debugger->breakpoints().getBreakpoints().size(), 0u);
    // Ids start at 1 and go up by one per added breakpoint.
    EXPECT_EQ(debugger->add_breakpoint(0x401000).getBreakpoint(), 1u);
    EXPECT_EQ(debugger->add_breakpoint(0x4010c0).getBreakpoint(), 2u);
    EXPECT_TRUE(debugger->remove_breakpoint(1).getDeleted());
    // The second removal of id 1 still goes to the server and answers false, which is why
    // delBreakpoint appears twice in the list below.
    EXPECT_FALSE(debugger->remove_breakpoint(1).getDeleted());
    // A number is never given twice, whatever was removed; an address may be given again.
    EXPECT_EQ(debugger->add_breakpoint(0x4010c0).getBreakpoint(), 3u);
    // Listed in the answer's order: the two breakpoints share the address 0x4010c0 but keep
    // distinct ids, 2 and 3.
    EXPECT_EQ(listed(debugger->breakpoints()), (std::vector<std::string>{"2@0x4010c0", "3@0x4010c0"}));
    // The last delBreakpoint request still carried id 1, the one already removed.
    ReadMessage sent(server.control().calls("TraceDebugger", "delBreakpoint").back().params);
    EXPECT_EQ(sent.root<wire::DebuggerBase::DelBreakpointParams>().getBreakpointId(), 1u);
    // Never a status request: a trace does not run.
    EXPECT_EQ(debugger_calls(server),
              (std::vector<std::string>{"TraceDebugger.breakpoints", "TraceDebugger.addBreakpoint",
                                        "TraceDebugger.addBreakpoint", "TraceDebugger.delBreakpoint",
                                        "TraceDebugger.delBreakpoint", "TraceDebugger.addBreakpoint",
                                        "TraceDebugger.breakpoints"}));
}

// Each server failure is set on both a step and a breakpoint request, and both must show the text
// the kj exception carries: an error as kj:failed, a lost reply as kj:disconnected.
TEST_F(TraceDebuggerTest, FailuresPassUnchanged)
{
    struct Case {
        const char* what;
        Behaviour behaviour;
        std::string failure;
    };
    const std::vector<Case> cases = {
        // Not shortened: the translation of the connection's own waits does not apply.
        {"server error", {Reply::error, "std::exception: no"}, "kj:failed: remote exception: std::exception: no"},
        // Not ConnectionError.
        {"lost", {Reply::disconnected, "gone"}, "kj:disconnected: remote exception: gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.control().set_behaviour("TraceDebugger", "stepOut", c.behaviour);
        server.control().set_behaviour("TraceDebugger", "addBreakpoint", c.behaviour);
        EXPECT_EQ(failure_of([&] { debugger->step_out(5); }), c.failure);
        EXPECT_EQ(failure_of([&] { debugger->add_breakpoint(5); }), c.failure);
    }
}

// The server is of the vmi kind, which offers a VMI debugger. Calls from connect and from taking
// the handle are cleared, so each test's expected list starts with its own requests.
class VmiDebuggerTest : public ::testing::Test {
protected:
    VmiDebuggerTest()
    {
        connect(client, server);
        debugger = client.vmi_debugger();
        server.control().clear_calls();
    }

    // Sends one status request on every call, and the expected call lists count each of them.
    wire::VmiDebugger::Status status() { return debugger->status().getStatus(); }

    // The machine's `result` of pause, as "none" or "some <n>".
    std::string paused()
    {
        // pause answers with an optional breakpoint number: "some n" when the machine stopped at
        // breakpoint n, as the state test checks.
        const auto answer = debugger->pause();
        const auto result = answer.getResult();
        return result.isSome() ? "some " + std::to_string(result.getSome()) : "none";
    }

    TestServer server{of_kind(ServerKind::vmi)};
    CapnpClient client;
    std::optional<VmiDebugger> debugger;
};

TEST_F(VmiDebuggerTest, TheMachineMovesBetweenItsStates)
{
    using Status = wire::VmiDebugger::Status;
    // A fresh machine reports PAUSING before anything else is sent.
    EXPECT_EQ(status(), Status::PAUSING);
    debugger->resume();
    EXPECT_EQ(status(), Status::RUNNING);
    // Pausing a running machine that has no breakpoints answers none.
    EXPECT_EQ(paused(), "none");
    EXPECT_EQ(status(), Status::PAUSING);
    // stepi goes out as VmiDebugger.step and leaves the machine BREAKING.
    debugger->stepi();
    EXPECT_EQ(status(), Status::BREAKING);
    // Stopped while running with breakpoints set: at the first of them.
    EXPECT_EQ(debugger->add_breakpoint(0x401000).getBreakpoint(), 1u);
    debugger->resume();
    EXPECT_EQ(paused(), "some 1");
    // A second pause on the already stopped machine answers none again.
    EXPECT_EQ(paused(), "none");
    // resume, pause and stepi send only their own request. Status goes out only from status() and
    // before a breakpoint change.
    EXPECT_EQ(debugger_calls(server),
              (std::vector<std::string>{"VmiDebugger.status", "VmiDebugger.resume", "VmiDebugger.status",
                                        "VmiDebugger.pause", "VmiDebugger.status", "VmiDebugger.step",
                                        "VmiDebugger.status", "VmiDebugger.status", "VmiDebugger.addBreakpoint",
                                        "VmiDebugger.resume", "VmiDebugger.pause", "VmiDebugger.pause"}));
}

TEST_F(VmiDebuggerTest, BreakpointsChangeOnlyWhenTheStatusSaysTheMachineIsStopped)
{
    // Casts any raw number into a status answer, including values the schema does not name.
    const auto status_answer = [](std::uint16_t status) {
        return message_of<wire::VmiDebugger::StatusResults>(
            [status](auto results) { results.setStatus(static_cast<wire::VmiDebugger::Status>(status)); });
    };
    // Texts of refusals raised by the client itself; they carry no kj prefix, and the call check
    // shows no breakpoint request went out.
    const char* const refused_add = "runtime_error: Impossible to add breakpoint while VM is running";
    const char* const refused_remove = "runtime_error: Impossible to remove breakpoint while VM is running";
    struct Case {
        const char* what;
        std::function<void()> set_status;
        bool refused;
    };
    // Only a status read as running is refused, together with an answer that has no results or no
    // data. The undeclared values 3 and 7 let the change through, as a stopped machine does.
    const std::vector<Case> cases = {
        {"paused", [] {}, false},
        {"running", [&] { debugger->resume(); }, true},
        {"breaking", [&] { debugger->stepi(); }, false},
        {"unknown", [&] { server.control().set_canned_results("VmiDebugger", "status", status_answer(3)); }, false},
        {"a status the schema does not declare",
         [&] { server.control().set_canned_results("VmiDebugger", "status", status_answer(7)); }, false},
        {"an answer without results",
         [&] { server.control().set_behaviour("VmiDebugger", "status", {Reply::empty, ""}); }, true},
        {"an answer without data", [&] {
             server.control().set_canned_results("VmiDebugger", "status", message_of_sizes(0, 0, [](auto) {}));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the previous case's canned status and behaviour. pause then returns the machine to
        // a stopped state before the case sets its own status.
        server.control().clear_behaviours();
        debugger->pause();
        c.set_status();
        // Calls made during setup are cleared, so only the add and remove requests and their
        // status checks are counted.
        server.control().clear_calls();
        std::uint64_t added_id = 0;
        bool deleted = false;
        // failure_of gives "nothing" when the call completes. On a refusal added_id stays 0, and
        // the removal asks for id 0.
        const std::string added = failure_of([&] { added_id = debugger->add_breakpoint(0x401000).getBreakpoint(); });
        const std::string removed = failure_of([&] { deleted = debugger->remove_breakpoint(added_id).getDeleted(); });
        if (c.refused) {
            EXPECT_EQ(added, refused_add);
            EXPECT_EQ(removed, refused_remove);
            // Only the status went out.
            EXPECT_EQ(debugger_calls(server), (std::vector<std::string>{"VmiDebugger.status", "VmiDebugger.status"}));
        } else {
            EXPECT_EQ(added, "nothing");
            EXPECT_EQ(removed, "nothing");
            // Ids start at 1, so a nonzero id shows that the add was answered.
            EXPECT_NE(added_id, 0u);
            EXPECT_TRUE(deleted);
            // Each change asks for the status first and then sends its own request.
            EXPECT_EQ(debugger_calls(server),
                      (std::vector<std::string>{"VmiDebugger.status", "VmiDebugger.addBreakpoint",
                                                "VmiDebugger.status", "VmiDebugger.delBreakpoint"}));
        }
    }
}

TEST_F(VmiDebuggerTest, AFailingStatusRequestIsPassedOnBeforeAnythingElseIsSent)
{
    // A failing status request reaches the caller as the unchanged kj exception, and neither add
    // nor remove is sent after it.
    server.control().set_behaviour("VmiDebugger", "status", {Reply::error, "std::exception: busy"});
    EXPECT_EQ(failure_of([&] { debugger->add_breakpoint(0x401000); }),
              "kj:failed: remote exception: std::exception: busy");
    EXPECT_EQ(failure_of([&] { debugger->remove_breakpoint(1); }),
              "kj:failed: remote exception: std::exception: busy");
    EXPECT_EQ(debugger_calls(server), (std::vector<std::string>{"VmiDebugger.status", "VmiDebugger.status"}));
}

}  // namespace
}  // namespace kavel::test
