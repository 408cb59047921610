// Filters of the trace by process and ring: views and queries over them.
#pragma once

#include "capnp/client/src/service_handle.hpp"

namespace kavel::network {

namespace gen::filter {
struct View;
}  // namespace gen::filter

namespace filter {

// Handle of a filter view, made (unfiltered) by CapnpClient::default_filter_view.
class View : public ServiceHandle<ServiceHandleImpl<gen::filter::View>> {
public:
    using ServiceHandle::ServiceHandle;
};

}  // namespace filter
}  // namespace kavel::network
