// The classic channel: NetworkService.call carries a 16-bit service id and a payload in the
// classic byte format; the answer is a payload in the same format.
//
// Every request is decoded with the library's readers (plus the server's own in wire.hpp) into
// the argument types of its service, and a payload that ends early or has bytes left over fails
// the call, so a client that writes a wrong payload sees an error instead of an answer to a
// question it did not ask. Answers come from the synthetic trace (trace_data.hpp), unless the
// test set a canned reply for the service (Control::set_classic_reply).
#pragma once

#include <kj/common.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "extracted/instruction.hpp"
#include "extracted/taint.hpp"
#include "testserver/served.hpp"
#include "testserver/taint_analysis.hpp"
#include "testserver/trace_data.hpp"
#include "testserver/wire.hpp"

namespace kavel::testserver {

// What classic requests change. It belongs to the NetworkService object, that is to one
// connection: another connection starts from the trace's initial values.
struct ClassicState {
    std::vector<extracted::mini_sequence> static_annotations;
    // trace infos per sequence index: the trace's, as sequence_set_dynamic_annotations replaced them
    std::map<std::uint64_t, std::map<std::int32_t, std::string>> dynamic_annotations;
    std::int64_t service_timeout = 0;
    std::optional<TaintAnalysis> taint;  // the analysis last started
};

ClassicState initial_classic_state(const SyntheticTrace& trace);

// One classic call being answered.
struct ClassicCall {
    ConnectionContext& connection;
    ClassicState& state;
    std::uint16_t service_id;

    const Options& options() const { return connection.options; }
    const SyntheticTrace& trace() const { return connection.options.trace; }
};

// Answers one classic service: takes the request payload, returns the answer payload. Throw
// (kj::Exception or std::exception) to fail the call with a remote exception.
using ClassicHandler =
    std::function<std::string(ClassicCall& call, kj::ArrayPtr<const kj::byte> payload)>;

// The served classic services, keyed by service id. A call with another id fails with
// "Unknown classic service id <id>". Add a service by adding its handler to the table
// (classic_answers.cpp), made with classic_handler.
const std::map<std::uint16_t, ClassicHandler>& classic_handlers();

// The values Args... read from `payload` with the classic readers. Throws std::runtime_error
// "Malformed payload for classic service <id>: <reason>" when the payload ends before the last
// value or has bytes left over after it.
template <class... Args>
std::tuple<Args...> read_classic_payload(std::uint16_t service_id, kj::ArrayPtr<const kj::byte> payload)
{
    util::deserializer_view from(payload.begin(), payload.size());  // read in place
    std::tuple<Args...> values;
    std::string problem;
    try {
        std::apply([&](auto&... value) { (util::deserialize(from, value), ...); }, values);
        if (from.remaining() != 0) {
            problem = std::to_string(from.remaining()) + " bytes left over";
        }
    } catch (const std::exception& error) {
        problem = error.what();
    }
    if (!problem.empty()) {
        throw std::runtime_error("Malformed payload for classic service " + std::to_string(service_id) + ": " +
                                 problem);
    }
    return values;
}

template <class T>
std::string write_classic_reply(const T& value)
{
    util::serializer_string to;
    util::serialize(to, value);
    return to.payload();
}

// The handler of a service whose payload holds Args...: reads them, then answers the canned
// reply if the test set one, and otherwise the value of `answer(call, args...)` written in the
// classic format (an empty answer when `answer` returns nothing).
template <class... Args, class Answer>
ClassicHandler classic_handler(Answer answer)
{
    return [answer](ClassicCall& call, kj::ArrayPtr<const kj::byte> payload) -> std::string {
        std::tuple<Args...> args = read_classic_payload<Args...>(call.service_id, payload);
        if (auto canned = call.connection.control.classic_reply(call.service_id)) {
            return std::string(canned->begin(), canned->end());
        }
        using Reply = decltype(answer(call, std::declval<Args&>()...));
        if constexpr (std::is_void_v<Reply>) {
            std::apply([&](auto&... values) { answer(call, values...); }, args);
            return {};
        } else {
            return write_classic_reply(std::apply([&](auto&... values) { return answer(call, values...); }, args));
        }
    };
}

}  // namespace kavel::testserver
