@0xc3a774c4f6b6f0e2;
# The search of a byte pattern through the memory of the trace. Each Query.advance runs the
# search for a while and reports what it finds through the client's OnEvent.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kavel::network::gen::search_in_memory");

using Types = import "/trace/types.capnp";

interface SearchView {
  filterByTransition @0 (range :Types.TransitionRange) -> (filteredView :SearchView);
  query @1 (pattern :Data) -> (query :Query);
}

interface Query {
  # Runs for about `milliseconds`, calling `onEvent` meanwhile; answers as soon as the search
  # is over, and `finished` tells whether it is.
  advance @0 (onEvent :OnEvent, milliseconds :UInt64) -> (finished :Bool);
  progress @1 () -> (progress :Progress);
}

# Implemented by the client; called during an advance, once per event.
interface OnEvent {
  onNew @0 (newEvent :NewEvent) -> ();
  onFirstAccess @1 (firstAccess :FirstAccessEvent) -> ();
  onAccess @2 (access :AccessEvent) -> ();
  onDeletion @3 (deletion :DelEvent) -> ();
}

struct NewEvent {
  matchId @0 :UInt64;
  transitionId @1 :UInt64;
  startAddress @2 :UInt64;
  virtualAddress @3 :Types.MaybeVirtualAddress;
}

struct FirstAccessEvent {
  matchId @0 :UInt64;
  transitionId @1 :UInt64;
  startAddress @2 :UInt64;
  virtualAddress @3 :Types.MaybeVirtualAddress;
}

struct AccessEvent {
  matchId @0 :UInt64;
  transitionId @1 :UInt64;
  offset @2 :UInt64;
  size @3 :UInt64;
  virtualAddress @4 :Types.MaybeVirtualAddress;
}

struct DelEvent {
  matchId @0 :UInt64;
  transitionId @1 :UInt64;
  virtualAddress @2 :Types.MaybeVirtualAddress;
}

struct Progress {
  currentTransitionId @0 :UInt64;
}
