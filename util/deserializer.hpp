// Readers of the classic byte format: the answers of classic requests (format described in
// util/serializer.hpp).
//
// Reading an answer:
//     kavel::util::deserializer_string from(bytes);
//     kavel::extracted::execution_point point;
//     kavel::util::deserialize(from, point);
//
// An answer that ends before the value being read is complete fails at once with
// deserialize_error "I/O operation failed" and leaves the reader failed, so every later read
// fails too. A string or byte-buffer length beyond the bytes left fails before anything is
// allocated; a vector reserves no more elements than the bytes left can hold, and a map
// reserves nothing. Bytes left after the last value read are ignored.
//
// Replies are read with deserializer_view, straight from the received bytes: its reads are
// inline copies, and strings and byte buffers are taken from the bytes in one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <streambuf>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/utility/base_from_member.hpp>

#include "util/serializer.hpp"
#include "util/type_registry.hpp"

namespace kavel::util {

// A read found its input failed, or the answer ended early: "I/O operation failed".
class deserialize_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Base of every reader: owns the registry of type models, one per record type read.
// Not copyable; used by one thread, for one answer.
class deserializer {
public:
    using registry_type = std::unordered_map<std::type_index, std::unique_ptr<DeserializableTypeConcept>>;
    // remaining() of a reader that cannot tell how many bytes are left.
    static constexpr std::uint64_t unknown_size = std::numeric_limits<std::uint64_t>::max();

    deserializer() = default;
    deserializer(const deserializer&) = delete;
    deserializer& operator=(const deserializer&) = delete;
    virtual ~deserializer();

    virtual bool good() const = 0;
    // Fills `size` bytes. Throws deserialize_error, leaving the reader failed, when the input
    // has failed or holds fewer than `size` bytes.
    virtual void read(void* data, std::size_t size) = 0;
    virtual std::istream& stream() = 0;

    // Bytes left to read, or unknown_size.
    virtual std::uint64_t remaining() const { return unknown_size; }
    // Guard of a length prefix, called before allocating for it: throws deserialize_error
    // (a stream reader is left failed) when fewer than `size` bytes are known to remain. Returns
    // true when at least `size` bytes remain, false when the reader cannot tell (the caller
    // then reads in bounded chunks).
    virtual bool check_available(std::uint64_t size);

    // Makes sure the registry holds a model of T. Every record read calls it: the types
    // already registered are recognised by their type_info address before any hashing of
    // the type's name (a reply holds few types and thousands of records).
    template <class T>
    void register_type()
    {
        const std::type_info& type = typeid(T);
        if (seen_.contains(type)) {
            return;
        }
        std::unique_ptr<DeserializableTypeConcept>& slot = registry_[std::type_index(type)];
        if (!slot) {
            slot = std::make_unique<DeserializableTypeModel<deserializer, T>>();
        }
        seen_.add(type);
    }

    const registry_type& registry() const noexcept { return registry_; }

private:
    registry_type registry_;
    detail::seen_types seen_;  // the types of registry_, as seen
};

// A reader over an input stream that it does not own.
class deserializer_stream : public deserializer {
public:
    // `in` must outlive this object.
    explicit deserializer_stream(std::istream& in) : in_(&in) {}
    ~deserializer_stream() override;

    // True when the stream has no state flag set.
    bool good() const override;
    void read(void* data, std::size_t size) override;
    std::istream& stream() override { return *in_; }
    virtual const std::istream& stream() const { return *in_; }
    // Measured by seeking the stream buffer; unknown_size when it cannot seek.
    std::uint64_t remaining() const override;
    bool check_available(std::uint64_t size) override;

    // Throws deserialize_error "I/O operation failed" when the stream is failed or bad.
    void check_state() const;

protected:
    // Marks the stream failed and throws deserialize_error.
    [[noreturn]] void fail() const;

private:
    std::istream* in_;
};

namespace detail {

// The read-only stream buffer of deserializer_view: a get area over the borrowed bytes. The
// view reads through the get area itself, so the stream and the view share one position.
class view_buffer : public std::streambuf {
public:
    view_buffer(const void* data, std::size_t size);

    std::size_t available() const noexcept { return static_cast<std::size_t>(egptr() - gptr()); }
    // The next `size` bytes (at most available()), consumed.
    const char* advance(std::size_t size) noexcept
    {
        char* at = gptr();
        setg(eback(), at + size, egptr());
        return at;
    }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
};

}  // namespace detail

// A reader over its own copy of an answer's bytes.
class deserializer_string : private boost::base_from_member<std::stringstream>, public deserializer_stream {
    using owned_stream = boost::base_from_member<std::stringstream>;

public:
    deserializer_string();
    explicit deserializer_string(const std::string& bytes);
    ~deserializer_string() override;

