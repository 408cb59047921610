// The server's parser of source declarations (prototypes).
#pragma once

#include "capnp/client/src/service_handle.hpp"

namespace kavel::network {

namespace gen {
struct Proto;
}  // namespace gen

namespace prototypes {

// Handle of the prototype parser, made by CapnpClient::prototypes.
class Prototypes : public ServiceHandle<ServiceHandleImpl<gen::Proto>> {
public:
    using ServiceHandle::ServiceHandle;
};

}  // namespace prototypes
}  // namespace kavel::network
