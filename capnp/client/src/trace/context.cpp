/*
 * Sends a trace context's memory reads and writes and its OS view request to the server. Each
 * method takes the checked handle implementation, builds one request on its capability, fills it
 * and blocks on the implementation's wait scope until the answer comes. Virtual addresses go
 * through the shared address converter, and byte buffers are sized from the vector's length and
 * then filled by copy_bytes. ossi() wraps the returned capability in a new handle that keeps this
 * handle's origin.
 */
#include "capnp/client/src/trace/context.hpp"

#include <algorithm>

#include "capnp/client/src/address_conversion.hpp"
#include "capnp/client/src/ossi.hpp"
#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

// Explicit instantiation, so the ServiceHandle members defined in service_handle_impl.hpp are
// compiled here for the context interface.
template class ServiceHandle<ServiceHandleImpl<gen::trace::Context>>;

namespace trace {

namespace {

void copy_bytes(const std::vector<std::uint8_t>& bytes, capnp::Data::Builder into)
{
    // Precondition: `into` holds at least bytes.size() bytes; both callers size the buffer from
    // bytes.size() through data_field_size.
    std::copy(bytes.begin(), bytes.end(), into.begin());
}

}  // namespace

capnp::Response<gen::trace::Context::ReadVirtualResults> Context::read_virtual(
    const extracted::VirtualAddress& address, std::uint64_t size) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().readVirtualRequest();
    // The conversion happens before send(), so an address it rejects throws with nothing sent.
    virtual_address_to_capnp(address, request.initAddress());
    request.setSize(size);
    // Blocks until the server answers; a failed call throws here instead of returning.
    return wait_direct(request.send(), *impl.wait_scope);
}

capnp::Response<gen::trace::Context::WriteVirtualResults> Context::write_virtual(
    const extracted::VirtualAddress& address, const std::vector<std::uint8_t>& bytes) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().writeVirtualRequest();
    virtual_address_to_capnp(address, request.initAddress());
    copy_bytes(bytes, request.initBuffer(data_field_size(bytes.size())));
    return wait_direct(request.send(), *impl.wait_scope);
}

capnp::Response<gen::trace::Context::WritePhysicalResults> Context::write_physical(
    std::uint64_t address, const std::vector<std::uint8_t>& bytes) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().writePhysicalRequest();
    request.setAddress(address);
    copy_bytes(bytes, request.initBuffer(data_field_size(bytes.size())));
    return wait_direct(request.send(), *impl.wait_scope);
}

ossi::OssiContext Context::ossi() const
{
    auto& impl = checked_impl();
    auto answer = wait_direct(impl.capability().ossiRequest().send(), *impl.wait_scope);
    // The new handle gets this handle's origin along with the capability from the answer.
    return make_handle<ossi::OssiContext>(answer.getOssi(), impl.origin());
}

}  // namespace trace
}  // namespace kavel::network
