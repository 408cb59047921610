// The history of memory accesses: views narrowed by filters, and queries over them.
#pragma once

#include "capnp/client/src/service_handle.hpp"

namespace kavel::network {

namespace gen::memhist {
struct MemoryHistoryView;
}  // namespace gen::memhist

namespace memhist {

// Handle of a view of the memory history, made (unfiltered) by
// CapnpClient::memory_history_view.
class MemoryHistoryView : public ServiceHandle<ServiceHandleImpl<gen::memhist::MemoryHistoryView>> {
public:
    using ServiceHandle::ServiceHandle;
};

}  // namespace memhist
}  // namespace kavel::network
