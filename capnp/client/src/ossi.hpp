// OS-specific information of the traced guest system.
#pragma once

#include "capnp/client/src/service_handle.hpp"

namespace kavel::network {

namespace gen {
struct Ossi;
}  // namespace gen

namespace ossi {

// Handle of the OS-specific information service, made by CapnpClient::ossi.
class Ossi : public ServiceHandle<ServiceHandleImpl<gen::Ossi>> {
public:
    using ServiceHandle::ServiceHandle;
};

}  // namespace ossi
}  // namespace kavel::network
