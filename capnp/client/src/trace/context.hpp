// A context of the trace: the machine state between two transitions, whose memory can be read
// and written. The raw answers returned here are read by the caller (the Python layer), so
// this header exposes the generated types of trace/types.capnp.
#pragma once

#include <capnp/capability.h>

#include <cstdint>
#include <vector>

#include "trace/types.capnp.h"

#include "capnp/client/src/service_handle.hpp"
#include "extracted/address.hpp"

namespace kavel::network {

namespace ossi {
class OssiContext;
}  // namespace ossi

namespace trace {

// Handle of one context, made by Trace. Every operation sends one request and waits for it
// directly: failures reach the caller as the Cap'n Proto exception.
class Context : public ServiceHandle<ServiceHandleImpl<gen::trace::Context>> {
public:
    using ServiceHandle::ServiceHandle;

    // Context.readVirtual; the answer's `data` holds the bytes read. An address whose segment
    // register is invalid throws "Unexpected segment register" before anything is sent.
    capnp::Response<gen::trace::Context::ReadVirtualResults> read_virtual(
        const extracted::VirtualAddress& address, std::uint64_t size) const;
    // Context.writeVirtual with every byte; the answer's `success` tells whether it was done.
    capnp::Response<gen::trace::Context::WriteVirtualResults> write_virtual(
        const extracted::VirtualAddress& address, const std::vector<std::uint8_t>& bytes) const;
    // Context.writePhysical with every byte; the answer's `success` as above.
    capnp::Response<gen::trace::Context::WritePhysicalResults> write_physical(
        std::uint64_t address, const std::vector<std::uint8_t>& bytes) const;
    // The OS view at this context (Context.ossi; ossi.hpp). The capability is not tested: a
    // null one gives an OssiContext whose first request fails.
    ossi::OssiContext ossi() const;
};

}  // namespace trace
}  // namespace kavel::network
