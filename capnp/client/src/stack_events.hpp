// Stack events: the frames current at a context, the ancestors and children of a frame, and
// iterators over the events below a frame. Free of Cap'n Proto; the call tree, whose answers
// are handed on unread, has a header of its own (stack_events/call_tree.hpp), the readers of
// the wire records too (stack_events_wire.hpp).
//
// A frame is known by the id of the event that started it, its frame start id. Ids of frames,
// stacks, contexts and transitions are the server's 64-bit numbers, passed on unchecked.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "capnp/client/src/service_handle.hpp"

// The schema's enumerations, declared here without their enumerators so that this header stays
// free of the generated code; the records keep them as the server sent them.
namespace capnp::schemas {
enum class FrameStartType_f0c4219d563700d6 : std::uint16_t;
enum class FrameEndType_da83723e5df8034f : std::uint16_t;
}  // namespace capnp::schemas

namespace kavel::network {

namespace gen {
struct StackEvents;
}  // namespace gen

namespace gen::stack_events {
struct EventsIterator;
// How a frame was started: call 0, interrupt 1, manual 2, damaged 3, unknown 4.
using FrameStartType = ::capnp::schemas::FrameStartType_f0c4219d563700d6;
// How a frame was ended: explicit 0, manual 1, afterTrace 2.
using FrameEndType = ::capnp::schemas::FrameEndType_da83723e5df8034f;
}  // namespace gen::stack_events

namespace stack_events {

using gen::stack_events::FrameEndType;
using gen::stack_events::FrameStartType;

// The values that a default frame holds.
inline constexpr FrameStartType frame_start_unknown = static_cast<FrameStartType>(4);
inline constexpr FrameEndType frame_end_after_trace = static_cast<FrameEndType>(2);

// The event that starts a frame; its id is the frame start id of that frame.
struct FrameStartEvent {
    std::uint64_t id = 0;
    std::uint64_t stack_id = 0;  // the stack the event belongs to
    FrameStartType type = frame_start_unknown;
    std::optional<std::uint64_t> transition_id;
    std::optional<std::uint64_t> trampoline_transition_id;
};

// The event that ends a frame.
struct FrameEndEvent {
    std::uint64_t frame_start_id = 0;  // of the frame that ends
    std::uint64_t stack_id = 0;
    FrameEndType type = frame_end_after_trace;
    std::optional<std::uint64_t> transition_id;
};

// A stack is entered or left.
struct StackEnterLeaveEvent {
    std::uint64_t id = 0;
    std::uint64_t stack_id = 0;
    std::uint64_t transition_id = 0;  // always known
};

// One stack frame. A default frame has no start or end known: its start type is unknown and
// its end type afterTrace.
struct Frame {
    std::uint64_t first_context_id = 0;           // first context run in it or its children
    std::uint64_t last_context_id = 0;            // last context run in it or its children
    std::uint64_t first_executed_context_id = 0;  // first context run in the frame itself
    FrameStartEvent start;
    FrameEndEvent end;
    std::optional<std::uint64_t> parent_frame_start_id;
};

// The union tags of the wire's events.
enum class EventKind : int {
    FrameStart = 0,
    FrameEnd = 1,
    StackEnter = 2,
    StackLeave = 3,
};

// One stack event: a frame starts or ends (`frame` is the whole frame), or a stack is entered
// or left (`stack_event`). The member that the kind does not use holds its default.
struct Event {
    EventKind kind = EventKind::FrameStart;
    Frame frame;
    StackEnterLeaveEvent stack_event;
};

// Every field counts; optionals are equal when both are empty or both hold equal values.
bool operator==(const FrameStartEvent& a, const FrameStartEvent& b) noexcept;
bool operator==(const FrameEndEvent& a, const FrameEndEvent& b) noexcept;
bool operator==(const StackEnterLeaveEvent& a, const StackEnterLeaveEvent& b) noexcept;
bool operator==(const Frame& a, const Frame& b) noexcept;
// Equal kinds, and the member of that kind equal: the frames of frame starts and ends, the
// stack events of stack enters and leaves. The other member never counts.
bool operator==(const Event& a, const Event& b) noexcept;

class EventsIterator;
// The implementation of EventsIterator: the iterator's capability and the events the server
// handed out that no call returned yet (stack_events.cpp).
class EventsIteratorImpl;

// Handle of the stack-event service, made by CapnpClient::stack_events. Every operation sends
// one request and waits for it directly: a failure reaches the caller as the Cap'n Proto
// exception. Lists are converted in the server's order; a list of elements that occupy no bytes
// (a few words of answer could claim 2^29 of them) is refused with std::runtime_error.
class StackEvents : public ServiceHandle<ServiceHandleImpl<gen::StackEvents>> {
public:
    using ServiceHandle::ServiceHandle;

    // One page of the children of a frame.
    struct ChildrenResult {
        std::vector<Frame> frames;
        // To pass to the next children_frames call; empty when there is nothing more.
        std::optional<std::uint64_t> next_cursor;
    };

    // The frame current at the context and its ancestors, at most `limit` of them.
    std::vector<Frame> frames_at_ctx(std::uint64_t context, std::uint64_t limit) const;
    // The ancestors of the frame, at most `limit` of them.
    std::vector<Frame> frame_ancestors(std::uint64_t frame_start_id, std::uint64_t limit) const;
    // At most `limit` children of the frame, last first when `reversed`; `cursor` is empty for
    // the first page and the previous page's next_cursor after it.
    ChildrenResult children_frames(std::uint64_t parent, std::optional<std::uint64_t> cursor,
                                   std::uint64_t limit, bool reversed) const;
    // A new iterator over the events below the frame. The capability is not tested: a null
    // one gives an iterator whose first request fails.
    EventsIterator descendant_events_iterator(std::uint64_t parent) const;
};

// Handle of one iterator over stack events, made by StackEvents::descendant_events_iterator on
// the same connection. Its position lives on the server: each call moves it. Dropping the
// handle releases the iterator on the server; it must outlive its own calls.
//
// A call interrupted while it waits (its interrupt check threw) loses nothing: the request stays
// in flight and its answer is kept, and the next call hands out those events first. Events the
// server handed out beyond a call's limit are kept the same way.
class EventsIterator : public ServiceHandle<EventsIteratorImpl> {
public:
    using ServiceHandle::ServiceHandle;

    // The next events, at most `limit`, fewer only at the end of the iteration: the events kept
    // from earlier calls first, then, while they are fewer than `limit`, one request for the
    // rest (also for a limit of 0 with nothing kept). An event of a kind this library does not
    // know fails the whole page with std::runtime_error "Unknown type of event" (the server's
    // position has moved all the same).
    std::vector<Event> events(std::uint64_t limit) const;
    // Puts the events of the last events() call back, to be handed out first by the next one, as
    // if that call had not returned them (a caller that could not pass them on after all). No
    // other call may come between.
    void give_back(std::vector<Event>&& events) const;
    // Moves the iterator to the end of the frame; empty: the frame of the current item. The
    // events kept from earlier calls lie before the new position and are dropped.
    void seek_to_end_of_frame(std::optional<std::uint64_t> frame_start_id) const;
};

}  // namespace stack_events
}  // namespace kavel::network
