/*
 * Converts the stack-event service's Cap'n Proto answers into the plain records of
 * stack_events.hpp and implements the StackEvents and EventsIterator handles on top of them. Each
 * StackEvents operation builds one request, waits on it through the handle's wait scope and runs
 * the readers over the answer's list. descendant_events_iterator wraps the returned capability in
 * a new EventsIterator that shares the same origin. EventsIteratorImpl holds the iterator's state
 * between calls: a page request that may still be in flight, the number of events it asked for,
 * and the events received but not yet handed out. events() settles a pending page before sending
 * another, and seek_to_end_of_frame discards that state.
 */
#include "capnp/client/src/stack_events.hpp"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include "stack_events.capnp.h"
#include "stack_events/events_iterator.capnp.h"

#include "capnp/client/src/answer_reading.hpp"
#include "capnp/client/src/service_handle_impl.hpp"
#include "capnp/client/src/stack_events_wire.hpp"

namespace kavel::network {

namespace stack_events {

// The iterator's capability, and the page of an interrupted call and the events left of it.
class EventsIteratorImpl final : public ServiceHandleImpl<gen::stack_events::EventsIterator> {
public:
    using ServiceHandleImpl::ServiceHandleImpl;
    // A virtual call in a destructor resolves to this class's own override, so the kept page is
    // dropped here before the base class releases the capability.
    ~EventsIteratorImpl() noexcept override { release_capabilities(); }

