// The stack-event service, its events iterators and its call tree against the stand-in
// server's frames, and the records read from odd answers.
#include <gtest/gtest.h>

#include <capnp/any.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stack_events.capnp.h"
#include "stack_events/events_iterator.capnp.h"

#include "capnp/client/src/answer_reading.hpp"
#include "capnp/client/src/stack_events.hpp"
#include "capnp/client/src/stack_events/call_tree.hpp"
#include "messages.hpp"
#include "support.hpp"

namespace kavel::test {
namespace {

using network::CapnpClient;
namespace se = network::stack_events;
namespace wire = network::gen::stack_events;
using WireStackEvents = network::gen::StackEvents;

std::string optional_text(const std::optional<std::uint64_t>& value)
{
    return value ? std::to_string(*value) : "none";
}

// Every field of a frame, in declaration order.
std::string frame_text(const se::Frame& frame)
{
    const auto& start = frame.start;
    const auto& end = frame.end;
    return "contexts " + std::to_string(frame.first_context_id) + "-" + std::to_string(frame.last_context_id) +
           " first executed " + std::to_string(frame.first_executed_context_id) + "; start " +
           std::to_string(start.id) + " stack " + std::to_string(start.stack_id) + " type " +
           std::to_string(static_cast<int>(start.type)) + " at " + optional_text(start.transition_id) +
           " trampoline " + optional_text(start.trampoline_transition_id) + "; end " +
           std::to_string(end.frame_start_id) + " stack " + std::to_string(end.stack_id) + " type " +
           std::to_string(static_cast<int>(end.type)) + " at " + optional_text(end.transition_id) + "; parent " +
           optional_text(frame.parent_frame_start_id);
}

std::vector<std::uint64_t> ids_of(const std::vector<se::Frame>& frames)
{
    std::vector<std::uint64_t> ids;
    for (const se::Frame& frame : frames) {
        ids.push_back(frame.start.id);
    }
    return ids;
}

// "start 10", "end 10", "leave 0 at 11" (the stack left, the transition), "enter 1 at 11".
std::string event_text(const se::Event& event)
{
    switch (event.kind) {
    case se::EventKind::FrameStart:
        return "start " + std::to_string(event.frame.start.id);
    case se::EventKind::FrameEnd:
        return "end " + std::to_string(event.frame.start.id);
    case se::EventKind::StackEnter:
    case se::EventKind::StackLeave:
        return std::string(event.kind == se::EventKind::StackEnter ? "enter " : "leave ") +
               std::to_string(event.stack_event.stack_id) + " at " + std::to_string(event.stack_event.transition_id);
    }
    return "?";
}

std::vector<std::string> events_text(const std::vector<se::Event>& events)
{
    std::vector<std::string> texts;
    for (const se::Event& event : events) {
        texts.push_back(event_text(event));
    }
    return texts;
}

class StackEventsTest : public ::testing::Test {
protected:
    // The parameters of the last call of a method.
    std::vector<std::uint8_t> last_params(const char* interface, const char* method)
    {
        return last_call(server, interface, method).params;
    }

