// Precompiled header of the stand-in server and the C++ tests: the Cap'n Proto runtime and the
// generated protocol headers cost most of each unit's parse.
#pragma once

#include <capnp/any.h>
#include <capnp/capability.h>
#include <capnp/ez-rpc.h>
#include <capnp/message.h>
#include <capnp/schema.h>
#include <capnp/serialize.h>
#include <kj/async-io.h>
#include <kj/async.h>
#include <kj/function.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bookmark.capnp.h"
#include "classic_ns.capnp.h"
#include "debugger.capnp.h"
#include "filter.capnp.h"
#include "kavel.capnp.h"
#include "memory_history.capnp.h"
#include "memory_watcher.capnp.h"
#include "ossi.capnp.h"
#include "prototypes.capnp.h"
#include "search_in_memory.capnp.h"
#include "session.capnp.h"
#include "stack_events.capnp.h"
#include "stack_events/calltree.capnp.h"
#include "trace.capnp.h"
#include "trace/types.capnp.h"
