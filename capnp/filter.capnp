@0xd9070dfc839d15b7;
# Filtering the trace by process and by ring: views narrowed by policies, and queries that
# answer the context ranges passing the filter.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kavel::network::gen::filter");

using Ossi = import "/ossi.capnp".Ossi;
using MaybeContextRange = import "/trace/types.capnp".MaybeContextRange;

interface Filters {
  all @0 () -> (view :View);
}

interface View {
  filterByProcess @0 (processes :ProcessFilterPolicyList) -> (filteredView :View);
  filterByRing @1 (ring :RingFilterPolicy) -> (filteredView :View);
  processPolicies @2 () -> (processPolicies :ProcessFilterPolicyList);
  ringPolicy @3 () -> (ringPolicy :RingFilterPolicy);
  query @4 () -> (query :Query);
}

# Asked by context id; each range answer is none when there is no such range.
interface Query {
  processPolicies @0 () -> (processPolicies :ProcessFilterPolicyList);
  ringPolicy @1 () -> (ringPolicy :RingFilterPolicy);
  range @2 (contextId :UInt64) -> (range :MaybeContextRange);
  previousRange @4 (contextId :UInt64) -> (range :MaybeContextRange);
  nextRange @3 (contextId :UInt64) -> (range :MaybeContextRange);
  view @5 () -> (view :View);
}

enum ProcessFilterPolicy {
  shown @0;
  hidden @1;
}

enum RingFilterPolicy {
  allRings @0;
  r3Only @1;
  r0Only @2;
}

struct ProcessFilterPolicyList {
  struct Entry {
    id @0 :UInt64;
    process @1 :Ossi.Process;  # the record nested in Ossi, not the top-level Process
    policy @2 :ProcessFilterPolicy;
  }

  entries @0 :List(Entry);
}
