// The reader and writer machinery: lenient reads the format allows, answers that end early
// or claim more than they hold, failed streams, stream operations, the type registry.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <typeindex>
#include <vector>

#include "helpers.hpp"
#include "support/golden.hpp"
#include "util/type_registry.hpp"

namespace {

using namespace values_test;
using kavel::util::deserialize;
using kavel::util::deserialize_error;
using kavel::util::deserializer_stream;
using kavel::util::deserializer_string;
using kavel::util::serialize;
using kavel::util::serialize_error;
using kavel::util::serializer_stream;
using kavel::util::serializer_string;
using test_support::check_truncated;
using test_support::reads;
using test_support::Truncated;

const std::string u64_0 = "0000000000000000";
const std::string huge_length = "FFFFFFFFFFFFFF3F";  // 2^62 - 1

// Each block reads from its own deserializer_string, so a reader's state never carries from one
// case into the next.
TEST(ByteFormat, ReadsWhatTheFormatAllowsBesidesCanonicalBytes)
{
    {
        // Traced: 07 is the optional's presence flag, the next eight bytes are the little-endian
        // u64 5, and 02 is the bool byte.
        deserializer_string from(bytes("07 0500000000000000 02"));
        std::optional<unsigned long long> value;
        bool flag = false;
        deserialize(from, value);
        deserialize(from, flag);
        EXPECT_EQ(value, 5u) << "any non-zero optional flag is present";
        EXPECT_TRUE(flag) << "any non-zero bool byte is true";
    }
    {
        // A key listed twice keeps its first value.
        deserializer_string from(bytes("0200000000000000 0100000000000000 61 01000000 0100000000000000 61 02000000"));
        // Count 2, then key "a" (length 1, byte 61) with u32 1, then "a" again with u32 2; only
        // the first pair survives.
        std::map<std::string, std::uint32_t> map;
        deserialize(from, map);
        EXPECT_EQ(map, (std::map<std::string, std::uint32_t>{{"a", 1}}));
    }
    {
        // Bytes after the last value are ignored; the last value read is complete.
        deserializer_string from(bytes("2A00000000000000 FFFF"));
        // 2A followed by seven zero bytes is the little-endian u64 42; the trailing FFFF is never
        // read.
        std::uint64_t value = 0;
        deserialize(from, value);
        EXPECT_EQ(value, 42u);
    }
    {
        // Generic readers append; record readers replace what their containers held.
        deserializer_string from(bytes("0100000000000000 03 " + u64_0 + "00" + u64_0 + u64_0));
        // Starting non-empty, with 3 appended, is what shows the append rather than a replace.
        std::vector<unsigned char> list = {1, 2};
        deserialize(from, list);
        EXPECT_EQ(list, (std::vector<unsigned char>{1, 2, 3}));
        MemoryHistoryResult page;
        // Two default results beforehand, so an empty vector afterwards proves the record reader
        // cleared it.
        page.results.resize(2);
        deserialize(from, page);
        EXPECT_TRUE(page.results.empty());
    }
    EXPECT_EQ(serializer_string().payload(), "") << "no argument, no byte";
}

// Each answer ends before the value it should hold is complete, or claims more bytes than
// it has: the read fails at once, allocates nothing for the claim, and the reader stays failed.
TEST(ByteFormat, AnswersThatEndEarlyFailAtOnce)
{
    // Worked sizes: 68 zero bytes cover every memory_access field before tsc, leaving one of tsc's
    // eight bytes; 20 zero bytes fill a chunk's logical (8+2+1) and physical (1+8) addresses
    // before its byte count; the Context row gives asid 0, one register with key 0, then a huge
    // byte count.
    const std::vector<Truncated> rows = {
        {"u64 from nothing", "", reads<std::uint64_t>()},
        {"u64 from three bytes", "010203", reads<std::uint64_t>()},
        {"bool from nothing", "", reads<bool>()},
        {"string shorter than its length", "0500000000000000 6162", reads<std::string>()},
        {"string length beyond any allocation", huge_length, reads<std::string>()},
        {"byte buffer length beyond any allocation", huge_length + "00", reads<std::vector<unsigned char>>()},
        {"u64 vector count beyond its elements", "FFFFFFFFFFFFFF0F 0100000000000000",
         reads<std::vector<unsigned long long>>()},
        {"string vector count beyond its elements", huge_length, reads<std::vector<std::string>>()},
        {"string vector count beyond its one element", huge_length + "0100000000000000 61",
         reads<std::vector<std::string>>()},
        {"record vector count beyond its one element", huge_length + std::string(2 * 22, '0'),
         reads<std::vector<VirtualAddress>>()},
        {"map count beyond its entries", "0200000000000000 0100000000000000 61 01000000",
         reads<std::map<std::string, std::uint32_t>>()},
        {"optional flag without its value", "01", reads<std::optional<unsigned long long>>()},
        {"point cut in its last field", "0100000000000000 61 0100000000000000 FFFF", reads<execution_point>()},
        {"access cut in its tsc", std::string(2 * 68, '0') + "01", reads<memory_access>()},
        {"chunk with a byte count beyond the answer", std::string(2 * 20, '0') + huge_length,
         reads<memory_page_chunk>()},
        {"context with register bytes beyond the answer",
         u64_0 + "0100000000000000 0000000000000000" + huge_length, reads<Context>()},
        {"running context with a map count beyond the answer", huge_length, reads<running_context>()},
    };
    check_truncated(rows);
}

// A stream whose buffer cannot seek: the reader cannot tell what remains.
class unseekable_buffer : public std::stringbuf {
public:
    // Opened for input only, so the buffer can be read but never written.
    explicit unseekable_buffer(const std::string& data) : std::stringbuf(data, std::ios_base::in) {}

protected:
    // pos_type(-1) is the streambuf way to report a failed seek, so tellg and seekg on the stream
    // fail and the reader cannot measure the stream.
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return pos_type(-1); }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(-1); }
};

