// The stack-event service, its events iterators and its call tree, over the frames of the
// synthetic trace.
//
// Conventions (a real server may differ; tests rely on these):
// - The frame start id of a frame is its id in SyntheticTrace::frames(). Stack switch i
//   (SyntheticTrace::stack_switches()) makes two events, the leave of the old stack with id
//   stack_event_ids + 2 i and the enter of the new one with id stack_event_ids + 2 i + 1, both at
//   the transition before the switch's context.
// - A frame's contexts are the transitions run in it (a frame never run: the context after its
//   start). Its start type is call for a call, interrupt for a syscall or an interrupt, unknown
//   when it was open at the start of the trace (no start transition); its end type explicit, or
//   afterTrace when it is still open at the end (no end transition). Its stack is the one of the
//   context of its start (for a frame open at the start: of its first context run); no
//   trampolines.
// - The frame current at context c runs transition c; at the last context, the frame of the last
//   transition unless that transition ended it.
// - childrenFrames pages by frame start id: the cursor is the id of the next child to give (the
//   first with an id at or above it, or at or below it when reversed).
// - An events iterator gives, transition by transition from its frame's start to its end, the
//   starts and ends of the frames below its frame, then the stack switches of transitions run in
//   its frame or below. seekToEndOfFrame moves it to the end transition of the frame, so that
//   the frame's end is the next event (to the iterator's end when that frame is the iterator's
//   own or is still open at the end of the trace); `none` names the frame of the last event
//   given (its frame for a frame start or end, the frame of its transition for a stack switch),
//   or the iterator's own before the first.
// - Unknown frame start ids and contexts fail the call.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "stack_events/events_iterator.capnp.h"
#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

namespace types = gen::stack_events;

// The id of the first stack event (see the top of this file); above every frame start id.
constexpr std::uint64_t stack_event_ids = 1000000;

[[noreturn]] void fail(const std::string& text)
{
    throw std::runtime_error(text);
}

const SyntheticFrame& known_frame(const SyntheticTrace& trace, std::uint64_t id)
{
    if (id >= trace.frames().size()) {
        fail("Unknown frame start id " + std::to_string(id));
    }
    return trace.frames()[id];
}

// True when `frame` is `ancestor` or lies below it.
bool within(const SyntheticTrace& trace, const SyntheticFrame& frame, const SyntheticFrame& ancestor)
{
    const SyntheticFrame* at = &frame;
    while (at->depth > ancestor.depth) {
        at = &trace.frames()[*at->parent];
    }
    return at->id == ancestor.id;
}

std::uint64_t stack_of(const SyntheticTrace& trace, const SyntheticFrame& frame)
{
    const auto context = frame.start ? frame.start : frame.first_transition;
    if (context) {
        if (const auto stack = trace.stack_at(*context)) {
            return *stack;
        }
    }
    return 2 * frame.process;
}

std::uint64_t context_or_start(const SyntheticFrame& frame, std::optional<std::uint64_t> context)
{
    return context.value_or(frame.start ? *frame.start + 1 : 0);
}

types::FrameStartType start_type(const SyntheticFrame& frame)
{
    if (!frame.start) {
        return types::FrameStartType::UNKNOWN;
    }
    return frame.kind == SyntheticFrame::Kind::call ? types::FrameStartType::CALL : types::FrameStartType::INTERRUPT;
}

template <typename Maybe>
void set_maybe(Maybe maybe, std::optional<std::uint64_t> value)
{
    if (value) {
        maybe.setSome(*value);
    } else {
        maybe.setNone();
    }
}