    // The in-flight page's response and the events received but not yet returned. The ended flag
    // is set once a short page arrives.
    KeptRecords<capnp::Response<gen::stack_events::EventsIterator::EventsResults>, Event> kept;
    // settle_page compares the page's length with this to decide whether the iteration has ended.
    std::uint64_t asked = 0;  // by the page in flight

private:
    void release_capabilities() noexcept override
    {
        // The kept page and events go first, then the base releases the capability.
        kept.drop();
        ServiceHandleImpl::release_capabilities();
    }
};

}  // namespace stack_events

// Explicit instantiations, so that other files can use these handle types, including the iterator
// whose impl the header only declares.
template class ServiceHandle<ServiceHandleImpl<gen::StackEvents>>;
template class ServiceHandle<stack_events::EventsIteratorImpl>;

namespace stack_events {

namespace {

namespace wire = gen::stack_events;

// Writes an optional into a Cap'n Proto Maybe union. For example, 7 becomes some(7), and an empty
// optional becomes none.
template <typename Maybe>
void set_maybe(Maybe maybe, std::optional<std::uint64_t> value)
{
    if (value) {
        maybe.setSome(*value);
    } else {
        maybe.setNone();
    }
}

}  // namespace

// --- records ----------------------------------------------------------------------------------

bool operator==(const FrameStartEvent& a, const FrameStartEvent& b) noexcept
{
    return a.id == b.id && a.stack_id == b.stack_id && a.type == b.type && a.transition_id == b.transition_id &&
           a.trampoline_transition_id == b.trampoline_transition_id;
}

bool operator==(const FrameEndEvent& a, const FrameEndEvent& b) noexcept
{
    return a.frame_start_id == b.frame_start_id && a.stack_id == b.stack_id && a.type == b.type &&
           a.transition_id == b.transition_id;
}

bool operator==(const StackEnterLeaveEvent& a, const StackEnterLeaveEvent& b) noexcept
{
    return a.id == b.id && a.stack_id == b.stack_id && a.transition_id == b.transition_id;
}

bool operator==(const Frame& a, const Frame& b) noexcept
{
    return a.first_context_id == b.first_context_id && a.last_context_id == b.last_context_id &&
           a.first_executed_context_id == b.first_executed_context_id && a.start == b.start && a.end == b.end &&
           a.parent_frame_start_id == b.parent_frame_start_id;
}

// Only the member that matches the kind is compared. Two stack-enter events with different
// leftover frames are still equal.
bool operator==(const Event& a, const Event& b) noexcept
{
    if (a.kind != b.kind) {
        return false;
    }
    // Frame starts and frame ends both carry the whole frame.
    if (a.kind == EventKind::FrameStart || a.kind == EventKind::FrameEnd) {
        return a.frame == b.frame;
    }
    return a.stack_event == b.stack_event;
}

// --- readers ----------------------------------------------------------------------------------

static_assert(std::is_same_v<FrameStartType, decltype(wire::FrameStart::Reader().getType())>);
// These asserts tie the header's declared enums to the generated getters, so that type can be
// assigned without a cast in the readers below.
static_assert(std::is_same_v<FrameEndType, decltype(wire::FrameEnd::Reader().getType())>);

FrameStartEvent frame_start_event_from_capnp(wire::FrameStart::Reader reader)
{
    FrameStartEvent event;
    event.id = reader.getId();
    event.stack_id = reader.getStack();
    event.type = reader.getType();
    // read_maybe receives the presence flag, so an absent transition yields an empty optional
    // rather than the wire default of 0.
    event.transition_id = read_maybe(reader.hasTransition(), reader.getTransition());
    event.trampoline_transition_id = read_maybe(reader.hasTrampoline(), reader.getTrampoline());
    return event;
}

FrameEndEvent frame_end_event_from_capnp(wire::FrameEnd::Reader reader)
{
    FrameEndEvent event;
    event.frame_start_id = reader.getFrameStartId();
    event.stack_id = reader.getStack();
    event.type = reader.getType();
    event.transition_id = read_maybe(reader.hasTransition(), reader.getTransition());
    return event;
}

Frame frame_from_capnp(wire::Frame::Reader reader)
{
    Frame frame;
    frame.parent_frame_start_id = read_maybe(reader.hasParent(), reader.getParent());
    frame.first_context_id = reader.getFirstContext();
    frame.last_context_id = reader.getLastContext();
    frame.first_executed_context_id = reader.getFirstExecutedContext();
    frame.start = frame_start_event_from_capnp(reader.getStart());
    frame.end = frame_end_event_from_capnp(reader.getEnd());
    return frame;
}

StackEnterLeaveEvent stack_enter_event_from_capnp(wire::StackEnter::Reader reader)
{
    // The braces follow the member order: id, stack_id, transition_id.
    return {reader.getId(), reader.getStack(), reader.getTransition()};
}

StackEnterLeaveEvent stack_leave_event_from_capnp(wire::StackLeave::Reader reader)
{
    return {reader.getId(), reader.getStack(), reader.getTransition()};
}

Event event_from_capnp(wire::Event::Reader reader)
{
    Event event;
    switch (reader.which()) {
    case wire::Event::FRAME_START:
        event.kind = EventKind::FrameStart;
        event.frame = frame_from_capnp(reader.getFrameStart());
        return event;
    case wire::Event::FRAME_END:
        event.kind = EventKind::FrameEnd;
        event.frame = frame_from_capnp(reader.getFrameEnd());
        return event;
    case wire::Event::STACK_ENTER:
        event.kind = EventKind::StackEnter;
        event.stack_event = stack_enter_event_from_capnp(reader.getStackEnter());
        return event;
    case wire::Event::STACK_LEAVE:
        event.kind = EventKind::StackLeave;
        event.stack_event = stack_leave_event_from_capnp(reader.getStackLeave());
        return event;
    }
    // This is reached for any union tag the switch does not name. It fails the whole list being
    // converted.
    throw std::runtime_error("Unknown type of event");
}

// --- StackEvents ------------------------------------------------------------------------------

std::vector<Frame> StackEvents::frames_at_ctx(std::uint64_t context, std::uint64_t limit) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().framesAtCtxRequest();
    request.setContext(context);
    request.setLimit(limit);
    const auto answer = wait_direct(request.send(), *impl.wait_scope);
    // Frames keep the order in which the server listed them.
    return records_of(answer.getFrames(), frame_from_capnp);
}

std::vector<Frame> StackEvents::frame_ancestors(std::uint64_t frame_start_id, std::uint64_t limit) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().frameAncestorsRequest();
    request.setEvent(frame_start_id);
    request.setLimit(limit);
    const auto answer = wait_direct(request.send(), *impl.wait_scope);
    return records_of(answer.getFrames(), frame_from_capnp);
}

