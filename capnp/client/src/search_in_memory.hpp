// Search in memory: views of the search service and the searches run on them.
#pragma once

#include "capnp/client/src/service_handle.hpp"

namespace kavel::network {

namespace gen::search_in_memory {
struct SearchView;
}  // namespace gen::search_in_memory

namespace search_in_memory {

// Handle of the search service, made by CapnpClient::search_view without waiting: the
// capability is the one promised by the answer, so a failure of that request shows at the
// first wait of the search.
class SearchView : public ServiceHandle<ServiceHandleImpl<gen::search_in_memory::SearchView>> {
public:
    using ServiceHandle::ServiceHandle;
};

}  // namespace search_in_memory
}  // namespace kavel::network
