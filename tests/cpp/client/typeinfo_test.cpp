// The type registry of a binary against the stand-in server, and the converters of type
// descriptions on hand-built answers: defaults, bytes, nesting, equality, shared targets; the
// records themselves on trees deeper than the stack and on assignments from inside the target.
#include <gtest/gtest.h>

#include <kj/exception.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "typeinfo.capnp.h"

#include "capnp/client/src/ossi.hpp"
#include "capnp/client/src/typeinfo.hpp"
#include "messages.hpp"
#include "support.hpp"

namespace kavel::test {
namespace {

using network::CapnpClient;
namespace typeinfo = network::typeinfo;
namespace wire = network::gen::typeinfo;
using Kind = typeinfo::TypeDescriptionKind;

// kind size name [field@offset:position/length=item type, ...]
std::string dump(const typeinfo::MaybeTypeDescription& type)
{
    // Output reads "kind size 'name'", then an optional mangled name and error, then the fields,
    // each recursing into its own type.
    std::ostringstream out;
    out << static_cast<int>(type.kind) << ' ' << type.size << " '" << type.name << "'";
    if (!type.mangled_name.empty()) {
        out << " (" << type.mangled_name << ')';
    }
    if (!type.error_msg.empty()) {
        out << " error '" << type.error_msg << "'";
    }
    if (!type.fields.empty()) {
        out << " [";
        const char* separator = "";
        for (const typeinfo::MaybeField& field : type.fields) {
            // Widened to int so the bitfield values print as numbers; the brace form compiles only
            // if their type fits in int without narrowing.
            out << separator << field.name << '@' << field.offset << ':' << int{field.bitfield_position} << '/'
                << int{field.bitfield_length} << '=' << field.item_value << ' ' << dump(field.type);
            separator = ", ";
        }
        out << ']';
    }
    return out.str();
}

class TypeRegistryTest : public ::testing::Test {
protected:
    // Members are built in declaration order before this body runs, so the server exists when the
    // client connects.
    TypeRegistryTest() { connect(client, server); }

    typeinfo::BinaryTypeRegistry registry(const std::string& path) const
    {
        // Each call asks the OSSI object for the binary at path and returns its registry.
        return client.ossi()->binary(path).type_registry();
    }

