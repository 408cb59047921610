@0x8b1210c8221c0044;
# The debuggers: one for a recorded trace, one for a live virtual machine, both with the
# breakpoint methods of DebuggerBase.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kavel::network::gen");

# The debugger that fits the server's kind.
struct Debugger {
  union {
    trace @0 :TraceDebugger;
    vmi @1 :VmiDebugger;
  }
}

interface DebuggerBase {
  struct Breakpoint {
    id @0 :UInt64;
    pc @1 :UInt64;
  }

  addBreakpoint @0 (pc :UInt64) -> (breakpoint :UInt64);
  delBreakpoint @1 (breakpointId :UInt64) -> (deleted :Bool);
  breakpoints @2 () -> (breakpoints :List(Breakpoint));
}

# Every method starts from the given transition.
interface TraceDebugger extends(DebuggerBase) {
  struct ReachedBreakpoint {
    context @0 :UInt64;
    breakpoint @1 :UInt64;
  }

  struct MaybeReachedBreakpoint {
    union {
      none @0 :Void;
      some @1 :ReachedBreakpoint;
    }
  }

  struct StepResult {
    union {
      ok @0 :UInt64;        # the transition reached
      notInTrace @1 :Void;  # the step leads out of the recorded trace
    }
  }

  next @0 (transition :UInt64) -> (result :MaybeReachedBreakpoint);
  previous @1 (transition :UInt64) -> (result :MaybeReachedBreakpoint);
  stepOut @2 (transition :UInt64) -> (result :StepResult);
  stepOver @3 (transition :UInt64) -> (result :StepResult);
  reverseStepOut @4 (transition :UInt64) -> (result :StepResult);
  reverseStepOver @5 (transition :UInt64) -> (result :StepResult);
}

interface VmiDebugger extends(DebuggerBase) {
  enum Status {
    running @0;
    breaking @1;
    pausing @2;
    unknown @3;
  }

  struct MaybeBreakpoint {
    union {
      none @0 :Void;
      some @1 :UInt64;
    }
  }

  resume @0 () -> ();
  step @1 () -> ();
  status @2 () -> (status :Status);
  pause @3 () -> (result :MaybeBreakpoint);
}