void write_frame(const SyntheticTrace& trace, const SyntheticFrame& frame, types::Frame::Builder into)
{
    into.setFirstContext(context_or_start(frame, frame.first_transition));
    into.setLastContext(context_or_start(frame, frame.last_transition));
    into.setFirstExecutedContext(context_or_start(frame, frame.first_executed));
    const std::uint64_t stack = stack_of(trace, frame);
    auto start = into.initStart();
    start.setId(frame.id);
    start.setStack(stack);
    start.setType(start_type(frame));
    set_maybe(start.initTransition(), frame.start);
    start.initTrampoline().setNone();
    auto end = into.initEnd();
    end.setFrameStartId(frame.id);
    end.setStack(frame.end ? trace.stack_at(*frame.end).value_or(stack) : stack);
    end.setType(frame.end ? types::FrameEndType::EXPLICIT : types::FrameEndType::AFTER_TRACE);
    set_maybe(end.initTransition(), frame.end);
    set_maybe(into.initParent(), frame.parent);
}

template <typename FrameList>
void write_frames(const SyntheticTrace& trace, const std::vector<const SyntheticFrame*>& frames, FrameList into)
{
    for (unsigned i = 0; i < frames.size(); ++i) {
        write_frame(trace, *frames[i], into[i]);
    }
}

// The frame and its ancestors, innermost first, at most `limit` of them.
std::vector<const SyntheticFrame*> chain_of(const SyntheticTrace& trace, const SyntheticFrame* frame,
                                            std::uint64_t limit)
{
    std::vector<const SyntheticFrame*> chain;
    while (frame != nullptr && chain.size() < limit) {
        chain.push_back(frame);
        frame = frame->parent ? &trace.frames()[*frame->parent] : nullptr;
    }
    return chain;
}

const SyntheticFrame& current_frame(const SyntheticTrace& trace, std::uint64_t context)
{
    if (trace.checked_context(context) < trace.transition_count) {
        return trace.frame_at(context);
    }
    const SyntheticFrame& last = trace.frame_at(context - 1);
    return last.end == context - 1 ? trace.frames()[*last.parent] : last;
}

// --- events iterators -----------------------------------------------------------------------

// One event to give: a frame's start or end, or half of a stack switch.
struct PendingEvent {
    types::Event::Which kind;
    std::uint64_t frame = 0;       // frame starts and ends
    std::size_t stack_switch = 0;  // stack enters and leaves: index in stack_switches()
};

class EventsIteratorImpl final : public Served<types::EventsIterator> {
public:
    EventsIteratorImpl(ContextPtr connection, const SyntheticFrame& frame)
        : Served(std::move(connection)),
          frame_(frame),
          next_(frame.start ? *frame.start + 1 : 0),
          end_(frame.end ? *frame.end + 1 : trace().transition_count)
    {
    }

    kj::Promise<void> events(EventsContext call) override
    {
        const std::uint64_t limit = call.getParams().getLimit();
        std::vector<PendingEvent> given;
        while (given.size() < limit) {
            if (pending_.empty()) {
                if (next_ >= end_) {
                    break;
                }
                queue_events_of(next_++);
                continue;
            }
            given.push_back(pending_.front());
            pending_.pop_front();
        }
        auto list = call.getResults().initEvents(static_cast<unsigned>(given.size()));
        for (unsigned i = 0; i < given.size(); ++i) {
            write_event(given[i], list[i]);
        }
        if (!given.empty()) {
            current_ = frame_of(given.back());
        }
        return kj::READY_NOW;
    }

    kj::Promise<void> seekToEndOfFrame(SeekToEndOfFrameContext call) override
    {
        const auto parent = call.getParams().getParent();
        const SyntheticFrame* target = &frame_;
        if (parent.which() == types::MaybeFrameStartId::SOME) {
            target = &known_frame(trace(), parent.getSome());
        } else if (current_) {
            target = &trace().frames()[*current_];
        }
        if (!within(trace(), *target, frame_)) {
            fail("Frame " + std::to_string(target->id) + " is not below frame " + std::to_string(frame_.id));
        }
        pending_.clear();
        next_ = target->id == frame_.id || !target->end ? end_ : *target->end;
        current_ = target->id;
        return kj::READY_NOW;
    }

protected:
    void describe(RecordedCall& call, capnp::AnyPointer::Reader) override
    {
        call.object = "events below frame " + std::to_string(frame_.id);
    }

private:
    const SyntheticTrace& trace() const { return options().trace; }