TEST(ByteFormat, LengthsFromUnseekableStreamsAreReadAsTheBytesArrive)
{
    // Serialized as an 8-byte length 200000 followed by the 200000 bytes, read back without
    // knowing the stream's size.
    const std::string body(200000, 'x');
    serializer_string to;
    serialize(to, body);

    unseekable_buffer whole(to.payload());
    std::istream whole_stream(&whole);
    deserializer_stream from(whole_stream);
    // Because both seek overrides fail, remaining() reports unknown_size rather than a byte count.
    EXPECT_EQ(from.remaining(), deserializer_stream::unknown_size);
    std::string text;
    deserialize(from, text);
    EXPECT_EQ(text, body);

    // A length of 2^62 - 1 followed by only three bytes: the read must throw once the bytes run
    // out.
    unseekable_buffer cut(bytes(huge_length) + "abc");
    std::istream cut_stream(&cut);
    deserializer_stream short_from(cut_stream);
    EXPECT_THROW(deserialize(short_from, text), deserialize_error);
}

TEST(ByteFormat, WritesToAFailedStreamFailAndItsPayloadIsNeverHandedOut)
{
    serializer_string to;
    serialize(to, std::uint32_t{1});
    to.stream().setstate(std::ios_base::badbit);  // as a write that ran out of memory leaves it
    try {
        // The value already written does not help: once badbit is set, the whole payload is
        // refused with serialize_error.
        to.payload();
        ADD_FAILURE() << "payload of a failed stream";
    } catch (const serialize_error& error) {
        EXPECT_STREQ(error.what(), "I/O operation failed");
    }
    // Composite values, raw u64 writes and raw byte writes all throw on the failed stream, not
    // just the first write.
    EXPECT_THROW(serialize(to, std::string("x")), serialize_error);
    EXPECT_THROW(to.write_u64(1), serialize_error);
    EXPECT_THROW(to.write_u8(1), serialize_error);

    // End of file alone does not stop a write, but the stream drops what is written then:
    // such a payload is refused as well.
    serializer_string at_end;
    // Only eofbit is set here, with no prior write.
    at_end.stream().setstate(std::ios_base::eofbit);
    // The write itself reports nothing, yet the later payload() call refuses the result.
    EXPECT_NO_THROW(at_end.write_u8(7));
    EXPECT_THROW(at_end.payload(), serialize_error);
}

TEST(ByteFormat, SizeAndAppendTo)
{
    serializer_string first;
    // Eight bytes, written little-endian as 08 07 ... 01, then the single byte 09, so the payload
    // holds 9 bytes.
    first.write_u64(0x0102030405060708);
    first.write_u8(9);
    // Moves the put position back to offset 2 to check that size() measures the whole payload, not
    // the distance to the cursor.
    first.stream().seekp(2);
    EXPECT_EQ(first.size(), 9);
    EXPECT_EQ(first.stream().tellp(), 2) << "size() leaves the put position where it was";
    // Puts the put position back at the end before the payload is appended elsewhere.
    first.stream().seekp(0, std::ios_base::end);

    serializer_string second;
    second.write_u8(0xAA);
    first.append_to(second);
    // Traced: AA from second, then first's nine bytes in the order they were written.
    EXPECT_EQ(hex(second.payload()), "aa080706050403020109");
    first.append_to(second);
    EXPECT_EQ(hex(second.payload()), "aa080706050403020109") << "the source was drained";
}

