@0x9f8f61abcceeae5e;
# The stack-event service: frames at a context, their ancestors and children, call trees and
# iterators over the events below a frame.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kavel::network::gen");

using Types = import "/stack_events/types.capnp";
using CallTree = import "/stack_events/calltree.capnp".CallTree;
using EventsIterator = import "/stack_events/events_iterator.capnp".EventsIterator;

interface StackEvents {
  struct MaybeChildrenCursor {
    union {
      some @0 :UInt64;
      none @1 :Void;
    }
  }

  calltree @0 () -> (calltree :CallTree);
  framesAtCtx @1 (context :UInt64, limit :UInt64) -> (frames :List(Types.Frame));
  frameAncestors @2 (event :UInt64, limit :UInt64) -> (frames :List(Types.Frame));
  # `cursor` is none for a first request; `nextCursor` continues after the answer.
  childrenFrames @3 (parent :UInt64, cursor :MaybeChildrenCursor, limit :UInt64, reversed :Bool)
      -> (frames :List(Types.Frame), nextCursor :MaybeChildrenCursor);
  descendantEventsIterator @4 (parent :UInt64) -> (iterator :EventsIterator);
}
