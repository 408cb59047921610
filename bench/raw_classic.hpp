// A classic-channel client built directly on Cap'n Proto, without the library's connection: the
// floor against which CapnpClient::call_service (and, later, the Python layer) is measured. It
// does what a hand-written client must do and nothing more: bootstrap, pipeline
// KavelServer.networkService, then one NetworkService.call per request, its reply left where
// Cap'n Proto received it.
#pragma once

#include <capnp/ez-rpc.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "classic_ns.capnp.h"

namespace kavel::bench {

class RawClassicClient {
public:
    // Connects and takes the classic channel; the connection opens during the first call.
    RawClassicClient(const std::string& host, std::uint16_t port);

    // One round trip: sends `payload` under `service_id` and returns the size of the reply in
    // bytes. The reply is read in place, never copied. A failure arrives as the Cap'n Proto
    // exception.
    std::size_t call(std::uint16_t service_id, const std::string& payload);

private:
    capnp::EzRpcClient client_;
    network::gen::NetworkService::Client service_;
};

}  // namespace kavel::bench
