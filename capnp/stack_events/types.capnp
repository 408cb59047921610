@0xc24c3862b6cda870;
# Stack frames, the events that start and end them, and the events of entering and leaving a
# stack. A frame is identified by the id of its start event (its frame start id).

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kavel::network::gen::stack_events");

using MaybeTransitionId = import "/trace/types.capnp".MaybeTransitionId;

struct Frame {
  firstContext @0 :UInt64;          # first context where the frame or a child executed
  lastContext @1 :UInt64;           # last context where the frame or a child executed
  firstExecutedContext @2 :UInt64;  # first context where the frame itself executed
  start @3 :FrameStart;
  end @4 :FrameEnd;
  parent @5 :MaybeFrameStartId;
}

struct FrameStart {
  id @0 :UInt64;  # the frame start id
  stack @1 :UInt64;
  type @2 :FrameStartType;
  transition @3 :MaybeTransitionId;
  trampoline @4 :MaybeTransitionId;
}

struct FrameEnd {
  frameStartId @0 :UInt64;
  stack @1 :UInt64;
  type @2 :FrameEndType;
  transition @3 :MaybeTransitionId;
}

struct StackEnter {
  id @0 :UInt64;
  stack @1 :UInt64;
  transition @2 :UInt64;
}

struct StackLeave {
  id @0 :UInt64;
  stack @1 :UInt64;
  transition @2 :UInt64;
}

# Frame starts and ends carry the whole frame.
struct Event {
  union {
    frameStart @0 :Frame;
    frameEnd @1 :Frame;
    stackEnter @2 :StackEnter;
    stackLeave @3 :StackLeave;
  }
}

struct MaybeFrameStartId {
  union {
    some @0 :UInt64;
    none @1 :Void;
  }
}

enum FrameStartType {
  call @0;
  interrupt @1;
  manual @2;
  damaged @3;
  unknown @4;
}

enum FrameEndType {
  explicit @0;
  manual @1;
  afterTrace @2;
}
