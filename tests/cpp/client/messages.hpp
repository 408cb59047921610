// Whole Cap'n Proto messages in tests: canned results for the stand-in server, the parameters
// it recorded, and union tags that the generated setters cannot write.
#pragma once

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/schema.h>
#include <capnp/serialize.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "trace/types.capnp.h"

namespace kavel::test {

inline std::vector<std::uint8_t> bytes_of(capnp::MessageBuilder& message)
{
    const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
    const auto bytes = words.asBytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The unpacked bytes of a message whose root struct `fill` builds.
template <typename Struct, typename Fill>
std::vector<std::uint8_t> message_of(Fill&& fill)
{
    capnp::MallocMessageBuilder message;
    fill(message.initRoot<Struct>());
    return bytes_of(message);
}

// The same for a root struct of the given section sizes, which may be shorter than its
// schema's: `fill` writes it as a capnp::AnyStruct::Builder.
template <typename Fill>
std::vector<std::uint8_t> message_of_sizes(std::uint16_t data_words, std::uint16_t pointers, Fill&& fill)
{
    capnp::MallocMessageBuilder message;
    fill(message.getRoot<capnp::AnyPointer>().initAsAnyStruct(data_words, pointers));
    return bytes_of(message);
}

// A message read back from its unpacked bytes (RecordedCall::params, for example).
class ReadMessage {
public:
    explicit ReadMessage(const std::vector<std::uint8_t>& bytes)
        : words_(copy_words(bytes)), reader_(words_)
    {
    }

    template <typename Struct>
    typename Struct::Reader root()
    {
        return reader_.getRoot<Struct>();
    }

private:
    static kj::Array<capnp::word> copy_words(const std::vector<std::uint8_t>& bytes)
    {
        auto words = kj::heapArray<capnp::word>((bytes.size() + 7) / 8);
        std::memset(words.begin(), 0, words.asBytes().size());
        std::memcpy(words.begin(), bytes.data(), bytes.size());
        return words;
    }

    kj::Array<capnp::word> words_;
    capnp::FlatArrayMessageReader reader_;
};

// Writes the union tag of `builder` (a struct or a group), also a tag that the schema does
// not declare.
template <typename Builder>
void set_union_tag(Builder builder, std::uint16_t tag)
{
    using Struct = capnp::FromBuilder<Builder>;
    const std::uint32_t offset =
        capnp::Schema::from<Struct>().getProto().getStruct().getDiscriminantOffset();
    auto data = capnp::AnyStruct::Builder(kj::mv(builder)).getDataSection();
    data[2 * offset] = static_cast<kj::byte>(tag & 0xff);
    data[2 * offset + 1] = static_cast<kj::byte>(tag >> 8);
}

// A message built as a real server builds it, read in place, whose pointers a test may then
// bend into what no builder makes: two pointers sharing one target.
template <typename Struct>
class BentMessage {
public:
    template <typename Fill>
    explicit BentMessage(Fill&& fill) : words_(build(fill)), reader_(words_.asPtr())
    {
    }

    typename Struct::Reader root() { return reader_.getRoot<Struct>(); }

    // Makes pointer `from_index` of the struct `from` point at the target of pointer `to_index`
    // of the struct `to` (structs of this message; struct and list pointers).
    template <typename From, typename To>
    void alias(From from, unsigned int from_index, To to, unsigned int to_index)
    {
        capnp::word* source = pointer_word(capnp::AnyStruct::Reader(from), from_index);
        const capnp::word* model = pointer_word(capnp::AnyStruct::Reader(to), to_index);
        std::uint64_t bits;
        std::memcpy(&bits, model, sizeof bits);
        const auto offset_of = [](std::uint64_t word) {
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(word)) >> 2;
        };
        const capnp::word* target = model + 1 + offset_of(bits);
        const auto offset = static_cast<std::int32_t>(target - (source + 1));
        const std::uint32_t low = (static_cast<std::uint32_t>(offset) << 2) | (static_cast<std::uint32_t>(bits) & 3u);
        bits = (bits & 0xffffffff00000000ull) | low;
        std::memcpy(static_cast<void*>(source), &bits, sizeof bits);
    }

private:
    template <typename Fill>
    static kj::Array<capnp::word> build(Fill& fill)
    {
        capnp::MallocMessageBuilder message(1 << 16);  // one segment: no far pointers
        fill(message.initRoot<Struct>());
        return capnp::messageToFlatArray(message);
    }

    // The pointer section follows the data section.
    static capnp::word* pointer_word(capnp::AnyStruct::Reader any, unsigned int index)
    {
        const auto data = any.getDataSection();
        return const_cast<capnp::word*>(reinterpret_cast<const capnp::word*>(data.end())) + index;
    }

    kj::Array<capnp::word> words_;
    capnp::FlatArrayMessageReader reader_;
};

inline std::string hex_number(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// A wire address as text: "linear 0x1000", "logical index 0x33 offset 0x8",
// "logical register 31 offset 0x30".
inline std::string wire_address_text(network::gen::trace::VirtualAddress::Reader address)
{
    if (address.isLinear()) {
        return "linear " + hex_number(address.getLinear());
    }
    const auto logical = address.getLogical();
    const auto segment = logical.getSegment();
    const std::string how = segment.isIndex()
                                ? "index " + hex_number(segment.getIndex())
                                : "register " + std::to_string(static_cast<int>(segment.getRegister()));
    return "logical " + how + " offset " + hex_number(logical.getOffset());
}

}  // namespace kavel::test
