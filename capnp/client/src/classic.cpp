/*
 * Carries the classic operations over the one remote method NetworkService.call. A request's
 * payload is the operation's arguments serialized back to back. The answer's Data bytes go to a
 * reader callback while the answer is still alive. The string overload of call_service copies
 * those bytes into a std::string. The typed call instead passes read_reply, which deserializes
 * straight into the caller's reply value. serialize_request, read_reply, deserialize_reply and
 * call are defined once here for every row of the operation table, so other units only link
 * against them.
 */
#include "capnp/client/src/classic.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "capnp/client/src/client_impl.hpp"

namespace kavel::network {

std::string CapnpClient::call_service(std::uint16_t service_id, std::string payload) const
{
    std::string answer;
    // Captureless, so it converts to a plain AnswerReader; the target string travels as the void*
    // context.
    const AnswerReader copy = [](const char* data, std::size_t size, void* into) {
        static_cast<std::string*>(into)->assign(data, size);
    };
    call_service(service_id, std::move(payload), copy, &answer);
    return answer;
}

void CapnpClient::call_service(std::uint16_t service_id, std::string payload, AnswerReader read,
                               void* context) const
{
    // Throws before any request is built when the client is disconnected or called off its owner
    // thread.
    CapnpClientImpl& impl = checked_impl("Attempt to call service on disconnected client");
    auto request = impl.network_service.callRequest();
    request.setServiceId(service_id);
    // Cap'n Proto copies these bytes into the request message, so payload only has to live until
    // the send.
    request.setService(
        kj::arrayPtr(reinterpret_cast<const kj::byte*>(payload.data()), payload.size()));
    const auto answer = wait(request.send(), impl.wait_scope());
    // An answer without `result` reads as empty Data.
    const capnp::Data::Reader result = answer.getResult();
    // result points into the answer, which goes when this function returns: read must consume or
    // copy the bytes before then. An answer without a result calls read with size 0.
    read(reinterpret_cast<const char*>(result.begin()), result.size(), context);
}

namespace classic_detail {

template <std::uint16_t Id, class... P, std::size_t... Position>
std::string operation<Id, std::tuple<P...>, std::index_sequence<Position...>>::serialize_request(
    const typename parameter<P>::type&... args)
{
    (check_argument<Id, Position, P>(args), ...);
    // Every check ran above, so an out-of-range argument throws before any byte is written;
    // wire_value then writes a sent_as argument in its wire type.
    util::serializer_string to;
    (util::serialize(to, wire_value<P>(args)), ...);
    return to.payload();
}

template <std::uint16_t Id, class... P, std::size_t... Position>
void operation<Id, std::tuple<P...>, std::index_sequence<Position...>>::read_reply(const char* data,
                                                                                  std::size_t size, void* into)
{
    // A void reply is never parsed: whatever bytes the server sent are ignored.
    if constexpr (!std::is_void_v<reply>) {
        util::deserializer_view from(data, size);
        util::deserialize(from, *static_cast<reply*>(into));
    }
}

template <std::uint16_t Id, class... P, std::size_t... Position>
auto operation<Id, std::tuple<P...>, std::index_sequence<Position...>>::deserialize_reply(const std::string& bytes)
    -> reply
{
    if constexpr (!std::is_void_v<reply>) {
        reply value{};
        read_reply(bytes.data(), bytes.size(), &value);
        return value;
    }
}

template <std::uint16_t Id, class... P, std::size_t... Position>
auto operation<Id, std::tuple<P...>, std::index_sequence<Position...>>::call(
    const CapnpClient& client, const typename parameter<P>::type&... args) -> reply
{
    // A void operation still waits for its answer; the copying overload reads it, and the copy is
    // dropped.
    if constexpr (std::is_void_v<reply>) {
        client.call_service(Id, serialize_request(args...));
    } else {
        // Read straight from the answer: no copy of its bytes.
        reply value{};
        client.call_service(Id, serialize_request(args...), &read_reply, &value);
        return value;
    }
}

void throw_does_not_fit(const char* operation, std::size_t position, const std::string& value,
                        std::size_t wire_bits)
{
    // For run_get_instructions_range with a count of 5000000000, the third parameter (index 2,
    // reported as 3) gives "run_get_instructions_range: argument 3 is 5000000000, which does not
    // fit its 32-bit wire field".
    throw std::out_of_range(std::string(operation) + ": argument " + std::to_string(position) + " is " +
                            value + ", which does not fit its " + std::to_string(wire_bits) +
                            "-bit wire field");
}

// Every operation compiles here, once, with the writers and readers of its types.
#define KAVEL_CLASSIC_INSTANTIATE(id, name, reply, parameters) template struct operation<id>;
// operation<id> takes its parameter tuple and index sequence from the defaults, so each row
// instantiates the partial specialization defined above.
KAVEL_CLASSIC_OPERATIONS(KAVEL_CLASSIC_INSTANTIATE)
#undef KAVEL_CLASSIC_INSTANTIATE

}  // namespace classic_detail

}  // namespace kavel::network
