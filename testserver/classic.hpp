// The classic channel: NetworkService.call carries a 16-bit service id and a payload in the
// classic byte format; the answer is a payload in the same format.
#pragma once

#include <kj/common.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "testserver/served.hpp"

namespace kavel::testserver {

// Answers one classic service: takes the request payload, returns the answer payload. Throw
// (kj::Exception or std::exception) to fail the call with a remote exception.
using ClassicHandler = std::function<std::vector<std::uint8_t>(
    ConnectionContext& connection, kj::ArrayPtr<const kj::byte> payload)>;

// The served classic services, keyed by service id. A call with another id fails with
// "Unknown classic service id <id>". Add a service by adding its handler to the table in
// classic.cpp.
const std::map<std::uint16_t, ClassicHandler>& classic_handlers();

}  // namespace kavel::testserver