    std::stringstream& stream() override { return owned_stream::member; }
    const std::stringstream& stream() const override { return owned_stream::member; }
    std::uint64_t remaining() const override;
};

// A reader over bytes that it neither owns nor copies (a reply read in place). The bytes must
// outlive the reader and stay unchanged while it reads.
class deserializer_view : private boost::base_from_member<detail::view_buffer>,
                          private boost::base_from_member<std::istream>,
                          public deserializer_stream {
    using owned_buffer = boost::base_from_member<detail::view_buffer>;
    using owned_stream = boost::base_from_member<std::istream>;

public:
    deserializer_view(const void* data, std::size_t size);
    explicit deserializer_view(const std::string& bytes) : deserializer_view(bytes.data(), bytes.size()) {}
    explicit deserializer_view(std::string&&) = delete;  // would read a destroyed string
    ~deserializer_view() override;

    // As deserializer_stream::read (a short read consumes what is left, then fails), copied
    // straight from the bytes.
    void read(void* data, std::size_t size) final
    {
        const char* from = take_exactly(size);
        if (size != 0) {
            std::memcpy(data, from, size);
        }
    }
    std::uint64_t remaining() const final { return owned_buffer::member.available(); }
    bool check_available(std::uint64_t size) final
    {
        check_open();
        if (size > owned_buffer::member.available()) {
            fail();
        }
        return true;
    }

    // The next `size` bytes, in place: valid as long as the bytes the view reads. Throws
    // deserialize_error, leaving the reader failed, when the reader has failed or fewer than
    // `size` bytes remain; nothing is consumed then. The readers of strings and byte buffers
    // take their bytes this way.
    const char* take(std::uint64_t size)
    {
        check_available(size);
        return owned_buffer::member.advance(static_cast<std::size_t>(size));
    }

private:
    void check_open() const
    {
        if (owned_stream::member.fail()) {
            fail();
        }
    }
    const char* take_exactly(std::size_t size)
    {
        check_open();
        if (size > owned_buffer::member.available()) {
            fail_short();
        }
        return owned_buffer::member.advance(size);
    }
    // Consumes what is left and fails, as a short read of a stream does.
    [[noreturn]] void fail_short();
};

namespace detail {

template <class U>
U load_le(const unsigned char* in)
{
    U bits = 0;
    if constexpr (host_is_little_endian) {
        std::memcpy(&bits, in, sizeof bits);  // one load: the wire order is the host's
    } else {
        for (std::size_t i = 0; i < sizeof(U); ++i) {
            bits = static_cast<U>(bits | (static_cast<U>(in[i]) << (8 * i)));
        }
    }
    return bits;
}

// Reads `size` bytes behind the `keep` bytes that `buffer` (a string or byte vector)
// already holds. Allocates only for bytes known to be there: all at once when the reader
// knows what remains, otherwise chunk by chunk as they arrive.
template <class D, class Buffer>
void read_buffer(D& from, Buffer& buffer, std::size_t keep, std::uint64_t size)
{
    if (from.check_available(size)) {
        buffer.resize(keep + static_cast<std::size_t>(size));
        if (size != 0) {
            from.read(buffer.data() + keep, static_cast<std::size_t>(size));
        }
        return;
    }
    constexpr std::uint64_t chunk = 64 * 1024;
    std::uint64_t done = 0;
    while (done < size) {
        const std::uint64_t step = size - done < chunk ? size - done : chunk;
        buffer.resize(keep + static_cast<std::size_t>(done + step));
        from.read(buffer.data() + keep + done, static_cast<std::size_t>(step));
        done += step;
    }
}

// Whether D hands out its bytes in place (deserializer_view::take).
template <class D, class = void>
struct takes_in_place : std::false_type {};
template <class D>
struct takes_in_place<D, std::void_t<decltype(std::declval<D&>().take(std::uint64_t{}))>> : std::true_type {};

// Integers whose wire bytes are their bytes in memory: a vector of them is read in one copy.
template <class T>
inline constexpr bool is_block_readable_v = host_is_little_endian && is_wire_scalar_v<T> && !std::is_same_v<T, bool>;

// Reserves room in `list` for an element read from `used` bytes and the `more` elements
// still to come, these bounded by what the `left` bytes can hold if each took as many: memory
// follows the bytes received, never a count alone.
template <class T, class Alloc>
void reserve_for(std::vector<T, Alloc>& list, std::uint64_t more, std::uint64_t used, std::uint64_t left)
{
    const std::uint64_t fit = used == 0 ? 0 : left / used;
    list.reserve(list.size() + 1 + static_cast<std::size_t>(fit < more ? fit : more));
}

}  // namespace detail

// Integers, bools (any non-zero byte is true) and enumerations, in their own width.
template <class D, class T, std::enable_if_t<detail::is_wire_scalar_v<T>, int> = 0>
void deserialize(D& from, T& value)
{
    using bits_type = typename detail::wire_bits<T>::type;
    unsigned char bytes[sizeof(bits_type)];
    from.read(bytes, sizeof bytes);
    if constexpr (std::is_same_v<T, bool>) {
        value = bytes[0] != 0;
    } else {
        value = static_cast<T>(detail::load_le<bits_type>(bytes));
    }
}

// Replaces `text` with the string read.
template <class D>
void deserialize(D& from, std::string& text)
{
    std::uint64_t size = 0;
    deserialize(from, size);
    if constexpr (detail::takes_in_place<D>::value) {
        const char* bytes = from.take(size);
        if (size == 0) {
            text.clear();  // many fields are empty strings: no call into the string's replace
        } else {
            text.assign(bytes, static_cast<std::size_t>(size));
        }
    } else {
        detail::read_buffer(from, text, 0, size);
    }
}

// Appends the bytes read to `bytes`.
template <class D, class Alloc>
void deserialize(D& from, std::vector<unsigned char, Alloc>& bytes)
{
    std::uint64_t size = 0;
    deserialize(from, size);
    if constexpr (detail::takes_in_place<D>::value) {
        const auto* taken = reinterpret_cast<const unsigned char*>(from.take(size));
        bytes.insert(bytes.end(), taken, taken + size);
    } else {
        detail::read_buffer(from, bytes, bytes.size(), size);
    }
}

// Appends the elements read to `list`. The room reserved follows the bytes left (see
// detail::reserve_for), never the count alone; the elements read before a failure stay.
template <class D, class T, class Alloc>
void deserialize(D& from, std::vector<T, Alloc>& list)
{
    std::uint64_t count = 0;
    deserialize(from, count);
    if (count == 0) {
        return;
    }
    if constexpr (detail::is_block_readable_v<T>) {
        const std::uint64_t left = from.remaining();
        if (left != deserializer::unknown_size && count <= left / sizeof(T)) {
            const std::size_t keep = list.size();
            list.resize(keep + static_cast<std::size_t>(count));
            from.read(list.data() + keep, static_cast<std::size_t>(count) * sizeof(T));
            return;
        }
    }
    // The first element shows how many bytes an element takes.
    const std::uint64_t before = from.remaining();
    T first{};
    deserialize(from, first);
    const std::uint64_t after = from.remaining();
    if (before != deserializer::unknown_size && after != deserializer::unknown_size) {
        detail::reserve_for(list, count - 1, before - after, after);
    }
    list.push_back(std::move(first));
    for (std::uint64_t i = 1; i < count; ++i) {
        // Read in place; an element cut short is dropped.
        T& element = list.emplace_back();
        try {
            deserialize(from, element);
        } catch (...) {
            list.pop_back();
            throw;
        }
    }
}

// Inserts the entries read into `map`; a key already present keeps its value.
template <class D, class K, class V, class Compare, class Alloc>
void deserialize(D& from, std::map<K, V, Compare, Alloc>& map)
{
    std::uint64_t count = 0;
    deserialize(from, count);
    auto hint = map.end();
    for (std::uint64_t i = 0; i < count; ++i) {
        K key{};
        V value{};
        deserialize(from, key);
        deserialize(from, value);
        hint = std::next(map.emplace_hint(hint, std::move(key), std::move(value)));
    }
}

template <class D, class T>
void deserialize(D& from, std::optional<T>& value)
{
    std::uint8_t present = 0;
    deserialize(from, present);
    if (present != 0) {
        T read{};
        deserialize(from, read);
        value = std::move(read);
    } else {
        value.reset();
    }
}

template <class D, class A, class B>
void deserialize(D& from, std::pair<A, B>& value)
{
    deserialize(from, value.first);
    deserialize(from, value.second);
}

}  // namespace kavel::util