    // Declared before the client, so it is destroyed after it and the client closes against a live
    // server.
    TestServer server;
    CapnpClient client;
};

TEST_F(TypeRegistryTest, ParsingAnswersItsOutcome)
{
    struct Case {
        const char* path;
        std::uint64_t timeout;
        typeinfo::OpenTypeResultKind kind;
        std::string message;
    };
    // A zero timeout yields TIMEOUT with a message naming the path and "0 ms"; the library path
    // has no debug file on the test server.
    const std::vector<Case> cases = {
        {"/boot/vmlinuz", 1000, typeinfo::OpenTypeResultKind::OK, ""},
        {"/boot/vmlinuz", 0, typeinfo::OpenTypeResultKind::TIMEOUT,
         "Parsing the debug file of /boot/vmlinuz timed out after 0 ms"},
        {"/lib/libc.so.6", 1000, typeinfo::OpenTypeResultKind::COULD_NOT_OPEN_FILE,
         "No debug file for /lib/libc.so.6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.timeout));
        const auto result = typeinfo::open_type_result_from_capnp(registry(c.path).parse_types(c.timeout).getResult());
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.error_msg, c.message);
        // The recorded call shows which registry object the server saw and, decoded, that the
        // timeout was sent unchanged.
        const auto call = last_call(server, "BinaryTypeRegistry", "parseTypes");
        EXPECT_EQ(call.object, std::string("registry ") + c.path);
        ReadMessage sent(call.params);
        EXPECT_EQ(sent.root<wire::BinaryTypeRegistry::ParseTypesParams>().getTimeout(), c.timeout);
    }
}

TEST_F(TypeRegistryTest, DescriptionsHoldTheirFieldsTypesWhole)
{
    const auto kernel = registry("/boot/vmlinuz");
    // Three levels: task, its cr3 field's bitfields, their u64; and a pointer to a declaration.
    const std::string u64 = "6 8 'u64'";
    // The cr3 bitfields both sit at offset 0 of their 8-byte type: pcid at bit 0 for 12 bits, base
    // at bit 12 for 40 bits.
    const std::string task = "21 64 'task' (4task) [saved_rsp@0:0/0=0 " + u64 +
                             ", next@8:0/0=0 25 8 'task *' [@0:0/0=0 28 64 'struct task'], kernel_stack_top@16:0/0=0 " +
                             u64 + ", cr3@24:0/0=0 21 8 'cr3_bits' (8cr3_bits) [pcid@0:0/12=0 " + u64 +
                             ", base@0:12/40=0 " + u64 + "], pid@32:0/0=0 " + u64 + "]";
    EXPECT_EQ(dump(typeinfo::maybe_type_description_from_capnp(kernel.resolve("task").getResult())), task);
    // Enum items carry their values; an item without a type has the default description.
    EXPECT_EQ(dump(typeinfo::maybe_type_description_from_capnp(kernel.resolve("task_state").getResult())),
              "23 4 'task_state' (10task_state) [running@0:0/0=0 0 0 '', waiting@0:0/0=1 0 0 '']");
    // An unknown name comes back as a description carrying error_msg, not as an exception.
    EXPECT_EQ(dump(typeinfo::maybe_type_description_from_capnp(kernel.resolve("inode").getResult())),
              "1 0 '' error 'Unknown type inode'");

    // Names are collected in answer order, so the comparison pins both which descriptions match
    // and their order; a name matching nothing gives an empty list.
    std::vector<std::string> found;
    for (const auto& type : typeinfo::maybe_type_descriptions_from_capnp(kernel.find_named("task").getResults())) {
        found.push_back(type.name);
    }
    EXPECT_EQ(found, (std::vector<std::string>{"struct task", "task *", "task", "task_state"}));
    EXPECT_TRUE(typeinfo::maybe_type_descriptions_from_capnp(kernel.find_named("inode").getResults()).empty());

    // A name holding a NUL is sent whole.
    const std::string odd("task\0x", 6);
    kernel.resolve(odd);
    ReadMessage sent(last_call(server, "BinaryTypeRegistry", "resolve").params);
    const auto name = sent.root<wire::BinaryTypeRegistry::ResolveParams>().getName();
    // Rebuilt with the received size, so all six bytes are compared.
    EXPECT_EQ(std::string(name.begin(), name.size()), odd);
}

// --- converters on hand-built answers ---------------------------------------------------------

void set_name(wire::MaybeField::Builder field, const std::string& name)
{
    // The name is Data, not Text, so it is set from raw bytes with an explicit size and embedded
    // NULs survive.
    field.setName(capnp::Data::Reader(reinterpret_cast<const kj::byte*>(name.data()), name.size()));
}

TEST(TypeConverters, AbsentPartsReadAsDefaultsAndBytesStayWhole)
{
    // A kind set by a raw cast comes through conversion as the same integer.
    const auto result = message_of<wire::OpenTypeResult>([](auto r) { r.setKind(static_cast<wire::OpenTypeResultKind>(7)); });
    ReadMessage result_message(result);
    EXPECT_EQ(static_cast<int>(typeinfo::open_type_result_from_capnp(result_message.root<wire::OpenTypeResult>()).kind), 7);

    // Field 0 has a name holding a NUL and no type; field 1 has a type with only its kind set,
    // from a raw 40.
    const auto description = message_of<wire::MaybeTypeDescription>([](auto d) {
        d.setTypeKind(Kind::STRUCT_KIND);
        auto fields = d.initFields(2);
        set_name(fields[0], std::string("a\0b", 3));  // no type
        fields[1].initType().setTypeKind(static_cast<Kind>(40));
    });
    ReadMessage message(description);
    const auto converted = typeinfo::maybe_type_description_from_capnp(message.root<wire::MaybeTypeDescription>());
    EXPECT_EQ(converted.name, "");
    ASSERT_EQ(converted.fields.size(), 2u);
    EXPECT_EQ(converted.fields[0].name, std::string("a\0b", 3));
    // A field with no type converts to a default-constructed description.
    EXPECT_EQ(converted.fields[0].type, typeinfo::MaybeTypeDescription{});
    EXPECT_EQ(static_cast<int>(converted.fields[1].type.kind), 40);
}

TEST(TypeConverters, EqualityReachesTheDeepestField)
{
    // Three levels: a holds outer_field, whose type middle holds leaf, whose own type is a fourth,
    // empty level.
    typeinfo::MaybeField leaf;
    leaf.bitfield_length = 4;
    typeinfo::MaybeTypeDescription middle;
    middle.fields = {leaf};
    typeinfo::MaybeField outer_field;
    outer_field.type = middle;
    typeinfo::MaybeTypeDescription a;
    a.fields = {outer_field};

    typeinfo::MaybeTypeDescription b = a;
    EXPECT_EQ(a, b);
    // A change two levels down, first to a number and then to a name one level deeper still, must
    // make the copies differ.
    b.fields[0].type.fields[0].bitfield_length = 5;
    EXPECT_NE(a, b);
    // Restores b to an exact copy before the next change.
    b = a;
    b.fields[0].type.fields[0].type.name = "x";
    EXPECT_NE(a, b);
}

// The description at the end of the first fields' chain.
typeinfo::MaybeTypeDescription& bottom_of(typeinfo::MaybeTypeDescription& type)
{
    // Follows fields[0] until a level has no fields and returns a reference into the tree, so
    // callers can change the bottom in place.
    typeinfo::MaybeTypeDescription* here = &type;
    while (!here->fields.empty()) {
        here = &here->fields[0].type;
    }
    return *here;
}

TEST(TypeRecords, ADeepTreeIsCopiedComparedAndDestroyedWithoutRecursion)
{
    // Deeper than the native stack holds at one frame per level, in both build types.
    constexpr std::size_t depth = 200'000;
    typeinfo::MaybeTypeDescription a;
    typeinfo::MaybeTypeDescription* here = &a;
    for (std::size_t level = 0; level < depth; ++level) {
        // Each level's vector receives exactly one element, so the pointer to that element's type
        // is not invalidated by later growth.
        here = &here->fields.emplace_back().type;
    }
    here->name = "bottom";

    // Copy, comparison, modification through bottom_of, assignment and the destruction of a and b
    // at scope end all walk all 200,000 levels.
    typeinfo::MaybeTypeDescription b = a;
    EXPECT_TRUE(a == b);
    bottom_of(b).name = "changed";
    EXPECT_TRUE(a != b);
    b = a;
    EXPECT_TRUE(a == b);
    EXPECT_EQ(bottom_of(b).name, "bottom");
}

TEST(TypeRecords, AssigningAValueFromInsideTheTargetCopiesItFirst)
{
    // Strings long enough to live on the heap, at every level: a read of a freed one shows.
    typeinfo::MaybeField tree;
    const std::string tail(40, '.');
    typeinfo::MaybeTypeDescription* level = &tree.type;
    // Each level gets two fields; only field 0 leads further down, and field 1's type holds just a
    // mangled name.
    for (int depth = 0; depth < 3; ++depth) {
        level->name = "type " + std::to_string(depth) + tail;
        level->error_msg = "error " + std::to_string(depth) + tail;
        for (int i = 0; i < 2; ++i) {
            auto& field = level->fields.emplace_back();
            field.name = "field " + std::to_string(depth) + "." + std::to_string(i) + tail;
            field.item_value = depth * 2 + i;
            field.type.mangled_name = "mangled " + field.name;
        }
        level = &level->fields[0].type;
    }

    using Field = typeinfo::MaybeField;
    // Each assignment takes its value from inside the field it overwrites.
    const struct {
        const char* assignment;
        void (*assign)(Field& target, const Field& source);
    } cases[] = {
        {"f.type = f.type.fields[0].type", [](Field& f, const Field& source) { f.type = source.type.fields[0].type; }},
        {"f.type = f.type.fields[1].type", [](Field& f, const Field& source) { f.type = source.type.fields[1].type; }},
        {"f = f.type.fields[0]", [](Field& f, const Field& source) { f = source.type.fields[0]; }},
        {"f = f", [](Field& f, const Field& source) { f = source; }},
    };
    for (const auto& c : cases) {
        // The expected result uses an independent temporary copy as the source, so source and
        // target cannot overlap.
        Field expected = tree;
        c.assign(expected, Field(tree));
        Field f = tree;
        // Here the source is the target itself; the outcome must match the independent one field
        // for field.
        c.assign(f, f);
        EXPECT_EQ(f.name, expected.name) << c.assignment;
        // The dumps give a readable difference on failure, and == then checks the whole record.
        EXPECT_EQ(dump(f.type), dump(expected.type)) << c.assignment;
        EXPECT_TRUE(f == expected) << c.assignment;
    }
}

// A description of `depth` levels whose every level has two fields of the next level's type.
void nest(wire::MaybeTypeDescription::Builder description, unsigned int depth)
{
    // Field 0 recurses with depth - 1 and field 1 stops at depth 0, so the tree grows linearly:
    // depth 2 gives the root, two fields at depth 1 and 0, and two more under the first, five
    // descriptions in all.
    description.setTypeKind(Kind::STRUCT_KIND);
    if (depth == 0) {
        return;
    }
    auto fields = description.initFields(2);
    for (unsigned int i = 0; i < 2; ++i) {
        nest(fields[i].initType(), i == 0 ? depth - 1 : 0);
    }
}

TEST(TypeConverters, ADescriptionReachedTwiceIsRefused)
{
    // As built, 20 levels of two fields: converting costs what the message holds.
    constexpr unsigned int depth = 20;
    BentMessage<wire::MaybeTypeDescription> message([](auto root) { nest(root, depth); });
    // Unaliased, each description is reached once, so conversion succeeds.
    EXPECT_NO_THROW(typeinfo::maybe_type_description_from_capnp(message.root()));
    // Bent so that both fields of every level share the next level: 2^20 copies of a 4 KB
    // message if converted, refused instead.
    auto level = message.root();
    // Each pass points field 1 at field 0's target and steps into field 0, doubling the paths to
    // the levels below.
    for (unsigned int i = 0; i < depth; ++i) {
        const auto fields = level.getFields();
        message.alias(fields[1], 0, fields[0], 0);
        level = fields[0].getType();
    }
    // The conversion raises a runtime_error whose text is the AnswerBound refusal.
    EXPECT_EQ(failure_of([&] { typeinfo::maybe_type_description_from_capnp(message.root()); }),
              std::string("runtime_error: ") + network::AnswerBound::refusal);
}

TEST(TypeConverters, NestingBeyondTheReaderLimitFails)
{
    // Each level costs two steps of nesting (the list of fields, then the field's type).
    const auto deep = message_of<wire::MaybeTypeDescription>([](auto root) { nest(root, 40); });
    ReadMessage message(deep);
    // The error comes from Cap'n Proto's reader as a kj exception and is matched by a fragment of
    // its text.
    const auto failure = kj_failure([&] { typeinfo::maybe_type_description_from_capnp(message.root<wire::MaybeTypeDescription>()); });
    ASSERT_TRUE(failure);
    EXPECT_NE(std::string(failure->getDescription().cStr()).find("too deeply-nested"), std::string::npos)
        << failure->getDescription().cStr();
}

}  // namespace
}  // namespace kavel::test
