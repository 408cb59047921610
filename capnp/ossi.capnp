@0x89cd858f48197c2f;
# OS-specific information: the operating system, binaries and symbols of the whole trace
# (Ossi), and the current thread and process at one context (OssiContext).

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kavel::network::gen");

using BinaryTypeRegistry = import "/typeinfo.capnp".BinaryTypeRegistry;

interface Ossi {
  struct OS {
    enum Family {
      windows @0;
      linux @1;
      android @2;
    }

    enum Archi {
      x64 @0;
      x86 @1;
      aarch64 @2;
    }

    enum Version {
      windows7 @0;
      windows8 @1;
      windows81 @2;
      windows10 @3;
      windows11 @4;
    }

    struct MaybeVersion {
      union {
        some @0 :Version;
        none @1 :Void;
      }
    }

    struct MaybeUInt64 {
      union {
        some @0 :UInt64;
        none @1 :Void;
      }
    }

    struct KernelVersion {
      major @0 :UInt64;
      minor @1 :UInt64;
      patch @2 :MaybeUInt64;
      versionString @3 :Text;
    }

    struct MaybeKernelVersion {
      union {
        some @0 :KernelVersion;
        none @1 :Void;
      }
    }

    family @0 :Family;
    archi @1 :Archi;
    version @2 :MaybeVersion;
    kernelVersion @3 :MaybeKernelVersion;
  }

  struct MaybeOS {
    union {
      some @0 :OS;
      none @1 :Void;
    }
  }

  # Same fields as the top-level Process; the filter records use this one.
  struct Process {
    name @0 :Text;
    pid @1 :UInt64;
    ppid @2 :UInt64;
    asid @3 :UInt64;  # address space identifier
  }

  struct FunctionSymbol {
    sourceName @0 :Text;
    rva @1 :UInt64;  # relative to the binary's base
    name @2 :Text;
    prototype @3 :Text;
  }

  struct DataSymbol {
    sourceName @0 :Text;
    rva @1 :UInt64;
    name @2 :Text;
  }

  # Symbol pages: at most `fetchCount` symbols from index `resumeIndex` of the server's list.
  # An absent fetchCount reads as the largest 64-bit value, that is "all that remain".
  interface Binary {
    path @0 () -> (path :Text);
    functionSymbols @1 (hint :Text, caseSensitive :Bool, resumeIndex :UInt64 = 0,
                        fetchCount :UInt64 = 18446744073709551615)
        -> (symbols :List(FunctionSymbol));
    allFunctionSymbols @2 (resumeIndex :UInt64 = 0, fetchCount :UInt64 = 18446744073709551615)
        -> (symbols :List(FunctionSymbol));
    dataSymbols @3 (hint :Text, caseSensitive :Bool, resumeIndex :UInt64 = 0,
                    fetchCount :UInt64 = 18446744073709551615)
        -> (symbols :List(DataSymbol));
    allDataSymbols @4 (resumeIndex :UInt64 = 0, fetchCount :UInt64 = 18446744073709551615)
        -> (symbols :List(DataSymbol));
    typeRegistry @5 () -> (result :BinaryTypeRegistry);
  }

  binary @2 (path :Text) -> (binary :Binary);
  executedBinaries @0 (hint :Text) -> (executedBinaries :List(Text));
  allExecutedBinaries @1 () -> (executedBinaries :List(Text));
  os @3 () -> (os :MaybeOS);
}

interface OssiContext {
  struct MappedBinary {
    binary @0 :Ossi.Binary;
    baseAddress @1 :UInt64;
  }

  mappedBinaries @0 (hint :Text) -> (binaries :List(MappedBinary));
  currentThread @1 () -> (thread :Thread);
  ownerProcessOfCurrentThread @2 () -> (process :Process);
}

struct Process {
  name @0 :Text;
  pid @1 :UInt64;
  ppid @2 :UInt64;
  asid @3 :UInt64;
}

struct Thread {
  tid @0 :UInt64;
  pid @1 :UInt64;  # owning process
}
