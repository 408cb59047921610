// Tables that hold the byte format fast: rows of exact bytes that a writer must produce and
// a reader must turn back into the value, and rows of answers too short for the value they
// should hold. Values are compared through their dumps (support/dump.hpp), so every field
// counts, also those that equality ignores.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "support/dump.hpp"
#include "support/hex.hpp"
#include "util/deserializer.hpp"
#include "util/serializer.hpp"

namespace test_support {

// One row of golden bytes: what the writer must produce and what the reader must return.
struct Golden {
    std::string name;
    std::string hex_bytes;
    std::function<void(const std::string&)> check_write;  // empty for records only read
    std::function<void(const std::string&)> check_read;   // empty for records only written
};

// The writer, directly and through the type model, gives exactly `expected`. The writers and
// readers are called unqualified: argument lookup on the serializer finds every overload,
// also those declared after this header.
template <class T>
std::function<void(const std::string&)> writer_of(T value)
{
    return [value](const std::string& expected) {
        kavel::util::serializer_string direct;
        serialize(direct, value);
        EXPECT_EQ(hex(direct.payload()), hex(expected)) << "direct writer";

        kavel::util::serializer_string through_model;
        through_model.register_types<T>();
        through_model.registry().at(std::type_index(typeid(T)))->serialize(through_model, &value);
        EXPECT_EQ(hex(through_model.payload()), hex(expected)) << "through the type model";
    };
}

// The reader, directly and through the type model, turns `data` into `value`, every field
// included, and consumes all of it; the type model creates a default value to read into.
template <class T>
std::function<void(const std::string&)> reader_of(T value)
{
    return [value](const std::string& data) {
        kavel::util::deserializer_string from(data);
        T got;
        deserialize(from, got);
        EXPECT_EQ(dump(got), dump(value)) << "direct reader";
        EXPECT_EQ(from.remaining(), 0u) << "bytes left unread";

        // Replies are read in place, over the received bytes.
        kavel::util::deserializer_view in_place(data);
        T got_in_place;
        deserialize(in_place, got_in_place);
        EXPECT_EQ(dump(got_in_place), dump(value)) << "reader in place";
        EXPECT_EQ(in_place.remaining(), 0u) << "bytes left unread in place";

        kavel::util::deserializer_string through_model(data);
        through_model.register_type<T>();
        const auto& model = through_model.registry().at(std::type_index(typeid(T)));
        auto created = model->create();
        EXPECT_EQ(dump(*static_cast<T*>(created.get())), dump(T{})) << "created value";
        model->deserialize(through_model, created.get());
        EXPECT_EQ(dump(*static_cast<T*>(created.get())), dump(value)) << "through the type model";
    };
}

template <class T>
Golden both(std::string name, T value, std::string hex_bytes)
{
    return {std::move(name), std::move(hex_bytes), writer_of(value), reader_of(value)};
}

template <class T>
Golden written(std::string name, T value, std::string hex_bytes)
{
    return {std::move(name), std::move(hex_bytes), writer_of(value), {}};
}

template <class T>
Golden read(std::string name, T value, std::string hex_bytes)
{
    return {std::move(name), std::move(hex_bytes), {}, reader_of(value)};
}

inline void check_golden(const std::vector<Golden>& rows)
{
    for (const Golden& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string data = bytes(row.hex_bytes);
        if (row.check_write) {
            row.check_write(data);
        }
        if (row.check_read) {
            row.check_read(data);
        }
    }
}

// One answer that ends before the value it should hold is complete, or claims more bytes
// than it has.
struct Truncated {
    const char* name;
    std::string hex_bytes;
    std::function<void(kavel::util::deserializer_stream&)> read;
};

// Reads one T, default-initialized first.
template <class T>
std::function<void(kavel::util::deserializer_stream&)> reads()
{
    return [](kavel::util::deserializer_stream& from) {
        T value{};
        deserialize(from, value);
    };
}

// Each read fails at once with the reader's error, and the reader stays failed.
template <class Reader>
void check_truncated_with(const Truncated& row)
{
    const std::string data = bytes(row.hex_bytes);
    Reader from(data);
    try {
        row.read(from);
        ADD_FAILURE() << "no error";
    } catch (const kavel::util::deserialize_error& error) {
        EXPECT_STREQ(error.what(), "I/O operation failed");
    }
    EXPECT_FALSE(from.good());
    EXPECT_THROW(reads<std::uint8_t>()(from), kavel::util::deserialize_error) << "the reader stays failed";
}

// Through a copy of the bytes and in place over them.
inline void check_truncated(const std::vector<Truncated>& rows)
{
    for (const Truncated& row : rows) {
        SCOPED_TRACE(row.name);
        check_truncated_with<kavel::util::deserializer_string>(row);
        check_truncated_with<kavel::util::deserializer_view>(row);
    }
}

}  // namespace test_support