    bool below(const SyntheticFrame& frame) const { return frame.id != frame_.id && within(trace(), frame, frame_); }

    void queue_events_of(std::uint64_t t)
    {
        const SyntheticTrace& trace = this->trace();
        const SyntheticFrame& running = trace.frame_at(t);
        if (const SyntheticFrame* started = trace.frame_started_at(t); started != nullptr && below(*started)) {
            pending_.push_back({types::Event::FRAME_START, started->id});
        }
        if (running.end == t && below(running)) {
            pending_.push_back({types::Event::FRAME_END, running.id});
        }
        const auto& switches = trace.stack_switches();
        const auto found = std::lower_bound(switches.begin(), switches.end(), t + 1);
        if (found != switches.end() && *found == t + 1 && within(trace, running, frame_)) {
            const auto index = static_cast<std::size_t>(found - switches.begin());
            pending_.push_back({types::Event::STACK_LEAVE, 0, index});
            pending_.push_back({types::Event::STACK_ENTER, 0, index});
        }
    }

    std::uint64_t frame_of(const PendingEvent& event) const
    {
        if (event.kind == types::Event::FRAME_START || event.kind == types::Event::FRAME_END) {
            return event.frame;
        }
        return trace().frame_at(trace().stack_switches()[event.stack_switch] - 1).id;
    }

    void write_event(const PendingEvent& event, types::Event::Builder into) const
    {
        const SyntheticTrace& trace = this->trace();
        switch (event.kind) {
        case types::Event::FRAME_START:
            write_frame(trace, trace.frames()[event.frame], into.initFrameStart());
            break;
        case types::Event::FRAME_END:
            write_frame(trace, trace.frames()[event.frame], into.initFrameEnd());
            break;
        case types::Event::STACK_LEAVE:
        case types::Event::STACK_ENTER: {
            const std::uint64_t context = trace.stack_switches()[event.stack_switch];
            const bool enter = event.kind == types::Event::STACK_ENTER;
            const std::uint64_t id = stack_event_ids + 2 * event.stack_switch + (enter ? 1 : 0);
            const std::uint64_t stack = trace.stack_at(enter ? context : context - 1).value_or(0);
            if (enter) {
                auto written = into.initStackEnter();
                written.setId(id);
                written.setStack(stack);
                written.setTransition(context - 1);
            } else {
                auto written = into.initStackLeave();
                written.setId(id);
                written.setStack(stack);
                written.setTransition(context - 1);
            }
            break;
        }
        }
    }

    const SyntheticFrame& frame_;
    std::uint64_t next_;  // the next transition whose events are queued
    const std::uint64_t end_;
    std::deque<PendingEvent> pending_;  // events of the last transition queued, not yet given
    std::optional<std::uint64_t> current_;  // frame of the last event given, or sought
};

// --- call tree --------------------------------------------------------------------------------

using Tree = types::CallTree::Tree;

// The nodes of a tree: frame starts, and a hole for the frames left out.
struct TreeNodes {
    struct Hole {
        std::uint64_t from;
        std::uint64_t to;
        std::uint64_t parent;
        std::uint64_t count;
    };
    std::vector<const SyntheticFrame*> frames;
    std::vector<bool> in_backtrace;
    std::optional<Hole> hole;

    void add(const SyntheticFrame* frame, bool backtrace)
    {
        frames.push_back(frame);
        in_backtrace.push_back(backtrace);
    }
};

void write_tree(const SyntheticTrace& trace, const TreeNodes& nodes, std::uint64_t stack, Tree::Builder into)
{
    into.setStackId(stack);
    auto list = into.initNodes(static_cast<unsigned>(nodes.frames.size() + (nodes.hole ? 1 : 0)));
    for (unsigned i = 0; i < nodes.frames.size(); ++i) {
        const SyntheticFrame& frame = *nodes.frames[i];
        auto node = list[i].initFrameStart();
        node.setId(frame.id);
        node.setParent(frame.parent.value_or(frame.id));
        node.setContext(frame.start.value_or(0));
        node.setType(start_type(frame));
        node.setInBacktrace(nodes.in_backtrace[i]);
    }
    if (nodes.hole) {
        auto hole = list[static_cast<unsigned>(nodes.frames.size())].initHole();
        hole.setFrom(nodes.hole->from);
        hole.setTo(nodes.hole->to);
        hole.setParent(nodes.hole->parent);
        hole.setCount(nodes.hole->count);
        hole.setMore(true);
    }
}

