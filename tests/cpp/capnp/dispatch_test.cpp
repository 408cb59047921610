// Dispatch of calls on served capabilities: unknown interface ids, ordinals past the last
// method, default method bodies and the routing of DebuggerBase calls on the debuggers.
#include <gtest/gtest.h>

#include <capnp/capability.h>
#include <kj/async.h>

#include <functional>
#include <string>
#include <vector>

#include "bookmark.capnp.h"
#include "debugger.capnp.h"
#include "kavel.capnp.h"
#include "memory_watcher.capnp.h"
#include "search_in_memory.capnp.h"
#include "session.capnp.h"

namespace {

namespace g = kavel::network::gen;

// Serves a bare generated Interface::Server on the heap. It overrides no method, so every call
// reaches the generated default body. It returns the capability as an untyped Capability::Client
// so that one case table can hold every interface.
template <typename Interface>
capnp::Capability::Client serve()
{
    return typename Interface::Client(kj::heap<typename Interface::Server>());
}

// One dispatch case. make builds a fresh capability, while interface_id and ordinal choose the
// method that the raw call names.
struct DispatchCase {
    const char* what;
    std::function<capnp::Capability::Client()> make;
    std::uint64_t interface_id;
    std::uint16_t ordinal;
    std::vector<std::string> fragments;  // all must appear in the failure's description
};

// The UNIMPLEMENTED text for a call whose interface id the served object does not implement.
constexpr const char* no_interface = "Requested interface not implemented.";
// The UNIMPLEMENTED text for an ordinal past the interface's last method, or for a method left on
// its default body.
constexpr const char* no_method = "Method not implemented.";

TEST(Dispatch, FailuresNameTheServedInterface)
{
    const std::uint64_t kavel_id = capnp::typeId<g::KavelServer>();
    const std::uint64_t base_id = capnp::typeId<g::DebuggerBase>();
    // Three kinds of failure are tried. One is an interface id the object does not implement, such
    // as a sibling like TraceDebugger on VmiDebugger. Another is an ordinal past the end, such as
    // 4 on OnEvent's four methods or 3 on DebuggerBase's three. The last is a valid ordinal on a
    // default body, whose text also names the method, as onNew for OnEvent @0.
    const std::vector<DispatchCase> cases = {
        {"OnEvent, foreign interface", serve<g::search_in_memory::OnEvent>, kavel_id, 0,
         {no_interface, "search_in_memory.capnp:OnEvent"}},
        {"OnEvent, ordinal 4", serve<g::search_in_memory::OnEvent>,
         capnp::typeId<g::search_in_memory::OnEvent>(), 4,
         {no_method, "search_in_memory.capnp:OnEvent"}},
        {"OnEvent, default body", serve<g::search_in_memory::OnEvent>,
         capnp::typeId<g::search_in_memory::OnEvent>(), 0,
         {no_method, "search_in_memory.capnp:OnEvent", "onNew"}},
        {"Sessions.Subscriber, foreign interface", serve<g::Sessions::Subscriber>, kavel_id, 0,
         {no_interface, "session.capnp:Sessions.Subscriber"}},
        {"Sessions.Subscriber, ordinal 2", serve<g::Sessions::Subscriber>,
         capnp::typeId<g::Sessions::Subscriber>(), 2,
         {no_method, "session.capnp:Sessions.Subscriber"}},
        {"Bookmarks.Subscriber, foreign interface", serve<g::Bookmarks::Subscriber>,
         capnp::typeId<g::Sessions::Subscriber>(), 0,
         {no_interface, "bookmark.capnp:Bookmarks.Subscriber"}},
        {"Bookmarks.Subscriber, ordinal 4", serve<g::Bookmarks::Subscriber>,
         capnp::typeId<g::Bookmarks::Subscriber>(), 4,
         {no_method, "bookmark.capnp:Bookmarks.Subscriber"}},
        {"MemoryWatchers.Subscriber, foreign interface",
         serve<g::watcher::MemoryWatchers::Subscriber>, kavel_id, 0,
         {no_interface, "memory_watcher.capnp:MemoryWatchers.Subscriber"}},
        {"MemoryWatchers.Subscriber, ordinal 8", serve<g::watcher::MemoryWatchers::Subscriber>,
         capnp::typeId<g::watcher::MemoryWatchers::Subscriber>(), 8,
         {no_method, "memory_watcher.capnp:MemoryWatchers.Subscriber"}},
        {"TraceDebugger, DebuggerBase ordinal 3", serve<g::TraceDebugger>, base_id, 3,
         {no_method, "debugger.capnp:DebuggerBase"}},
        {"TraceDebugger, ordinal 6", serve<g::TraceDebugger>, capnp::typeId<g::TraceDebugger>(),
         6, {no_method, "debugger.capnp:TraceDebugger"}},
        {"VmiDebugger, DebuggerBase ordinal 3", serve<g::VmiDebugger>, base_id, 3,
         {no_method, "debugger.capnp:DebuggerBase"}},
        {"VmiDebugger, TraceDebugger id", serve<g::VmiDebugger>,
         capnp::typeId<g::TraceDebugger>(), 0, {no_interface, "debugger.capnp:VmiDebugger"}},
        {"KavelServer, foreign interface", serve<g::KavelServer>, base_id, 0,
         {no_interface, "kavel.capnp:KavelServer"}},
    };

    // A kj event loop and a wait scope must exist on this thread before wait() can drive a
    // promise.
    kj::EventLoop loop;
    kj::WaitScope wait_scope(loop);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // typelessRequest takes a raw interface id and ordinal with no size hint, so a case can
        // name any pair regardless of the client's static type.
        auto request = c.make().typelessRequest(c.interface_id, c.ordinal, nullptr);
        try {
            // wait() runs the loop until the answer arrives and rethrows a failed call as a
            // kj::Exception.
            request.send().wait(wait_scope);
            ADD_FAILURE() << "the call succeeded";
        } catch (const kj::Exception& e) {
            // Every case must fail as UNIMPLEMENTED, not as some other exception type.
            EXPECT_EQ(e.getType(), kj::Exception::Type::UNIMPLEMENTED);
            for (const auto& fragment : c.fragments) {
                // Each fragment must occur somewhere in the description. The full description is
                // streamed on failure to show what came back.
                EXPECT_NE(std::string(e.getDescription().cStr()).find(fragment), std::string::npos)
                    << e.getDescription().cStr();
            }
        }
    }
}

