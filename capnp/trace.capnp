@0x8cc2c32ef5e6493f;
# The recorded trace, handed out by KavelServer.trace.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kavel::network::gen");

using Types = import "/trace/types.capnp";

interface Trace {
  transitionCount @0 () -> (transitionCount :UInt64);
  transition @1 (transitionId :UInt64) -> (transition :Types.Transition);
  contextAt @4 (contextId :UInt64) -> (context :Types.Context);
  contextBefore @2 (transitionId :UInt64) -> (context :Types.Context);
  contextAfter @3 (transitionId :UInt64) -> (context :Types.Context);
}