StackEvents::ChildrenResult StackEvents::children_frames(std::uint64_t parent, std::optional<std::uint64_t> cursor,
                                                         std::uint64_t limit, bool reversed) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().childrenFramesRequest();
    request.setParent(parent);
    // An empty cursor is sent as none, which asks for the first page.
    set_maybe(request.initCursor(), cursor);
    request.setLimit(limit);
    request.setReversed(reversed);
    const auto answer = wait_direct(request.send(), *impl.wait_scope);
    ChildrenResult result;
    result.frames = records_of(answer.getFrames(), frame_from_capnp);
    // A missing cursor ends the paging: read as 0 it would start the pages over.
    result.next_cursor = read_maybe(answer.hasNextCursor(), answer.getNextCursor());
    return result;
}

EventsIterator StackEvents::descendant_events_iterator(std::uint64_t parent) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().descendantEventsIteratorRequest();
    request.setParent(parent);
    auto answer = wait_direct(request.send(), *impl.wait_scope);
    // The iterator shares this handle's origin. Its capability is wrapped without being checked.
    return make_handle<EventsIterator>(answer.getIterator(), impl.origin());
}

// --- EventsIterator ---------------------------------------------------------------------------

namespace {

// Waits for the page in flight and puts its events after those left. A page shorter than it
// asked for ends the iteration. A failure passes on as the Cap'n Proto exception, a conversion
// failure as its own; the page is gone then.
void settle_page(EventsIteratorImpl& impl)
{
    // When no page is kept in flight, nothing changes. take waits on the iterator's wait scope.
    KJ_IF_MAYBE (answer, impl.kept.in_flight.take(*impl.wait_scope)) {
        // If the conversion throws, the page has already been taken and its events are lost.
        std::vector<Event> events = records_of(answer->getEvents(), event_from_capnp);
        // For example, if 7 events were asked for and 5 arrive, the iteration is marked as ended.
        impl.kept.ended = events.size() < impl.asked;
        impl.kept.add(std::move(events));
    }
}

}  // namespace

std::vector<Event> EventsIterator::events(std::uint64_t limit) const
{
    auto& impl = checked_impl();
    KeptRecords<capnp::Response<wire::EventsIterator::EventsResults>, Event>& kept = impl.kept;
    // A page left by an earlier interrupted call is settled first, so its events come before
    // anything new.
    if (kept.in_flight.kept()) {
        settle_page(impl);
    }
    // For example, with limit 10 and 3 events kept, asked is 7. With limit 0 and nothing kept, a
    // request for 0 is still sent; its empty answer is not shorter than asked, so the iteration
    // does not end.
    if (!kept.ended && (kept.left.size() < limit || kept.left.empty())) {
        impl.asked = limit - std::min<std::uint64_t>(limit, kept.left.size());
        auto request = impl.capability().eventsRequest();
        request.setLimit(impl.asked);
        // The promise is kept before the wait, so if the wait is interrupted, the page stays in
        // flight for the next call to settle at the check above.
        kept.in_flight.keep(request.send());
        settle_page(impl);
    }
    // The kept events are handed out, at most limit of them, oldest first.
    return kept.take(limit);
}

void EventsIterator::give_back(std::vector<Event>&& events) const { checked_impl().kept.give_back(std::move(events)); }

void EventsIterator::seek_to_end_of_frame(std::optional<std::uint64_t> frame_start_id) const
{
    auto& impl = checked_impl();
    // Events kept from earlier calls lie before the new position, so they are discarded before the
    // seek is sent.
    impl.kept.drop();
    auto request = impl.capability().seekToEndOfFrameRequest();
    set_maybe(request.initParent(), frame_start_id);
    // The answer carries nothing that is read. Waiting ensures that the seek has been applied
    // before the method returns.
    wait_direct(request.send(), *impl.wait_scope);
}

}  // namespace stack_events
}  // namespace kavel::network
