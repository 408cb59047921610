/*
 * Implements the raw client: the constructor pipelines the NetworkService capability off the
 * bootstrap without waiting for it, and each call sends one request and blocks on the client's
 * wait scope until its answer arrives.
 */
#include "raw_classic.hpp"

#include "kavel.capnp.h"

#include "capnp/client/src/client_impl.hpp"

namespace kavel::bench {

// With the library's reader limits, so that both read the same replies.
RawClassicClient::RawClassicClient(const std::string& host, std::uint16_t port)
    : client_(host, port, network::reader_options()),
      service_(client_.getMain<network::gen::KavelServer>().networkServiceRequest().send().getResult())
{
}

std::size_t RawClassicClient::call(std::uint16_t service_id, const std::string& payload)
{
    auto request = service_.callRequest();
    request.setServiceId(service_id);
    // Wraps the payload's bytes as a byte view for the request's data field.
    request.setService(kj::arrayPtr(reinterpret_cast<const kj::byte*>(payload.data()), payload.size()));
    auto answer = request.send().wait(client_.getWaitScope());
    return answer.getResult().size();
}

}  // namespace kavel::bench
