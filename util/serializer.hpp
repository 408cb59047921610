// Writers of the classic byte format: the payloads of classic requests.
//
// A payload is the plain concatenation of the values written, with no header and no type
// tags. Integers are little-endian in their own width, a bool is one byte (1 or 0), a string
// or byte buffer is an 8-byte length then the bytes, a vector an 8-byte count then the
// elements, a map an 8-byte count then key and value per entry in key order, an optional
// the byte 1 then the value, or the byte 0 alone.
//
// Writing a payload:
//     kavel::util::serializer_string to;
//     kavel::util::serialize(to, point);      // records, strings, containers, scalars
//     to.write_u64(count);                    // or a scalar written by hand
//     std::string bytes = to.payload();       // throws serialize_error if a write failed
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/utility/base_from_member.hpp>

#include "util/type_registry.hpp"

namespace kavel::util {

// A write found its output stream failed or bad. Always "I/O operation failed", except the
// two registry texts (which no record of the library can trigger).
class serialize_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Base of every writer: owns the registry of type models, one per record type written.
// Not copyable; used by one thread, for one request.
class serializer {
public:
    using registry_type = std::unordered_map<std::type_index, std::unique_ptr<SerializableTypeConcept>>;

    serializer() = default;
    serializer(const serializer&) = delete;
    serializer& operator=(const serializer&) = delete;
    virtual ~serializer();

    virtual bool good() const = 0;
    // Appends `size` bytes. Throws serialize_error when the output has failed.
    virtual void write(const void* data, std::size_t size) = 0;

    // Makes sure the registry holds a model for each of Ts (T and const T share one).
    template <class... Ts>
    void register_types()
    {
        (register_one<Ts>(), ...);
    }

    // The first step of every record writer: registers T, then looks up the model of the
    // value's dynamic type. When that is a registered subtype of T, its model writes the
    // whole value and this returns true; otherwise it returns false and the caller writes
    // the fields of T. Throws serialize_error when the dynamic type has no model. A value
    // whose dynamic type is T (every value of a type without virtual functions) costs no
    // look-up once T is registered.
    template <class T>
    bool enter_record(const T& value);

    const registry_type& registry() const noexcept { return registry_; }

private:
    template <class T>
    void register_one()
    {
        const std::type_info& type = typeid(T);
        if (seen_.contains(type)) {
            return;
        }
        std::unique_ptr<SerializableTypeConcept>& slot = registry_[std::type_index(type)];
        if (!slot) {
            slot = std::make_unique<SerializableTypeModel<serializer, const T>>();
        }
        seen_.add(type);
    }

    [[noreturn]] static void throw_unregistered_subtype(const char* mangled);
    [[noreturn]] static void throw_unregistered_type(const std::string& name);

    registry_type registry_;
    detail::seen_types seen_;  // the types of registry_, as seen
};

template <class T>
bool serializer::enter_record(const T& value)
{
    register_one<T>();
    if constexpr (std::is_polymorphic_v<T>) {
        if (typeid(value) != typeid(T)) {
            const auto dynamic = registry_.find(std::type_index(typeid(value)));
            if (dynamic == registry_.end() || !dynamic->second) {
                throw_unregistered_subtype(typeid(value).name());
            }
            const auto own = registry_.find(std::type_index(typeid(T)));
            if (own == registry_.end() || !own->second) {
                throw_unregistered_type(type_name<T>());
            }
            dynamic->second->serialize(*this, dynamic_cast<const void*>(&value));
            return true;
        }
    }
    return false;
}

// A writer over an output stream that it does not own.
class serializer_stream : public serializer {
public:
    // `out` must outlive this object.
    explicit serializer_stream(std::ostream& out) : out_(&out) {}
    ~serializer_stream() override;

    // True when the stream has no state flag set.
    bool good() const override;
    void write(const void* data, std::size_t size) final;
    // Length of the stream, -1 when it has failed; the put position is left where it was.
    virtual std::int64_t size() const;
    // Copies every byte still readable from this stream's buffer to `other` at its put
    // position. Does nothing when either stream has no buffer.
    virtual void append_to(serializer_stream& other) const;
    virtual std::ostream& stream() { return *out_; }
    virtual const std::ostream& stream() const { return *out_; }

