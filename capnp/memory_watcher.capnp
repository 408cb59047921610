@0xc4c5fe377180ece8;
# Memory watchers kept by the server: named and described memory ranges with the type under
# which their contents are shown, an edit lock per watcher and change notifications.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kavel::network::gen::watcher");

using MemoryRange = import "/trace/types.capnp".MemoryRange;

interface MemoryWatchers {
  struct Type {
    enum Grouping {
      byte @0;
      word @1;
      dword @2;
      qword @3;
    }

    enum Base {
      bin @0;
      oct @1;
      dec @2;
      hex @3;
    }

    enum Encoding {
      utf8 @0;
      utf16 @1;
    }

    struct Int {
      base @0 :Base;
    }

    struct UInt {
      base @0 :Base;
    }

    struct Buffer {
      base @0 :Base;
      grouping @1 :Grouping;
    }

    struct String {
      encoding @0 :Encoding;
    }

    union {
      int @0 :Int;
      uint @1 :UInt;
      buffer @2 :Buffer;
      string @3 :String;
    }
  }

  struct MemoryWatcherData {
    name @0 :Text;
    description @1 :Text;
    memoryRange @2 :MemoryRange;
    type @3 :Type;
  }

  struct MemoryWatcher {
    id @0 :UInt64;
    data @1 :MemoryWatcherData;
  }

  struct EditLockError {
    union {
      alreadyLocked @0 :Void;
      doesNotExist @1 :Void;
    }
  }

  struct EditingResult {
    union {
      ok @0 :Void;
      alreadyDeleted @1 :Void;
    }
  }

  # The edit lock on one watcher: held while any reference to the capability lives.
  interface Edit {
    editName @0 (name :Text) -> (result :EditingResult);
    editDescription @1 (description :Text) -> (result :EditingResult);
    editMemoryRange @2 (memoryRange :MemoryRange) -> (result :EditingResult);
    editType @3 (type :Type) -> (result :EditingResult);
    editAllData @4 (data :MemoryWatcherData) -> (result :EditingResult);
    deleteWatcher @5 () -> (result :EditingResult);
  }

  struct EditResult {
    union {
      ok @0 :Edit;
      err @1 :EditLockError;
    }
  }

  # Holding it keeps the subscription; dropping it ends it.
  interface Subscription {}

  interface Subscriber {
    watcherAdded @0 (watcher :MemoryWatcher) -> ();
    nameEdited @1 (id :UInt64, newName :Text) -> ();
    descriptionEdited @2 (id :UInt64, newDescription :Text) -> ();
    memoryRangeEdited @3 (id :UInt64, newMemoryRange :MemoryRange) -> ();
    typeEdited @4 (id :UInt64, newType :Type) -> ();
    allDataEdited @5 (id :UInt64, newData :MemoryWatcherData) -> ();
    watcherDeleted @6 (id :UInt64) -> ();
    watcherLockReleased @7 (id :UInt64) -> ();
  }

  add @0 (data :MemoryWatcherData) -> (watcher :MemoryWatcher);
  watcher @1 (id :UInt64) -> (watcher :MemoryWatcher);
  watchers @2 () -> (watchers :List(MemoryWatcher));
  count @3 () -> (count :UInt64);
  edit @4 (id :UInt64) -> (editResult :EditResult);
  subscribe @5 (subscriber :Subscriber) -> (subscription :Subscription);
}
