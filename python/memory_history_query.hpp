// The entry of the memory-history-query table (connection.hpp declares the table).
#pragma once

#include "capnp/client/src/memory_history.hpp"

namespace kavel::python {

// A running memory-history query: its handle on the server, whose position moves with each page.
struct MemoryHistoryQuery {
    network::memhist::Query query;
};

}  // namespace kavel::python