// A polymorphic record, which none of the library's records is: values of a registered
// subtype are written by the subtype's model, values of an unregistered one are refused.
struct shape {
    // The virtual destructor makes shape polymorphic, so typeid on a shape reference yields the
    // dynamic type, here circle.
    virtual ~shape() = default;
    // 1 is the first byte of the 0102 payload expected below.
    std::uint8_t id = 1;
};
struct circle : shape {
    // 2 is the second byte of 0102, so that payload proves the circle model wrote the value.
    std::uint8_t radius = 2;
};

}  // namespace

namespace kavel::util {
template <class S>
void serialize(S& to, const shape& value)
{
    // When enter_record returns true this function writes nothing itself; a circle passed as a
    // shape comes out as 0102, the circle model's bytes, so that branch is where a registered
    // subtype takes over.
    if (to.enter_record(value)) {
        return;
    }
    serialize(to, value.id);
}
template <class S>
void serialize(S& to, const circle& value)
{
    // Writes id then radius, giving 01 02 for a default circle.
    if (to.enter_record(value)) {
        return;
    }
    serialize(to, value.id);
    serialize(to, value.radius);
}
}  // namespace kavel::util

namespace {

TEST(TypeRegistry, OneModelPerTypeAndDispatchToSubtypes)
{
    serializer_string to;
    serialize(to, execution_point(1, 2));
    serialize(to, execution_point(3, 4));
    // Registering the const-qualified type afterwards adds no second model.
    to.register_types<const execution_point>();
    EXPECT_EQ(to.registry().size(), 1u) << "T and const T share one model";
    // A second distinct record type is what raises the count to 2.
    serialize(to, VirtualAddress(5));
    EXPECT_EQ(to.registry().size(), 2u);

    // Three all-zero VirtualAddresses of 11 bytes each (8 offset, 2 index, 1 register) follow the
    // count of 3.
    deserializer_string from(bytes("0300000000000000" + std::string(3 * 22, '0')));
    std::vector<VirtualAddress> addresses;
    deserialize(from, addresses);
    EXPECT_EQ(addresses.size(), 3u);
    // Three elements read, yet the reader registered the VirtualAddress model only once.
    EXPECT_EQ(from.registry().size(), 1u);

    circle round;
    const shape& as_shape = round;
    serializer_string refused;
    try {
        // Static type shape, dynamic type circle, which no register_types call has added to this
        // writer.
        serialize(refused, as_shape);
        ADD_FAILURE() << "unregistered subtype written";
    } catch (const serialize_error& error) {
        const std::string name = kavel::util::type_name<circle>();
        EXPECT_EQ(std::string(error.what()),
                  "Type " + name +
                      " is a sub class that has not been registered for serialization! Call "
                      "'to.template register_types<" +
                      name + ">()' (where to is the serializer instance) prior serializing for proper registration.");
    }
    EXPECT_EQ(refused.payload(), "") << "nothing of the value is written";

    serializer_string accepted;
    // Registering before writing lets the same shape reference serialize through the circle model.
    accepted.register_types<circle>();
    serialize(accepted, as_shape);
    EXPECT_EQ(hex(accepted.payload()), "0102");
}

TEST(TypeRegistry, ReadableNames)
{
    struct Case {
        std::string got;
        std::string want;
    };
    // typeid names are implementation-defined; the test builds a demangled-form expectation around
    // whatever this compiler produces.
    const std::string point_name = typeid(execution_point).name();
    // The demangle cases show that a trailing @plt is kept after the name before it is demangled,
    // while input that is not a mangled name, including an empty string or a bare suffix, comes
    // back unchanged.
    const std::vector<Case> cases = {
        {kavel::util::type_name<Range<unsigned long long>>(), "kavel::extracted::Range<unsigned long long>"},
        {kavel::util::type_name<const execution_point>(), "kavel::extracted::execution_point"},
        {kavel::util::demangle(point_name + "@plt"), "kavel::extracted::execution_point@plt"},
        {kavel::util::demangle("not a mangled name"), "not a mangled name"},
        {kavel::util::demangle("@plt"), "@plt"},
        {kavel::util::demangle(""), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
}

}  // namespace
