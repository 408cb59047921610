@0xcf90c3c9a946df8d;
# Points of the trace (transitions and contexts) and the address, range and identifier
# records that the other schemas share.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kavel::network::gen::trace");

using Registers = import "/trace/registers.capnp";
using OssiContext = import "/ossi.capnp".OssiContext;

# Addresses.

struct VirtualAddress {
  union {
    linear @0 :UInt64;
    logical @1 :LogicalAddress;
  }
}

struct LogicalAddress {
  segment :union {
    register @0 :Registers.Register;  # only cs, ds, es, ss, fs and gs are meaningful
    index @1 :UInt16;                 # a segment selector given by its value
  }
  offset @2 :UInt64;
}

struct MaybeVirtualAddress {
  union {
    some @0 :VirtualAddress;
    none @1 :Void;
  }
}

struct Address {
  union {
    virtual @0 :VirtualAddress;
    physical @1 :UInt64;
  }
}

# Ranges and identifiers. Ranges given to the views are half-open: `end` is the first
# transition (or address) after the range.

struct TransitionRange {
  begin @0 :UInt64;
  end @1 :UInt64;
}

struct ContextRange {
  begin @0 :UInt64;
  end @1 :UInt64;
}

struct PhysicalAddressRange {
  begin @0 :UInt64;
  end @1 :UInt64;
}

struct MemoryRange {
  address @0 :Address;
  bitOffset @1 :UInt64;  # offset in bits from `address`
  sizeInBits @2 :UInt64;
}

# Unlike the other optional records, `none` comes first here: an unset range reads as none.
struct MaybeContextRange {
  union {
    none @0 :Void;
    some @1 :ContextRange;
  }
}

struct MaybeTransitionId {
  union {
    some @0 :UInt64;
    none @1 :Void;
  }
}

struct MaybeContextId {
  union {
    some @0 :UInt64;
    none @1 :Void;
  }
}

# Instructions and transitions.

enum Mode {
  x8664 @0;
  x8632 @1;
  x8616 @2;
  aarch64A64 @3;
  aarch64A32 @4;
  aarch64T32 @5;
  aarch32A32 @6;
  aarch32T32 @7;
}

struct Instruction {
  data @0 :Data;  # the instruction's bytes
  str @1 :Text;
}

struct MaybeInstruction {
  union {
    some @0 :Instruction;
    none @1 :Void;
  }
}

struct Interrupt {
  relatedInstruction @0 :MaybeInstruction;
  str @1 :Text;
}

struct TransitionData {
  pc @0 :VirtualAddress;
  mode @1 :Mode;
  union {
    instruction @2 :Instruction;
    interrupt @3 :Interrupt;
  }
}

# Registers.

struct RegisterValue {
  register @0 :Registers.Register;
  value @1 :Data;  # the register's bytes
}

# Capabilities.

interface Context {
  id @0 () -> (id :UInt64);
  transitionBefore @1 () -> (transition :Transition);
  transitionAfter @2 () -> (transition :Transition);
  readRegisterCategory @3 (category :Registers.Category) -> (values :List(RegisterValue));
  readAllRegisters @4 () -> (values :List(RegisterValue));
  readRegisterCategories @5 (categories :List(Registers.Category)) -> (values :List(RegisterValue));
  readLinear @6 (address :UInt64, size :UInt64) -> (data :Data);
  # `data` holds only the leading mapped bytes when the range is not wholly mapped.
  readVirtual @9 (address :VirtualAddress, size :UInt64) -> (data :Data);
  readPhysical @7 (address :UInt64, size :UInt64) -> (data :Data);
  writePhysical @10 (address :UInt64, buffer :Data) -> (success :Bool);
  writeVirtual @11 (address :VirtualAddress, buffer :Data) -> (success :Bool);
  ossi @8 () -> (ossi :OssiContext);
}

interface Transition {
  id @0 () -> (id :UInt64);
  contextBefore @1 () -> (context :Context);
  contextAfter @2 () -> (context :Context);
  transitionData @3 () -> (result :TransitionData);
}
