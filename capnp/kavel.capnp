@0xf9ddf1c3b93de939;
# The server's bootstrap capability, through which every service is reached. A service
# method answers a null capability where the server lacks the feature.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kavel::network::gen");

using NetworkService = import "/classic_ns.capnp".NetworkService;
using Sessions = import "/session.capnp".Sessions;
using Trace = import "/trace.capnp".Trace;
using Bookmarks = import "/bookmark.capnp".Bookmarks;
using Ossi = import "/ossi.capnp".Ossi;
using SearchView = import "/search_in_memory.capnp".SearchView;
using Debugger = import "/debugger.capnp".Debugger;
using Proto = import "/prototypes.capnp".Proto;
using Filters = import "/filter.capnp".Filters;
using StackEvents = import "/stack_events.capnp".StackEvents;
using MemoryHistoryView = import "/memory_history.capnp".MemoryHistoryView;
using MemoryWatchers = import "/memory_watcher.capnp".MemoryWatchers;

# The id is fixed here rather than derived, so that the interface may be renamed.
interface KavelServer @0xc293cac7816a1b2f {
  struct ServerInfoTrace {
    version @0 :Text;
    project @1 :Text;
    tracePath @2 :Text;
  }

  struct ServerInfoVmi {
    version @0 :Text;
  }

  struct ServerInfo {
    union {
      trace @0 :ServerInfoTrace;
      vmi @1 :ServerInfoVmi;
    }
  }

  networkService @0 () -> (result :NetworkService);
  sessions @1 () -> (result :Sessions);
  trace @3 () -> (result :Trace);
  bookmarks @4 () -> (result :Bookmarks);
  ossi @5 () -> (result :Ossi);
  searchInMemory @6 () -> (result :SearchView);
  debugger @7 () -> (result :Debugger);
  prototypes @8 () -> (result :Proto);
  filters @9 () -> (result :Filters);
  stackEvents @10 () -> (result :StackEvents);
  memoryHistory @11 () -> (result :MemoryHistoryView);
  memoryWatchers @12 () -> (result :MemoryWatchers);
  ping @2 () -> ();
  serverInfo @13 () -> (result :ServerInfo);
}
