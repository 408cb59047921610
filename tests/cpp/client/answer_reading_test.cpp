// Optional records that an answer leaves out, and answers whose pointers share their targets.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capnp/client/src/answer_reading.hpp"
#include "memory_history.capnp.h"
#include "messages.hpp"
#include "stack_events.capnp.h"
#include "typeinfo.capnp.h"

namespace kavel::test {
namespace {

using network::AnswerBound;
using network::read_maybe;
using network::read_maybe_unless_none;
using CursorResults = network::gen::StackEvents::ChildrenFramesResults;
using AccessResults = network::gen::memhist::Query::NextResults;

std::uint64_t same(std::uint64_t value)
{
    return value;
}

std::uint64_t transition(network::gen::memhist::MemoryAccess::Reader access)
{
    return access.getTransition();
}

TEST(ReadMaybe, AMissingRecordIsEmptyAndAHeldOneFollowsItsTag)
{
    struct Case {
        const char* what;
        std::optional<std::uint16_t> tag;  // none: the answer does not hold the record
        std::optional<std::uint64_t> common;
        std::optional<std::uint64_t> unless_none;
    };
    // MaybeChildrenCursor and MaybeMemoryAccess both have some @0, none @1.
    const std::vector<Case> cases = {
        {"missing (would read as some 0)", std::nullopt, std::nullopt, std::nullopt},
        {"some", 0, 7, 7},
        {"none", 1, std::nullopt, std::nullopt},
        {"undeclared tag", 2, std::nullopt, 7},
    };
    for (const Case& c : cases) {
        const auto cursor_bytes = message_of<CursorResults>([&](CursorResults::Builder results) {
            if (c.tag) {
                auto cursor = results.initNextCursor();
                cursor.setSome(7);
                set_union_tag(cursor, *c.tag);
            }
        });
        ReadMessage cursor_message(cursor_bytes);
        const auto cursor = cursor_message.root<CursorResults>();
        EXPECT_EQ(read_maybe(cursor.hasNextCursor(), cursor.getNextCursor(), same), c.common) << c.what;

        const auto access_bytes = message_of<AccessResults>([&](AccessResults::Builder results) {
            if (c.tag) {
                auto access = results.initAccess();
                access.initSome().setTransition(7);
                set_union_tag(access, *c.tag);
            }
        });
        ReadMessage access_message(access_bytes);
        const auto access = access_message.root<AccessResults>();
        EXPECT_EQ(read_maybe_unless_none(access.hasAccess(), access.getAccess(), transition), c.unless_none)
            << c.what;
    }
}

namespace wire = network::gen::typeinfo;

// A description whose fields are named as given, built as a real server builds it, and read in
// place so that its pointers can be bent afterwards into what no builder makes.
class Description {
public:
    explicit Description(const std::vector<std::string>& names) : words_(build(names)) {}

    wire::MaybeTypeDescription::Reader read()
    {
        reader_.emplace(words_.asPtr());
        return reader_->getRoot<wire::MaybeTypeDescription>();
    }

    // Points the name of field `from` at the name of field `to`, `skip` words in, keeping its
    // byte count.
    void alias_name(unsigned int from, unsigned int to, std::int32_t skip = 0)
    {
        const auto fields = read().getFields();
        const auto target = reinterpret_cast<const capnp::word*>(fields[to].getName().begin()) + skip;
        // The name is the second pointer of a MaybeField, after its data section.
        const auto section = capnp::AnyStruct::Reader(fields[from]).getDataSection();
        auto* pointer = const_cast<capnp::word*>(reinterpret_cast<const capnp::word*>(section.end())) + 1;
        const auto offset = static_cast<std::int32_t>(target - (pointer + 1));
        const std::uint32_t low = (static_cast<std::uint32_t>(offset) << 2) | 1u;  // a list pointer
        std::memcpy(static_cast<void*>(pointer), &low, sizeof low);
    }

private:
    static kj::Array<capnp::word> build(const std::vector<std::string>& names)
    {
        capnp::MallocMessageBuilder message;
        auto fields = message.initRoot<wire::MaybeTypeDescription>().initFields(names.size());
        for (unsigned int i = 0; i < names.size(); ++i) {
            fields[i].setName(kj::arrayPtr(reinterpret_cast<const kj::byte*>(names[i].data()), names[i].size()));
        }
        return capnp::messageToFlatArray(message);
    }

