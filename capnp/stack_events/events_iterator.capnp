@0xd82a3b9555e58542;
# An iterator over the stack events below a frame.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kavel::network::gen::stack_events");

using Types = import "/stack_events/types.capnp";

interface EventsIterator {
  # Each call continues where the previous one stopped.
  events @0 (limit :UInt64) -> (events :List(Types.Event));
  # With none, to the end of the frame of the current item.
  seekToEndOfFrame @1 (parent :Types.MaybeFrameStartId) -> ();
}