// The children of `parent` started in [from, to], at most `most` of them taken from the first
// (forward) or from the last; those left out make a hole.
TreeNodes children_between(const SyntheticTrace& trace, const SyntheticFrame& parent, std::uint64_t from,
                           std::uint64_t to, std::uint64_t most, bool forward)
{
    std::vector<const SyntheticFrame*> inside;
    for (const std::uint64_t child : trace.children(parent.id)) {
        const SyntheticFrame& frame = trace.frames()[child];
        const std::uint64_t at = frame.start.value_or(0);
        if (at >= from && at <= to) {
            inside.push_back(&frame);
        }
    }
    if (!forward) {
        std::reverse(inside.begin(), inside.end());
    }
    TreeNodes nodes;
    for (const SyntheticFrame* frame : inside) {
        if (nodes.frames.size() == most) {
            const std::uint64_t left = inside.size() - nodes.frames.size();
            const std::uint64_t at = frame->start.value_or(0);
            nodes.hole = forward ? TreeNodes::Hole{at, to, parent.id, left}  // the later ones
                                 : TreeNodes::Hole{from, at, parent.id, left};
            break;
        }
        nodes.add(frame, false);
    }
    return nodes;
}

class CallTreeImpl final : public Served<types::CallTree> {
public:
    using Served::Served;

    // The frame current at the context and its ancestors (at most maxAncestorsLevels above it),
    // outermost first and in the backtrace, then at most maxSiblings of its children.
    kj::Promise<void> tree(TreeContext call) override
    {
        const auto params = call.getParams();
        const SyntheticFrame& current = current_frame(trace(), params.getContext());
        const std::uint64_t levels = params.getMaxAncestorsLevels();
        auto chain = chain_of(trace(), &current, levels == UINT64_MAX ? levels : levels + 1);
        TreeNodes nodes;
        std::for_each(chain.rbegin(), chain.rend(), [&](const SyntheticFrame* frame) { nodes.add(frame, true); });
        const TreeNodes children =
            children_between(trace(), current, 0, trace().transition_count, params.getMaxSiblings(), true);
        for (const SyntheticFrame* child : children.frames) {
            nodes.add(child, false);
        }
        nodes.hole = children.hole;
        write_tree(trace(), nodes, stack_of(trace(), current), call.getResults().initTree());
        return kj::READY_NOW;
    }

    kj::Promise<void> allChildrenBetween(AllChildrenBetweenContext call) override
    {
        const auto params = call.getParams();
        const SyntheticFrame& parent = known_frame(trace(), params.getParent());
        const TreeNodes nodes =
            children_between(trace(), parent, params.getFrom(), params.getTo(), trace().frames().size(), true);
        write_tree(trace(), nodes, stack_of(trace(), parent), call.getResults().initChildren());
        return kj::READY_NOW;
    }

    kj::Promise<void> childrenBetween(ChildrenBetweenContext call) override
    {
        const auto params = call.getParams();
        const SyntheticFrame& parent = known_frame(trace(), params.getParent());
        const bool forward = params.getDirection() == types::CallTree::Direction::FORWARD;
        const TreeNodes nodes = children_between(trace(), parent, params.getFrom(), params.getTo(),
                                                 params.getMaxChildren(), forward);
        write_tree(trace(), nodes, stack_of(trace(), parent), call.getResults().initChildren());
        return kj::READY_NOW;
    }

    kj::Promise<void> children(ChildrenContext call) override
    {
        const auto params = call.getParams();
        const SyntheticFrame& parent = known_frame(trace(), params.getParent());
        const TreeNodes nodes =
            children_between(trace(), parent, 0, trace().transition_count, params.getMaxChildren(), true);
        write_tree(trace(), nodes, stack_of(trace(), parent), call.getResults().initChildren());
        return kj::READY_NOW;
    }