    kj::Array<capnp::word> words_;
    std::optional<capnp::FlatArrayMessageReader> reader_;
};

// Visits the fields list and every name, as a converter of descriptions would.
void convert_names(wire::MaybeTypeDescription::Reader description)
{
    AnswerBound bound;
    for (const auto field : bound(description.getFields())) {
        bound(field.getName());
    }
}

std::string outcome(Description& description)
{
    try {
        convert_names(description.read());
        return "converted";
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

TEST(AnswerBound, RefusesTargetsThatShareBytesOnly)
{
    const std::string names_of_two_words = "a name of 16 by";  // 15 bytes, 2 words
    struct Case {
        const char* what;
        unsigned int from, to;
        std::int32_t skip;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"as built", 0, 0, 0, "converted"},
        {"the same name twice", 1, 0, 0, AnswerBound::refusal},
        {"a name inside another", 2, 0, 1, AnswerBound::refusal},
    };
    for (const Case& c : cases) {
        Description description({names_of_two_words, names_of_two_words, names_of_two_words});
        if (c.from != c.to) {
            description.alias_name(c.from, c.to, c.skip);
        }
        EXPECT_EQ(outcome(description), c.expected) << c.what;
    }
}

TEST(AnswerBound, EmptyObjectsAreNeverRefused)
{
    // A builder lays consecutive empty objects at one place.
    Description description({"", "", ""});
    EXPECT_EQ(outcome(description), "converted");
}

TEST(AnswerBound, AbsentTextsAreEmptyObjects)
{
    // Every absent text reads as one static "".
    capnp::MallocMessageBuilder message;
    message.initRoot<wire::MaybeTypeDescription>().initFields(2);
    const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
    capnp::FlatArrayMessageReader reader(words);
    const auto description = reader.getRoot<wire::MaybeTypeDescription>();
    AnswerBound bound;
    bound(description.getErrorMsg());
    for (const auto field : bound(description.getFields())) {
        EXPECT_EQ(bound(field.getType().getErrorMsg()).size(), 0u);
    }
}

TEST(AnswerBound, RefusesManyRecordsThatOccupyNoBytes)
{
    // Legal on the wire, never built by a server: each element reads as a record of defaults.
    for (const unsigned int count : {0u, 1u, 2u, 1000u}) {
        capnp::MallocMessageBuilder message;
        auto root = message.initRoot<wire::MaybeTypeDescription>();
        capnp::AnyStruct::Builder(kj::mv(root)).getPointerSection()[2].initAsListOfAnyStruct(0, 0, count);  // fields
        const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
        capnp::FlatArrayMessageReader reader(words);
        AnswerBound bound;
        const auto fields = [&] { bound(reader.getRoot<wire::MaybeTypeDescription>().getFields()); };
        if (count > 1) {
            EXPECT_THROW(fields(), std::runtime_error) << count;
        } else {
            EXPECT_NO_THROW(fields()) << count;
        }
    }
}

TEST(AnswerBound, RefusesARecursiveRecordReachedTwice)
{
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<wire::MaybeTypeDescription>();
    root.initFields(1)[0].initType().setSize(4);
    const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
    capnp::FlatArrayMessageReader reader(words);
    const auto type = reader.getRoot<wire::MaybeTypeDescription>().getFields()[0].getType();
    AnswerBound bound;
    EXPECT_EQ(bound(type).getSize(), 4u);
    EXPECT_THROW(bound(type), std::runtime_error);
}

}  // namespace
}  // namespace kavel::test
