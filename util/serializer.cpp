/*
 * Implements the stream-backed writers of the classic payload format. Every write first calls
 * check_state, so once the wrapped stream has failed or gone bad, each later write throws
 * serialize_error. serializer_string hands out its bytes only while no state flag at all is set.
 * size and append_to work on the stream and its buffer directly.
 */
#include "util/serializer.hpp"

#include <ios>
#include <streambuf>

namespace kavel::util {

namespace {

const char* const io_failure = "I/O operation failed";

}  // namespace

serializer::~serializer() = default;

void serializer::throw_unregistered_subtype(const char* mangled)
{
    const std::string name = demangle(mangled);
    std::ostringstream text;
    text << "Type " << name
         << " is a sub class that has not been registered for serialization! Call 'to.template register_types<"
         << name << ">()' (where to is the serializer instance) prior serializing for proper registration.";
    throw serialize_error(text.str());
}

void serializer::throw_unregistered_type(const std::string& name)
{
    std::ostringstream text;
    text << "The current type " << name << " has not been registered. This should not be possible ?";
    throw serialize_error(text.str());
}

serializer_stream::~serializer_stream() = default;

bool serializer_stream::good() const { return out_->rdstate() == std::ios_base::goodbit; }

void serializer_stream::check_state() const
{
    // Only fail and bad stop a write; a lone end-of-file flag lets it proceed.
    if (out_->fail()) {
        throw serialize_error(io_failure);
    }
}

void serializer_stream::write(const void* data, std::size_t size)
{
    check_state();
    // The write's outcome is not checked here: a failed write sets the stream's flags, and the
    // next check_state or payload() reports it.
    out_->write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void serializer_stream::write_u8(std::uint8_t value)
{
    check_state();
    out_->write(reinterpret_cast<const char*>(&value), 1);
}

void serializer_stream::write_u64(std::uint64_t value)
{
    check_state();
    unsigned char bytes[8];
    detail::store_le(bytes, value);
    out_->write(reinterpret_cast<const char*>(bytes), 8);
}

std::int64_t serializer_stream::size() const
{
    // tellp gives -1 once the stream has failed, so a failed stream returns -1 before any seek.
    const std::streampos here = out_->tellp();
    if (here == std::streampos(-1)) {
        return -1;
    }
    out_->seekp(0, std::ios_base::end);
    const std::streampos end = out_->tellp();
    out_->seekp(here);
    // The result is the end offset, not bytes past the put position: 10 bytes written gives 10.
    return static_cast<std::int64_t>(static_cast<std::streamoff>(end));
}

void serializer_stream::append_to(serializer_stream& other) const
{
    std::streambuf* source = out_->rdbuf();
    std::streambuf* target = other.stream().rdbuf();
    if (source == nullptr || target == nullptr) {
        return;
    }
    char chunk[4096];
    for (;;) {
        // sgetn advances the source's get position, so copied bytes are consumed. 10000 bytes go
        // as 4096, 4096 and 1808, then 0 ends the loop.
        const std::streamsize got = source->sgetn(chunk, sizeof chunk);
        if (got <= 0) {
            return;
        }
        if (target->sputn(chunk, got) < got) {
            return;
        }
    }
}

serializer_string::serializer_string()
    : owned_stream(std::ios_base::in | std::ios_base::out | std::ios_base::binary),
      serializer_stream(owned_stream::member)
{
}

serializer_string::~serializer_string() = default;

std::string serializer_string::payload() const
{
    // Any flag, end of file included, means a write may have been dropped.
    if (!good()) {
        throw serialize_error(io_failure);
    }
    return owned_stream::member.str();
}

}  // namespace kavel::util
