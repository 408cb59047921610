// Python classes of the stack-events service's records: frames, the events that start and end
// them, the events of entering and leaving a stack, and a page of children.
#include "python/pch.hpp"

#include "capnp/client/src/stack_events.hpp"
#include "python/enums.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::extracted {

// Registers the enums first, then the start, end and enter/leave records, then StackFrame, which
// holds a start and an end event. StackEvent comes next, holding a frame and an enter/leave event,
// and the page of children frames comes last.
void register_stack_event_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;
    using namespace kavel::network::stack_events;

    // The four values an Event's kind field can take: two name frame events, two name stack enter
    // and leave events.
    checked_enum<EventKind>("StackEventKind", "kind of a stack event")
        .value("FrameStart", EventKind::FrameStart)
        .value("FrameEnd", EventKind::FrameEnd)
        .value("StackEnter", EventKind::StackEnter)
        .value("StackLeave", EventKind::StackLeave);
    // The schema's enumerations: their enumerators are numbers here (stack_events.hpp).
    checked_enum<FrameStartType>("StackFrameStartType", "type of a stack frame start event")
        .value("Call", FrameStartType{0})
        .value("Interrupt", FrameStartType{1})
        .value("Manual", FrameStartType{2})
        .value("Damaged", FrameStartType{3})
        .value("Unknown", FrameStartType{4});
    // Start and end types are schema enumerations whose enumerators are numbers here. Each Python
    // name is therefore bound by hand to a number, counting from 0 in the listed order.
    checked_enum<FrameEndType>("StackFrameEndType", "type of a stack frame end event")
        .value("Explicit", FrameEndType{0})
        .value("Manual", FrameEndType{1})
        .value("AfterTrace", FrameEndType{2});

    // No equality, text form or other operator: the interpreter's defaults (== is identity).
    bp::class_<FrameStartEvent>("StackFrameStartEvent",
                                "Structure containing information about a stack frame start event")
        .def(read_write("id", &FrameStartEvent::id, "The id of the event -> integer"))
        .def(read_write("stack_id", &FrameStartEvent::stack_id,
                        "The id of the stack associated with the event -> integer"))
        .def(read_write("type", &FrameStartEvent::type, "The type of the event -> StackFrameStartType"))
        .def(read_write("transition_id", &FrameStartEvent::transition_id,
                        "The transition id of the event -> Optional[integer]"))
        .def(read_write("trampoline_transition_id", &FrameStartEvent::trampoline_transition_id,
                        "The transition id of the trampoline -> Optional[integer]"));

    // An end event has no id of its own. frame_start_id points at the id of the FrameStartEvent it
    // closes, and its transition_id is documented as optional, like the start event's.
    bp::class_<FrameEndEvent>("StackFrameEndEvent", "Structure containing information about a stack frame start event")
        .def(read_write("frame_start_id", &FrameEndEvent::frame_start_id,
                        "The id of the start associated with this event -> integer"))
        .def(read_write("stack_id", &FrameEndEvent::stack_id,
                        "The id of the stack associated with the event -> integer"))
        .def(read_write("type", &FrameEndEvent::type, "The type of the event -> StackFrameEndType"))
        .def(read_write("transition_id", &FrameEndEvent::transition_id,
                        "The transition id of the event -> Optional[integer]"));

    // One record serves both StackEnter and StackLeave. Unlike in the frame events, its
    // transition_id is documented as a plain integer.
    bp::class_<StackEnterLeaveEvent>("StackEnterLeaveEvent",
                                     "Structure containing information about a stack enter/leave event")
        .def(read_write("id", &StackEnterLeaveEvent::id, "The id of the event -> integer"))
        .def(read_write("stack_id", &StackEnterLeaveEvent::stack_id,
                        "The id of the stack associated with the event -> integer"))
        .def(read_write("transition_id", &StackEnterLeaveEvent::transition_id,
                        "The transition id of the event -> integer"));

    // A new frame has no start or end known: start type Unknown, end type AfterTrace.
    bp::class_<Frame>("StackFrame", "Structure containing information about a stack frame")
        .def(read_write("first_context_id", &Frame::first_context_id,
                        "The first context where the frame or one of its children was executed -> integer"))
        .def(read_write("last_context_id", &Frame::last_context_id,
                        "The last context where the frame or one of its children was executed -> integer"))
        .def(read_write("first_executed_context_id", &Frame::first_executed_context_id,
                        "The first context where the frame was executed -> integer"))
        .def(read_write("start", &Frame::start, "The start event associated with the frame -> StackFrameEndEvent"))
        .def(read_write("end", &Frame::end, "The end event associated with the frame-> StackFrameEndEvent"))
        .def(read_write("parent_frame_start_id", &Frame::parent_frame_start_id,
                        "The ID of the frame start event of its parent -> Optional[integer]"));
    // `in` compares every field of the frames.
    register_vector<std::vector<Frame>>("vector_of_StackFrame");

    // Holds both a frame and an enter/leave event; kind tells which of the two describes this
    // event.
    bp::class_<Event>("StackEvent", "Structure containing information about a stack event")
        .def(read_write("kind", &Event::kind, "The kind of event -> StackEventKind"))
        .def(read_write("frame", &Event::frame, "The frame associated with the event -> StackFrame"))
        .def(read_write("stack_event", &Event::stack_event, "The stack enter/leave event -> StackEnterLeaveEvent"));
    // `in` compares the kinds, then the member of that kind only.
    register_vector<std::vector<Event>>("vector_of_StackEvent");

    // One page of children frames. next_cursor, when set, is the cursor to pass back to fetch the
    // following page, per its doc.
    bp::class_<StackEvents::ChildrenResult>("StackChildrenResult",
                                            "Structure containing the result of a retrieve of children")
        .def(read_write("frames", &StackEvents::ChildrenResult::frames, "The children frames -> List[StackFrame]"))
        .def(read_write("next_cursor", &StackEvents::ChildrenResult::next_cursor,
                        "The cursor to use to retrive the next results -> Optional[ChildrenCursor]"));
}

}  // namespace kavel::extracted