    // Throws serialize_error "I/O operation failed" when the stream is failed or bad.
    void check_state() const;
    void write_u8(std::uint8_t value);
    void write_u64(std::uint64_t value);

private:
    std::ostream* out_;
};

// A writer that owns an in-memory stream: the payload of one classic request.
class serializer_string : private boost::base_from_member<std::stringstream>, public serializer_stream {
    using owned_stream = boost::base_from_member<std::stringstream>;

public:
    serializer_string();
    ~serializer_string() override;

    std::stringstream& stream() override { return owned_stream::member; }
    const std::stringstream& stream() const override { return owned_stream::member; }

    // Every byte written so far. Checks the stream first: a payload whose write failed or
    // may have been dropped (any state flag set) is never handed out; throws serialize_error
    // "I/O operation failed".
    std::string payload() const;
};

namespace detail {

template <class T>
inline constexpr bool is_wire_scalar_v =
    std::is_integral_v<std::remove_cv_t<T>> || std::is_enum_v<std::remove_cv_t<T>>;

// The unsigned integer of T's width that carries T on the wire.
template <class T, class = void>
struct wire_bits;
template <class T>
struct wire_bits<T, std::enable_if_t<std::is_enum_v<T>>> {
    using type = std::make_unsigned_t<std::underlying_type_t<T>>;
};
template <class T>
struct wire_bits<T, std::enable_if_t<std::is_integral_v<T>>> {
    using type = std::make_unsigned_t<T>;
};
template <>
struct wire_bits<bool> {
    using type = std::uint8_t;
};

inline constexpr bool host_is_little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

template <class U>
void store_le(unsigned char* out, U bits)
{
    if constexpr (host_is_little_endian) {
        std::memcpy(out, &bits, sizeof bits);  // one store: the bytes already lie in wire order
    } else {
        for (std::size_t i = 0; i < sizeof(U); ++i) {
            out[i] = static_cast<unsigned char>(bits >> (8 * i));
        }
    }
}

}  // namespace detail

// Integers, bools and enumerations, in their own width.
template <class S, class T, std::enable_if_t<detail::is_wire_scalar_v<T>, int> = 0>
void serialize(S& to, const T& value)
{
    using plain = std::remove_cv_t<T>;
    using bits_type = typename detail::wire_bits<plain>::type;
    unsigned char bytes[sizeof(bits_type)];
    if constexpr (std::is_same_v<plain, bool>) {
        bytes[0] = value ? 1 : 0;
    } else {
        detail::store_le(bytes, static_cast<bits_type>(value));
    }
    to.write(bytes, sizeof bytes);
}

template <class S>
void serialize(S& to, const std::string& text)
{
    serialize(to, static_cast<std::uint64_t>(text.size()));
    if (!text.empty()) {
        to.write(text.data(), text.size());
    }
}

template <class S, class T>
void serialize(S& to, const std::optional<T>& value)
{
    if (value) {
        serialize(to, static_cast<std::uint8_t>(1));
        serialize(to, *value);
    } else {
        serialize(to, static_cast<std::uint8_t>(0));
    }
}

template <class S, class A, class B>
void serialize(S& to, const std::pair<A, B>& value)
{
    serialize(to, value.first);
    serialize(to, value.second);
}

// A count (found by walking the range once) followed by the elements in iteration order.
template <class S, class Iterator>
void serialize_range(S& to, Iterator first, Iterator last)
{
    serialize(to, static_cast<std::uint64_t>(std::distance(first, last)));
    for (; first != last; ++first) {
        serialize(to, *first);
    }
}

template <class S, class T, class Alloc>
void serialize(S& to, const std::vector<T, Alloc>& list)
{
    using plain = std::remove_cv_t<T>;
    if constexpr (detail::host_is_little_endian && detail::is_wire_scalar_v<plain> &&
                  !std::is_same_v<plain, bool> && !std::is_enum_v<plain>) {
        // Integers lie in memory as they go on the wire: one block write.
        serialize(to, static_cast<std::uint64_t>(list.size()));
        if (!list.empty()) {
            to.write(list.data(), list.size() * sizeof(plain));
        }
    } else {
        serialize_range(to, list.begin(), list.end());
    }
}

template <class S, class K, class V, class Compare, class Alloc>
void serialize(S& to, const std::map<K, V, Compare, Alloc>& map)
{
    serialize_range(to, map.begin(), map.end());
}

}  // namespace kavel::util