    // The ancestors, nearest first, at most maxLevels; no siblings.
    kj::Promise<void> ancestors(AncestorsContext call) override
    {
        const auto params = call.getParams();
        const SyntheticFrame& frame = known_frame(trace(), params.getId());
        const SyntheticFrame* parent = frame.parent ? &trace().frames()[*frame.parent] : nullptr;
        TreeNodes nodes;
        for (const SyntheticFrame* ancestor : chain_of(trace(), parent, params.getMaxLevels())) {
            nodes.add(ancestor, true);
        }
        write_tree(trace(), nodes, stack_of(trace(), frame), call.getResults().initAncestors());
        return kj::READY_NOW;
    }

private:
    const SyntheticTrace& trace() const { return options().trace; }
};

// --- the service ------------------------------------------------------------------------------

class StackEventsImpl final : public Served<gen::StackEvents> {
public:
    using Served::Served;

    kj::Promise<void> calltree(CalltreeContext call) override
    {
        call.getResults().setCalltree(kj::heap<CallTreeImpl>(connection_ptr()));
        return kj::READY_NOW;
    }

    kj::Promise<void> framesAtCtx(FramesAtCtxContext call) override
    {
        const auto params = call.getParams();
        const auto chain = chain_of(trace(), &current_frame(trace(), params.getContext()), params.getLimit());
        write_frames(trace(), chain, call.getResults().initFrames(static_cast<unsigned>(chain.size())));
        return kj::READY_NOW;
    }

    kj::Promise<void> frameAncestors(FrameAncestorsContext call) override
    {
        const auto params = call.getParams();
        const SyntheticFrame& frame = known_frame(trace(), params.getEvent());
        const SyntheticFrame* parent = frame.parent ? &trace().frames()[*frame.parent] : nullptr;
        const auto chain = chain_of(trace(), parent, params.getLimit());
        write_frames(trace(), chain, call.getResults().initFrames(static_cast<unsigned>(chain.size())));
        return kj::READY_NOW;
    }

    kj::Promise<void> childrenFrames(ChildrenFramesContext call) override
    {
        const auto params = call.getParams();
        known_frame(trace(), params.getParent());
        std::vector<std::uint64_t> children = trace().children(params.getParent());
        const bool reversed = params.getReversed();
        if (reversed) {
            std::reverse(children.begin(), children.end());
        }
        const auto cursor = params.getCursor();
        auto first = children.begin();
        if (cursor.which() == gen::StackEvents::MaybeChildrenCursor::SOME) {
            const std::uint64_t at = cursor.getSome();
            first = std::find_if(children.begin(), children.end(),
                                 [&](std::uint64_t id) { return reversed ? id <= at : id >= at; });
        }
        const auto left = static_cast<std::uint64_t>(children.end() - first);
        const auto last = first + static_cast<std::ptrdiff_t>(std::min(left, params.getLimit()));
        std::vector<const SyntheticFrame*> page;
        for (auto id = first; id != last; ++id) {
            page.push_back(&trace().frames()[*id]);
        }
        auto results = call.getResults();
        write_frames(trace(), page, results.initFrames(static_cast<unsigned>(page.size())));
        set_maybe(results.initNextCursor(), last == children.end() ? std::nullopt : std::optional(*last));
        return kj::READY_NOW;
    }

    kj::Promise<void> descendantEventsIterator(DescendantEventsIteratorContext call) override
    {
        const SyntheticFrame& frame = known_frame(trace(), call.getParams().getParent());
        call.getResults().setIterator(kj::heap<EventsIteratorImpl>(connection_ptr(), frame));
        return kj::READY_NOW;
    }

private:
    const SyntheticTrace& trace() const { return options().trace; }
};

}  // namespace

gen::StackEvents::Client serve_stack_events(const ContextPtr& connection)
{
    return kj::heap<StackEventsImpl>(connection);
}

}  // namespace kavel::testserver
