@0xb119738e684cf381;
# The history of memory accesses: views narrowed by transitions, physical addresses and
# kinds of access, and queries that hand the accesses out in turn.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kavel::network::gen::memhist");

using Types = import "/trace/types.capnp";

# Ranges are half-open: `end` is the first transition (or address) not in the range.
interface MemoryHistoryView {
  struct OperationFilter {
    read @0 :Bool;
    write @1 :Bool;
    execute @2 :Bool;
  }

  filterByTransition @0 (range :Types.TransitionRange) -> (filteredView :MemoryHistoryView);
  filterByPhysicalAddress @1 (range :Types.PhysicalAddressRange)
      -> (filteredView :MemoryHistoryView);
  filterByOperation @2 (operations :OperationFilter) -> (filteredView :MemoryHistoryView);
  orderByTransition @3 (order :Order) -> (orderedView :MemoryHistoryView);
  query @4 () -> (query :Query);
}

# `next` and `nextN` continue where the previous call stopped.
interface Query {
  next @0 () -> (access :MaybeMemoryAccess);
  nextN @1 (n :UInt64) -> (accesses :List(MemoryAccess));
}

struct MemoryAccess {
  enum Operation {
    unknown @0;
    read @1;
    write @2;
    execute @3;
  }

  rowid @0 :UInt64;
  transition @1 :UInt64;
  physicalAddress @2 :UInt64;
  virtualAddress @3 :Types.MaybeVirtualAddress;
  size @4 :UInt64;
  operation @5 :Operation;
}

struct MaybeMemoryAccess {
  union {
    some @0 :MemoryAccess;
    none @1 :Void;
  }
}

enum Order {
  unordered @0;
  ascending @1;
  descending @2;
}