    TestServer server;
    CapnpClient client;
    se::StackEvents events = connected();

private:
    se::StackEvents connected()
    {
        connect(client, server);
        return *client.stack_events();
    }
};

TEST_F(StackEventsTest, FramesAreTheChainOfTheTraceAtAContext)
{
    // #4 calls compute (frame 9) from init's main loop (frame 0), #7 calls fill (frame 10).
    const std::vector<se::Frame> at_8 = events.frames_at_ctx(8, 10);
    ASSERT_EQ(ids_of(at_8), (std::vector<std::uint64_t>{10, 9, 0}));
    // Type 0 is call, 4 unknown; end type 0 explicit, 2 after the trace. Init's main loop was
    // running before the trace and runs until init's turn ends at #93.
    EXPECT_EQ(frame_text(at_8[0]),
              "contexts 8-18 first executed 8; start 10 stack 0 type 0 at 7 trampoline none; "
              "end 10 stack 0 type 0 at 18; parent 9");
    EXPECT_EQ(frame_text(at_8[2]),
              "contexts 0-93 first executed 0; start 0 stack 0 type 4 at none trampoline none; "
              "end 0 stack 0 type 2 at none; parent none");

    struct Case {
        const char* what;
        std::function<std::vector<se::Frame>()> call;
        std::vector<std::uint64_t> ids;
    };
    const std::vector<Case> cases = {
        {"limited", [&] { return events.frames_at_ctx(8, 2); }, {10, 9}},
        {"limit 0", [&] { return events.frames_at_ctx(8, 0); }, {}},
        // The page fault of #11 runs its handler (frame 11) until the iretq of #13.
        {"in an interrupt", [&] { return events.frames_at_ctx(12, 10); }, {11, 10, 9, 0}},
        {"ancestors", [&] { return events.frame_ancestors(10, 10); }, {9, 0}},
        {"ancestors, limited", [&] { return events.frame_ancestors(11, 1); }, {10}},
        {"ancestors of a root", [&] { return events.frame_ancestors(0, 10); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ids_of(c.call()), c.ids);
    }

    ReadMessage at(last_params("StackEvents", "framesAtCtx"));
    EXPECT_EQ(at.root<WireStackEvents::FramesAtCtxParams>().getContext(), 12u);
    EXPECT_EQ(at.root<WireStackEvents::FramesAtCtxParams>().getLimit(), 10u);
    ReadMessage ancestors(last_params("StackEvents", "frameAncestors"));
    EXPECT_EQ(ancestors.root<WireStackEvents::FrameAncestorsParams>().getEvent(), 0u);

    // A remote failure reaches the caller as the Cap'n Proto exception.
    const auto failure = kj_failure([&] { events.frames_at_ctx(100001, 1); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->getType(), kj::Exception::Type::FAILED);
    EXPECT_NE(std::string(failure->getDescription().cStr()).find("Unknown context id 100001"), std::string::npos);
}

TEST_F(StackEventsTest, ChildrenArePagedWithTheCursorsOfTheServer)
{
    const auto& trace = server.options().trace;
    struct Parent {
        std::uint64_t id;
        std::uint64_t limit;
    };
    // The main loops of init (4 children) and of the process demo (thousands).
    for (const Parent parent : {Parent{0, 3}, Parent{1, 500}}) {
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE("parent " + std::to_string(parent.id) + (reversed ? ", reversed" : ""));
            std::vector<std::uint64_t> expected = trace.children(parent.id);
            if (reversed) {
                std::reverse(expected.begin(), expected.end());
            }
            std::vector<std::uint64_t> got;
            std::optional<std::uint64_t> cursor;
            std::vector<std::string> sent;  // the cursor of each request
            do {
                const auto page = events.children_frames(parent.id, cursor, parent.limit, reversed);
                ReadMessage params(last_params("StackEvents", "childrenFrames"));
                const auto request = params.root<WireStackEvents::ChildrenFramesParams>();
                sent.push_back(request.getCursor().isNone() ? "none" : std::to_string(request.getCursor().getSome()));
                EXPECT_EQ(request.getParent(), parent.id);
                EXPECT_EQ(request.getLimit(), parent.limit);
                EXPECT_EQ(request.getReversed(), reversed);
                EXPECT_LE(page.frames.size(), parent.limit);
                for (const se::Frame& frame : page.frames) {
                    got.push_back(frame.start.id);
                    EXPECT_EQ(frame.parent_frame_start_id, parent.id);
                }
                cursor = page.next_cursor;
            } while (cursor && sent.size() < 1000);
            EXPECT_EQ(got, expected);
            EXPECT_EQ(sent.front(), "none");
            EXPECT_EQ(sent.size(), (expected.size() + parent.limit - 1) / parent.limit);
        }
    }
    // A cursor of 0 is a cursor: backwards from frame 0 there is no child left.
    EXPECT_TRUE(events.children_frames(0, 0, 3, true).frames.empty());
    EXPECT_FALSE(events.children_frames(0, std::nullopt, 3, true).frames.empty());
}

TEST_F(StackEventsTest, OptionalIdsTheAnswerLeavesOutAreEmpty)
{
    server.control().set_canned_results(
        "StackEvents", "framesAtCtx", message_of<WireStackEvents::FramesAtCtxResults>([](auto results) {
            auto frames = results.initFrames(3);
            // Nothing but the start: no parent, no transitions, types 0.
            frames[0].initStart().setId(5);
            // Each optional says none.
            frames[1].initStart().initTransition().setNone();
            frames[1].getStart().initTrampoline().setNone();
            frames[1].initEnd().initTransition().setNone();
            frames[1].initParent().setNone();
            // Each says 0.
            frames[2].initStart().initTransition().setSome(0);
            frames[2].getStart().initTrampoline().setSome(0);
            frames[2].initEnd().initTransition().setSome(0);
            frames[2].initParent().setSome(0);
        }));
    const auto frames = events.frames_at_ctx(0, 3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frame_text(frames[0]),
              "contexts 0-0 first executed 0; start 5 stack 0 type 0 at none trampoline none; "
              "end 0 stack 0 type 0 at none; parent none");
    EXPECT_EQ(frame_text(frames[1]),
              "contexts 0-0 first executed 0; start 0 stack 0 type 0 at none trampoline none; "
              "end 0 stack 0 type 0 at none; parent none");
    EXPECT_EQ(frame_text(frames[2]),
              "contexts 0-0 first executed 0; start 0 stack 0 type 0 at 0 trampoline 0; "
              "end 0 stack 0 type 0 at 0; parent 0");

    // A page without a next cursor ends the paging instead of starting it over at 0.
    server.control().set_canned_results(
        "StackEvents", "childrenFrames",
        message_of<WireStackEvents::ChildrenFramesResults>([](auto results) { results.initFrames(1); }));
    const auto page = events.children_frames(0, 3, 10, false);
    EXPECT_EQ(page.frames.size(), 1u);
    EXPECT_EQ(page.next_cursor, std::nullopt);
}

TEST_F(StackEventsTest, EventsIteratorsWalkTheFrameOnTheServer)
{
    // compute (frame 9, #4 to #20) calls fill (10, #7 to #18), whose store takes a page fault at
    // #11: the processor pushes on the kernel stack (1) and the iretq of #13 returns to the user
    // stack (0). The end of frame 9 itself is not below it.
    const std::vector<std::string> below_9 = {"start 10",       "start 11",      "leave 0 at 11", "enter 1 at 11",
                                              "end 11",         "leave 1 at 13", "enter 0 at 13", "end 10"};
    EXPECT_EQ(events_text(events.descendant_events_iterator(9).events(100)), below_9);

    // Each call continues where the last one stopped, whatever the limits.
    const se::EventsIterator paged = events.descendant_events_iterator(9);
    std::vector<std::string> got;
    for (const std::uint64_t limit : {3, 0, 1, 3, 10}) {
        const auto page = events_text(paged.events(limit));
        EXPECT_LE(page.size(), limit);
        got.insert(got.end(), page.begin(), page.end());
    }
    EXPECT_EQ(got, below_9);
    EXPECT_TRUE(paged.events(10).empty());

    // Seeking to the end of a frame skips what lies below it.
    const se::EventsIterator seeking = events.descendant_events_iterator(0);
    EXPECT_EQ(events_text(seeking.events(2)), (std::vector<std::string>{"start 9", "start 10"}));
    seeking.seek_to_end_of_frame(10);
    ReadMessage to_10(last_params("EventsIterator", "seekToEndOfFrame"));
    EXPECT_EQ(to_10.root<wire::EventsIterator::SeekToEndOfFrameParams>().getParent().getSome(), 10u);
    EXPECT_EQ(events_text(seeking.events(2)), (std::vector<std::string>{"end 10", "end 9"}));
    // Without a frame: the frame of the current item, the end of 9.
    seeking.seek_to_end_of_frame(std::nullopt);
    ReadMessage to_current(last_params("EventsIterator", "seekToEndOfFrame"));
    EXPECT_TRUE(to_current.root<wire::EventsIterator::SeekToEndOfFrameParams>().getParent().isNone());
    EXPECT_EQ(events_text(seeking.events(1)), (std::vector<std::string>{"end 9"}));

    const auto failure = kj_failure([&] { seeking.seek_to_end_of_frame(0); });
    EXPECT_FALSE(failure) << "the iterator's own frame";
    EXPECT_TRUE(seeking.events(1).empty());
    EXPECT_TRUE(kj_failure([&] { events.descendant_events_iterator(9).seek_to_end_of_frame(12); }));
}

TEST_F(StackEventsTest, DroppingAnIteratorReleasesItOnTheServer)
{
    {
        const se::EventsIterator first = events.descendant_events_iterator(0);
        se::EventsIterator second = events.descendant_events_iterator(0);
        se::EventsIterator moved = std::move(second);
        EXPECT_EQ(server.control().releases("EventsIterator"), 0u);
    }
    // The releases leave during the next turn of the event loop.
    client.poll();
    EXPECT_TRUE(server.control().wait_for_releases("EventsIterator", 2));
}

TEST_F(StackEventsTest, AnEventOfAnUnknownKindFailsTheWholePage)
{
    struct Case {
        const char* what;
        std::function<void(wire::EventsIterator::EventsResults::Builder)> fill;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"tag 4 after a known event",
         [](auto results) {
             auto list = results.initEvents(2);
             list[0].initStackEnter().setId(1);
             set_union_tag(list[1], 4);
         },
         "runtime_error: Unknown type of event"},
        // 2^20 events in a few words: refused before a record is made.
        {"events of no size",
         [](auto results) {
             capnp::AnyStruct::Builder(kj::mv(results)).getPointerSection()[0].initAsListOfAnyStruct(0, 0, 1u << 20);
         },
         std::string("runtime_error: ") + network::AnswerBound::refusal},
    };
    const se::EventsIterator iterator = events.descendant_events_iterator(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.control().set_canned_results("EventsIterator", "events",
                                            message_of<wire::EventsIterator::EventsResults>(c.fill));
        EXPECT_EQ(failure_of([&] { iterator.events(10); }), c.failure);
    }
    // An unset event reads as a frame start holding a frame of defaults.
    server.control().set_canned_results(
        "EventsIterator", "events",
        message_of<wire::EventsIterator::EventsResults>([](auto results) { results.initEvents(1); }));
    const auto unset = iterator.events(10);
    ASSERT_EQ(unset.size(), 1u);
    EXPECT_EQ(unset[0].kind, se::EventKind::FrameStart);
    EXPECT_EQ(frame_text(unset[0].frame),
              "contexts 0-0 first executed 0; start 0 stack 0 type 0 at none trampoline none; "
              "end 0 stack 0 type 0 at none; parent none");
}

// "stack S: 9 12 ... hole from-to count" of a call tree: its frame starts (a star marks those in
// the backtrace) and holes.
std::string tree_text(wire::CallTree::Tree::Reader tree)
{
    std::string text = "stack " + std::to_string(tree.getStackId()) + ":";
    for (const auto node : tree.getNodes()) {
        if (node.isFrameStart()) {
            const auto start = node.getFrameStart();
            text += " " + std::to_string(start.getId()) + (start.getInBacktrace() ? "*" : "");
        } else {
            const auto hole = node.getHole();
            text += " hole " + std::to_string(hole.getFrom()) + "-" + std::to_string(hole.getTo()) + " " +
                    std::to_string(hole.getCount());
        }
    }
    return text;
}

TEST_F(StackEventsTest, CallTreeOperationsHandOnTheAnswers)
{
    se::CallTree tree = *client.call_tree();
    // The children of init's main loop: compute at #4 (frame 9), #28 (12) and #49 (14), the
    // syscall at #70 (16).
    struct Case {
        const char* what;
        std::function<std::string()> call;
        std::string tree;
    };
    const std::vector<Case> cases = {
        // fill (10) is current at context 8; one level above it, one child of it (the page fault).
        {"tree", [&] { return tree_text(tree.tree(8, 1, 1, 0).getTree()); }, "stack 0: 9* 10* 11"},
        {"all children between", [&] { return tree_text(tree.all_children_between(0, 5, 50).getChildren()); },
         "stack 0: 12 14"},
        {"children between, forward",
         [&] { return tree_text(tree.children_between(0, 0, 70, 2, true).getChildren()); },
         "stack 0: 9 12 hole 49-70 2"},
        {"children between, backward",
         [&] { return tree_text(tree.children_between(0, 0, 70, 2, false).getChildren()); },
         "stack 0: 16 14 hole 0-28 2"},
        {"children", [&] { return tree_text(tree.children(9, 5).getChildren()); }, "stack 0: 10"},
        {"ancestors", [&] { return tree_text(tree.ancestors(11, 5, 0).getAncestors()); }, "stack 0: 10* 9* 0*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.tree);
    }
    const auto calls = server.control().calls("CallTree", "childrenBetween");
    ASSERT_EQ(calls.size(), 2u);
    ReadMessage forward(calls[0].params);
    ReadMessage backward(calls[1].params);
    EXPECT_EQ(forward.root<wire::CallTree::ChildrenBetweenParams>().getDirection(), wire::CallTree::Direction::FORWARD);
    EXPECT_EQ(backward.root<wire::CallTree::ChildrenBetweenParams>().getDirection(),
              wire::CallTree::Direction::BACKWARD);
    EXPECT_EQ(backward.root<wire::CallTree::ChildrenBetweenParams>().getMaxChildren(), 2u);
}

}  // namespace
}  // namespace kavel::test