// A debugger that serves addBreakpoint only, answering pc + 1.
template <typename Debugger>
class AddBreakpoint final : public Debugger::Server {
protected:
    // Overrides DebuggerBase's addBreakpoint, which both TraceDebugger and VmiDebugger inherit, so
    // one template body serves both debuggers.
    kj::Promise<void> addBreakpoint(g::DebuggerBase::Server::AddBreakpointContext context) override
    {
        // An explicit size hint: with the default one GCC 12 warns (falsely) under the sanitizers.
        auto results = context.getResults(capnp::MessageSize{2, 0});
        // For a pc of 41, the breakpoint result is 42.
        results.setBreakpoint(context.getParams().getPc() + 1);
        // The results are already filled in, so the call completes without waiting.
        return kj::READY_NOW;
    }
};

TEST(Dispatch, DebuggersServeDebuggerBaseCalls)
{
    kj::EventLoop loop;
    kj::WaitScope wait_scope(loop);
    // The clients are of the base type, so their requests carry DebuggerBase's id.
    struct Named {
        const char* what;
        // Held as a DebuggerBase client, so calls made through it carry the base interface's id
        // rather than the debugger's own.
        g::DebuggerBase::Client base;
    };
    std::vector<Named> debuggers;
    // The heap server converts to a DebuggerBase client because both debugger interfaces extend
    // DebuggerBase.
    debuggers.push_back({"trace", kj::heap<AddBreakpoint<g::TraceDebugger>>()});
    debuggers.push_back({"vmi", kj::heap<AddBreakpoint<g::VmiDebugger>>()});
    for (auto& debugger : debuggers) {
        SCOPED_TRACE(debugger.what);
        auto request = debugger.base.addBreakpointRequest();
        request.setPc(41);
        // 41 goes in and 42 must come back. This shows that the base-id call reached the override
        // and not the default body, which would have thrown.
        EXPECT_EQ(request.send().wait(wait_scope).getBreakpoint(), 42u);
    }
}

}  // namespace
