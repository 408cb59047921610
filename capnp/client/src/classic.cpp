#include "capnp/client/src/classic.hpp"

#include <string>
#include <utility>

#include "capnp/client/src/client_impl.hpp"

namespace kavel::network {

std::string CapnpClient::call_service(std::uint16_t service_id, std::string payload) const
{
    std::string answer;
    const AnswerReader copy = [](const char* data, std::size_t size, void* into) {
        static_cast<std::string*>(into)->assign(data, size);
    };
    call_service(service_id, std::move(payload), copy, &answer);
    return answer;
}

void CapnpClient::call_service(std::uint16_t service_id, std::string payload, AnswerReader read,
                               void* context) const
{
    CapnpClientImpl& impl = checked_impl("Attempt to call service on disconnected client");
    auto request = impl.network_service.callRequest();
    request.setServiceId(service_id);
    request.setService(
        kj::arrayPtr(reinterpret_cast<const kj::byte*>(payload.data()), payload.size()));
    const auto answer = wait(request.send(), impl.wait_scope());
    // An answer without `result` reads as empty Data.
    const capnp::Data::Reader result = answer.getResult();
    read(reinterpret_cast<const char*>(result.begin()), result.size(), context);
}

namespace classic_detail {

void throw_does_not_fit(const char* operation, std::size_t position, const std::string& value,
                        std::size_t wire_bits)
{
    throw std::out_of_range(std::string(operation) + ": argument " + std::to_string(position) + " is " +
                            value + ", which does not fit its " + std::to_string(wire_bits) +
                            "-bit wire field");
}

// Every operation compiles with the writers and readers of its types.
#define KAVEL_CLASSIC_INSTANTIATE(id, name, reply, parameters) template struct operation<id>;
KAVEL_CLASSIC_OPERATIONS(KAVEL_CLASSIC_INSTANTIATE)
#undef KAVEL_CLASSIC_INSTANTIATE

}  // namespace classic_detail

}  // namespace kavel::network
