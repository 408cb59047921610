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
    // Straight from the stream buffer: the stream's own read costs a sentry per call, and a
    // reply is read a few bytes at a time. The state was checked above, as the sentry would.
    std::streambuf* buffer = in_->rdbuf();
    const std::streamsize got =
        buffer == nullptr ? 0 : buffer->sgetn(static_cast<char*>(data), static_cast<std::streamsize>(size));
    // Report a short read now rather than at the next read, so that the last value of an
    // answer cannot pass half read.
    if (static_cast<std::size_t>(got) != size) {
        in_->setstate(std::ios_base::eofbit);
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

detail::view_buffer::view_buffer(const void* data, std::size_t size)
{
    // The get area never writes: const is cast away only because streambuf wants char*.
    char* begin = const_cast<char*>(static_cast<const char*>(data));
    setg(begin, begin, begin + size);
}

std::streambuf::pos_type detail::view_buffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                     std::ios_base::openmode which)
{
    if ((which & std::ios_base::out) != 0 || (which & std::ios_base::in) == 0) {
        return pos_type(off_type(-1));
    }
    off_type base = 0;
    if (direction == std::ios_base::cur) {
        base = gptr() - eback();
    } else if (direction == std::ios_base::end) {
        base = egptr() - eback();
    }
    const off_type target = base + offset;
    if (target < 0 || target > egptr() - eback()) {
        return pos_type(off_type(-1));
    }
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
}

std::streambuf::pos_type detail::view_buffer::seekpos(pos_type position, std::ios_base::openmode which)
{
    return seekoff(off_type(position), std::ios_base::beg, which);
}

deserializer_view::deserializer_view(const void* data, std::size_t size)
    : owned_buffer(data, size), owned_stream(&this->owned_buffer::member), deserializer_stream(owned_stream::member)
{
}

deserializer_view::~deserializer_view() = default;

void deserializer_view::fail_short()
{
    owned_buffer::member.advance(owned_buffer::member.available());
    owned_stream::member.setstate(std::ios_base::eofbit);
    fail();
}

}  // namespace kavel::util
