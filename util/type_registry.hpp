// Per-type models kept by every serializer and deserializer. A record writer registers the
// model of its type before writing and checks, through the registry, that the value it was
// handed has no registered dynamic type of its own; a reader registers its type and reads.
// No type information ever reaches the bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace kavel::util {

class serializer;
class deserializer;

// The readable form of a mangled type name. A trailing "@plt" (and what follows) is kept
// as it is; a name that does not demangle comes back unchanged. Never throws but bad_alloc.
std::string demangle(const std::string& name);

// Fully qualified readable name of T, e.g. "kavel::extracted::Range<unsigned long long>".
template <class T>
std::string type_name()
{
    return demangle(typeid(T).name());
}

// Writes values of one type. Models are stateless and owned by the serializer's registry.
class SerializableTypeConcept {
public:
    virtual ~SerializableTypeConcept() = default;
    // typeid(T).hash_code() of the modelled type.
    virtual std::size_t type_hash() const = 0;
    // Identity of the modelled type (cv-qualifiers dropped); what the registry compares.
    virtual std::type_index type() const = 0;
    // `value` points to a live object of the modelled type (its most derived object).
    virtual void serialize(serializer& to, const void* value) const = 0;
};

// Reads values of one type. Models are stateless and owned by the deserializer's registry.
class DeserializableTypeConcept {
public:
    using owned_value = std::unique_ptr<void, void (*)(void*)>;

    virtual ~DeserializableTypeConcept() = default;
    // A new default-constructed value of the modelled type; the caller owns it.
    virtual owned_value create() const = 0;
    virtual std::size_t type_hash() const = 0;
    virtual std::type_index type() const = 0;
    // `value` points to a live object of the modelled type; it is filled by T's reader.
    virtual void deserialize(deserializer& from, void* value) const = 0;
};

namespace detail {

// The types a registry already holds, recognised by the address of their type_info before any
// hashing of the type's name: a request or reply holds few types and thousands of records. A
// type whose type_info has another address (another shared object) is only looked up again.
class seen_types {
public:
    bool contains(const std::type_info& type) const noexcept
    {
        for (const std::type_info* known : types_) {
            if (known == &type) {
                return true;
            }
        }
        return false;
    }
    void add(const std::type_info& type) { types_.push_back(&type); }

private:
    std::vector<const std::type_info*> types_;
};

// Unqualified calls made from outside the model classes, whose own member functions named
// serialize/deserialize would otherwise hide the free writers and readers from lookup.
template <class Serializer, class T>
void serialize_value(Serializer& to, const T& value)
{
    serialize(to, value);
}

template <class Deserializer, class T>
void deserialize_value(Deserializer& from, T& value)
{
    deserialize(from, value);
}

}  // namespace detail

template <class Serializer, class T>
class SerializableTypeModel final : public SerializableTypeConcept {
    using value_type = std::remove_cv_t<T>;

public:
    std::size_t type_hash() const override { return typeid(value_type).hash_code(); }
    std::type_index type() const override { return std::type_index(typeid(value_type)); }
    void serialize(serializer& to, const void* value) const override
    {
        detail::serialize_value(static_cast<Serializer&>(to), *static_cast<const value_type*>(value));
    }
};

template <class Deserializer, class T>
class DeserializableTypeModel final : public DeserializableTypeConcept {
public:
    owned_value create() const override
    {
        return owned_value(new T(), [](void* p) { delete static_cast<T*>(p); });
    }
    std::size_t type_hash() const override { return typeid(T).hash_code(); }
    std::type_index type() const override { return std::type_index(typeid(T)); }
    void deserialize(deserializer& from, void* value) const override
    {
        detail::deserialize_value(static_cast<Deserializer&>(from), *static_cast<T*>(value));
    }
};

}  // namespace kavel::util
