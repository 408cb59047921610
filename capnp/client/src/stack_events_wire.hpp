// The readers of the stack-event records, one per wire struct. Internal to the client library
// (it includes the generated code); the handles of stack_events.hpp use them.
//
// Optional ids (`MaybeTransitionId`, `MaybeFrameStartId`) read by the shared rule: a field that
// the answer does not hold is empty, like `none`, not the id 0 that Cap'n Proto's default would
// give.
#pragma once

#include "stack_events/types.capnp.h"

#include "capnp/client/src/stack_events.hpp"

namespace kavel::network::stack_events {

FrameStartEvent frame_start_event_from_capnp(gen::stack_events::FrameStart::Reader reader);
FrameEndEvent frame_end_event_from_capnp(gen::stack_events::FrameEnd::Reader reader);
Frame frame_from_capnp(gen::stack_events::Frame::Reader reader);
StackEnterLeaveEvent stack_enter_event_from_capnp(gen::stack_events::StackEnter::Reader reader);
StackEnterLeaveEvent stack_leave_event_from_capnp(gen::stack_events::StackLeave::Reader reader);
// Throws std::runtime_error "Unknown type of event" for a union tag other than the four known.
Event event_from_capnp(gen::stack_events::Event::Reader reader);

}  // namespace kavel::network::stack_events
