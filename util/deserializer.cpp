#include "util/deserializer.hpp"

#include <ios>
#include <streambuf>

namespace kavel::util {

namespace {

const char* const io_failure = "I/O operation failed";

}  // namespace

deserializer::~deserializer() = default;

bool deserializer::check_available(std::uint64_t size)
{
    const std::uint64_t left = remaining();
    if (left == unknown_size) {
        return false;
    }
    if (size > left) {
        throw deserialize_error(io_failure);
    }
    return true;
}

deserializer_stream::~deserializer_stream() = default;

bool deserializer_stream::good() const { return in_->rdstate() == std::ios_base::goodbit; }

void deserializer_stream::check_state() const
{
    if (in_->fail()) {
        throw deserialize_error(io_failure);
    }
}

void deserializer_stream::fail() const
{
    in_->setstate(std::ios_base::failbit);
    throw deserialize_error(io_failure);
}

void deserializer_stream::read(void* data, std::size_t size)
{
    check_state();
    if (size == 0) {
        return;
    }
    in_->read(static_cast<char*>(data), static_cast<std::streamsize>(size));
    // A short read leaves eof and fail set; report it now rather than at the next read, so
    // that the last value of an answer cannot pass half read.
    if (static_cast<std::size_t>(in_->gcount()) != size) {
        fail();
    }
}

std::uint64_t deserializer_stream::remaining() const
{
    std::streambuf* buffer = in_->rdbuf();
    if (buffer == nullptr) {
        return unknown_size;
    }
    const std::streampos here = buffer->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here == std::streampos(-1)) {
        return unknown_size;
    }
    const std::streampos end = buffer->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    buffer->pubseekpos(here, std::ios_base::in);
    if (end == std::streampos(-1) || end < here) {
        return unknown_size;
    }
    return static_cast<std::uint64_t>(static_cast<std::streamoff>(end - here));
}

bool deserializer_stream::check_available(std::uint64_t size)
{
    check_state();
    const std::uint64_t left = remaining();
    if (left == unknown_size) {
        return false;
    }
    if (size > left) {
        fail();
    }
    return true;
}

deserializer_string::deserializer_string() : deserializer_string(std::string()) {}

deserializer_string::deserializer_string(const std::string& bytes)
    : owned_stream(bytes, std::ios_base::in | std::ios_base::out | std::ios_base::binary),
      deserializer_stream(owned_stream::member)
{
}

deserializer_string::~deserializer_string() = default;

std::uint64_t deserializer_string::remaining() const
{
    // A string buffer knows exactly what is left in its get area.
    const std::streamsize left = owned_stream::member.rdbuf()->in_avail();
    return left > 0 ? static_cast<std::uint64_t>(left) : 0;
}

}  // namespace kavel::util
