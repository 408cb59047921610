// Small conversions the served objects share: the server's strings and byte vectors to and from
// Cap'n Proto texts and data, and numbers written in hexadecimal for messages and the call log.
#pragma once

#include <capnp/blob.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kavel::testserver {

// "0x2a".
inline std::string hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Texts of calls and answers, whole (NULs included; a std::string converts up to its first).
// The readers borrow their argument, which must outlive them.
inline std::string string_of(capnp::Text::Reader text) { return std::string(text.begin(), text.size()); }
inline capnp::Text::Reader text_of(const std::string& text) { return capnp::Text::Reader(text.c_str(), text.size()); }

inline capnp::Data::Reader data_of(const std::string& bytes)
{
    return capnp::Data::Reader(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size());
}
inline capnp::Data::Reader data_of(const std::vector<std::uint8_t>& bytes)
{
    return capnp::Data::Reader(bytes.data(), bytes.size());
}

}  // namespace kavel::testserver
