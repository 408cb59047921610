// Conformance of the generated protocol code: every node's id, display name and shape (field
// ordinals, types, storage, defaults, union tags; method ordinals and parameter lists), read
// back through Cap'n Proto's schema reflection. These are the wire: a change here breaks
// every peer.
#include <gtest/gtest.h>

#include <capnp/message.h>
#include <capnp/schema.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "bookmark.capnp.h"
#include "classic_ns.capnp.h"
#include "debugger.capnp.h"
#include "filter.capnp.h"
#include "kavel.capnp.h"
#include "memory_history.capnp.h"
#include "memory_watcher.capnp.h"
#include "ossi.capnp.h"
#include "prototypes.capnp.h"
#include "search_in_memory.capnp.h"
#include "session.capnp.h"
#include "stack_events.capnp.h"
#include "stack_events/calltree.capnp.h"
#include "stack_events/events_iterator.capnp.h"
#include "stack_events/types.capnp.h"
#include "trace.capnp.h"
#include "trace/registers.capnp.h"
#include "trace/types.capnp.h"
#include "typeinfo.capnp.h"

#include "schema_table.hpp"

namespace {

namespace g = kavel::network::gen;
using capnp::schema::Type;

// Id of the regName annotation node. render prints an enumerant annotation with this id as
// "(text)", and the completeness test leaves this id out because annotation nodes are not rows of
// the table.
constexpr std::uint64_t reg_name_id = 0xc576ea56294b1154;

// The names client code spells out: enumerations are aliases of capnp::schemas types.
static_assert(std::is_same_v<g::typeinfo::OpenTypeResultKind,
                             capnp::schemas::OpenTypeResultKind_e066375c66aaeaf6>);
// The wire Register enumeration must be 16 bits wide, which matches the 16-bit width that
// data_bits gives every enum field.
static_assert(std::is_same_v<std::underlying_type_t<g::trace::Register>, std::uint16_t>);
// Compile-time checks that the nested parameter and result names client code spells out exist as
// class types; no value is built.
static_assert(std::is_class_v<g::KavelServer::PingParams> &&
              std::is_class_v<g::KavelServer::PingResults> &&
              std::is_class_v<g::KavelServer::TraceResults>);

// Ids are compared as these strings so that a failing expectation prints both sides the way the
// table writes them. For example, 255 gives "0xff".
std::string hex(std::uint64_t v)
{
    std::ostringstream os;
    os << "0x" << std::hex << v;
    return os.str();
}

// Text before the first ':'. "trace/registers.capnp:regName" gives "trace/registers.capnp". A name
// with no colon comes back whole, because find returns npos and substr then takes everything.
std::string file_of(const std::string& display_name)
{
    return display_name.substr(0, display_name.find(':'));
}

// Display name, without the file part when the node lives in `file`.
std::string local_name(capnp::Schema s, const std::string& file)
{
    // The +1 skips the colon. "kavel.capnp:Foo.Bar" seen from "kavel.capnp" gives "Foo.Bar", and a
    // type from any other file keeps its full display name.
    std::string name = s.getProto().getDisplayName();
    return file_of(name) == file ? name.substr(file.size() + 1) : name;
}

// Lists recurse on their element type, so a list of lists of bytes prints as "List(List(UInt8))".
// Enums, structs and interfaces print by display name, shortened when they are local to `file`.
std::string type_name(capnp::Type t, const std::string& file)
{
    switch (t.which()) {
    case Type::VOID: return "Void";
    case Type::BOOL: return "Bool";
    case Type::INT8: return "Int8";
    case Type::INT16: return "Int16";
    case Type::INT32: return "Int32";
    case Type::INT64: return "Int64";
    case Type::UINT8: return "UInt8";
    case Type::UINT16: return "UInt16";
    case Type::UINT32: return "UInt32";
    case Type::UINT64: return "UInt64";
    case Type::FLOAT32: return "Float32";
    case Type::FLOAT64: return "Float64";
    case Type::TEXT: return "Text";
    case Type::DATA: return "Data";
    case Type::LIST: return "List(" + type_name(t.asList().getElementType(), file) + ")";
    case Type::ENUM: return local_name(t.asEnum(), file);
    case Type::STRUCT: return local_name(t.asStruct(), file);
    case Type::INTERFACE: return local_name(t.asInterface(), file);
    case Type::ANY_POINTER: return "AnyPointer";
    }
    // Reached only for a which() value that the switch does not list.
    return "?";
}

// Width in bits of a data-section field; 0 for pointers and Void.
unsigned data_bits(capnp::Type t)
{
    // The width is the unit in which Cap'n Proto counts a data field's slot offset, so storage
    // multiplies by it to get a bit position.
    switch (t.which()) {
    case Type::BOOL: return 1;
    case Type::INT8: case Type::UINT8: return 8;
    // Enums are stored as 16-bit values on the wire.
    case Type::INT16: case Type::UINT16: case Type::ENUM: return 16;
    case Type::INT32: case Type::UINT32: case Type::FLOAT32: return 32;
    case Type::INT64: case Type::UINT64: case Type::FLOAT64: return 64;
    default: return 0;
    }
}

// Types that occupy a slot in the pointer section. Void occupies no slot, and every other kind is
// a data field.
bool is_pointer(capnp::Type t)
{
    return t.which() == Type::TEXT || t.which() == Type::DATA || t.which() == Type::LIST ||
           t.which() == Type::STRUCT || t.which() == Type::INTERFACE ||
           t.which() == Type::ANY_POINTER;
}

// "d<first data bit>" or "p<pointer index>", then the union tag and an explicit default.
std::string storage(const capnp::StructSchema::Field& f)
{
    auto proto = f.getProto();
    auto slot = proto.getSlot();
    capnp::Type t = f.getType();
    std::string out;
    // For a pointer the slot offset already is the pointer index, so a Text in slot 2 prints "
    // p2".
    if (is_pointer(t)) {
        out += " p" + std::to_string(slot.getOffset());
    } else if (t.which() != Type::VOID) {
        // The offset counts units of the field's own width. A UInt32 at offset 3 prints " d96",
        // and a Bool at offset 5 prints " d5". The product is taken in 64 bits. Void fields print
        // no storage.
        out += " d" + std::to_string(std::uint64_t(slot.getOffset()) * data_bits(t));
    }
    // Only members of a union carry a discriminant. Every other field holds NO_DISCRIMINANT and
    // prints no tag.
    if (proto.getDiscriminantValue() != capnp::schema::Field::NO_DISCRIMINANT) {
        out += " tag=" + std::to_string(proto.getDiscriminantValue());
    }
    // Only defaults written in the schema are shown. An implicit zero default adds nothing to the
    // line.
    if (slot.getHadExplicitDefault()) {
        auto v = slot.getDefaultValue();
        // Only UInt64 defaults print their number. A default of any other kind prints "=?", and
        // the table has to spell it that way.
        out += " =" + (v.which() == capnp::schema::Value::UINT64 ? std::to_string(v.getUint64())
                                                                  : std::string("?"));
    }
    return out;
}

// The discriminant offset is stored in 16-bit units, so doubling it gives the byte named in
// "union@<byte>". Offset 3 prints " union@6". A struct without a union gets "".
std::string union_note(capnp::StructSchema s)
{
    auto st = s.getProto().getStruct();
    return st.getDiscriminantCount() == 0
               ? ""
               : " union@" + std::to_string(st.getDiscriminantOffset() * 2);
}

// Groups recurse with "<group>." added to the prefix, so a field x inside group g inside group h
// prints as "h.g.x". The group's own line carries its node id in hex and its union note.
void field_lines(capnp::StructSchema s, const std::string& file, const std::string& prefix,
                 std::vector<std::string>& out)
{
    for (auto f : s.getFields()) {
        auto proto = f.getProto();
        std::string name = prefix + std::string(proto.getName());
        if (proto.isGroup()) {
            auto group = f.getType().asStruct();
            out.push_back(name + " group " + hex(group.getProto().getId()) + union_note(group));
            field_lines(group, file, name + ".", out);
        } else {
            // Groups are handled in the branch above because they have no explicit ordinal. Every
            // slot field prints its ordinal, type and storage.
            out.push_back(name + " @" + std::to_string(proto.getOrdinal().getExplicit()) + " " +
                          type_name(f.getType(), file) + storage(f));
        }
    }
}

// A parameter or result list: "(name Type storage, ...)"; a named record would show by name.
std::string param_list(capnp::StructSchema s, const std::string& file)
{
    // A method's implicit parameter or result struct has scope id 0. A struct with a scope is a
    // named record used as the list, and it prints as "<Name>" instead of its fields.
    if (s.getProto().getScopeId() != 0) {
        return "<" + local_name(s, file) + ">";
    }
    std::string out = "(";
    for (auto f : s.getFields()) {
        // Anything beyond the opening "(" means a field has already been written, so later fields
        // are separated by ", ". Two fields might print as "(a UInt32 d0, b Text p0)".
        if (out.size() > 1) {
            out += ", ";
        }
        out += std::string(f.getProto().getName()) + " " + type_name(f.getType(), file) +
               storage(f);
    }
    return out + ")";
}

std::vector<std::string> render(capnp::Schema s)
{
    // The file is taken from the node itself, so only types of the node's own file lose their file
    // part.
    std::string file = file_of(s.getProto().getDisplayName());
    std::vector<std::string> out;
    switch (s.getProto().which()) {
    case capnp::schema::Node::STRUCT: {
        auto st = s.getProto().getStruct();
        out.push_back("struct " + std::to_string(st.getDataWordCount()) + "/" +
                      std::to_string(st.getPointerCount()) + union_note(s.asStruct()));
        field_lines(s.asStruct(), file, "", out);
        break;
    }
    case capnp::schema::Node::INTERFACE: {
        std::string head = "interface";
        // Each superclass appends its own " extends <base>" to the single head line.
        for (auto base : s.asInterface().getSuperclasses()) {
            head += " extends " + local_name(base, file);
        }
        out.push_back(head);
        for (auto m : s.asInterface().getMethods()) {
            out.push_back("@" + std::to_string(m.getOrdinal()) + " " +
                          std::string(m.getProto().getName()) +
                          param_list(m.getParamType(), file) + " -> " +
                          param_list(m.getResultType(), file));
        }
        break;
    }
    case capnp::schema::Node::ENUM: {
        std::string line = "enum";
        for (auto e : s.asEnum().getEnumerants()) {
            line += " " + std::string(e.getProto().getName());
            // regName shows as "(text)" right after its enumerant, for example "rax(...)". Any
            // other annotation shows its id as "$0x..." so that an unexpected annotation makes the
            // shapes differ.
            for (auto a : e.getProto().getAnnotations()) {
                line += a.getId() == reg_name_id ? "(" + std::string(a.getValue().getText()) + ")"
                                                 : "$" + hex(a.getId());
            }
        }
        out.push_back(line);
        break;
    }
    default:
        // The table holds only structs, interfaces and enums. Any other node kind renders this
        // text, which can never match a shape.
        out.push_back("unexpected node kind");
    }
    return out;
}

// Trimmed non-empty lines; an enumeration's list may wrap over several lines.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // Lines that hold only spaces are skipped, and only spaces are trimmed; tabs are kept.
    for (std::string line; std::getline(in, line);) {
        auto first = line.find_first_not_of(' ');
        if (first == std::string::npos) {
            continue;
        }
        line = line.substr(first, line.find_last_not_of(' ') - first + 1);
        // Once the first kept line starts with "enum", every later line is appended to the last
        // one with a space. "enum a(x)\n  b(y)" therefore becomes "enum a(x) b(y)", which is the
        // single line render makes.
        if (!out.empty() && out.front().rfind("enum", 0) == 0) {
            out.back() += " " + line;
        } else {
            out.push_back(line);
        }
    }
    return out;
}

// Both sides are joined with newlines so that a mismatch shows as a line-by-line diff in the
// failure message.
std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& l : lines) {
        out += l + "\n";
    }
    return out;
}

// Id of each protocol file. Scope chains must end at one of these. A type from a file missing
// here, such as one of Cap'n Proto's own, is not required to be tabled.
const std::map<std::string, std::uint64_t> file_ids = {
    {"kavel.capnp", 0xf9ddf1c3b93de939},
    {"classic_ns.capnp", 0x8affbb1642fed0e1},
    {"trace.capnp", 0x8cc2c32ef5e6493f},
    {"trace/types.capnp", 0xcf90c3c9a946df8d},
    {"trace/registers.capnp", 0xd11cd6de766a0dea},
    {"ossi.capnp", 0x89cd858f48197c2f},
    {"typeinfo.capnp", 0xa313edc150e35931},
    {"prototypes.capnp", 0xb7b11d84408ec3b0},
    {"session.capnp", 0x80ea555f611a3d48},
    {"bookmark.capnp", 0xba0169509437069f},
    {"debugger.capnp", 0x8b1210c8221c0044},
    {"stack_events.capnp", 0x9f8f61abcceeae5e},
    {"stack_events/calltree.capnp", 0xf8cb83fc3ee423a1},
    {"stack_events/events_iterator.capnp", 0xd82a3b9555e58542},
    {"stack_events/types.capnp", 0xc24c3862b6cda870},
    {"filter.capnp", 0xd9070dfc839d15b7},
    {"memory_history.capnp", 0xb119738e684cf381},
    {"search_in_memory.capnp", 0xc3a774c4f6b6f0e2},
    {"memory_watcher.capnp", 0xc4c5fe377180ece8},
};

// For each row: its id, its display name and its rendered shape against the table's shape text.
TEST(Schema, NodesMatchTheirTables)
{
    for (const auto& row : kavel::test::schema_rows()) {
        SCOPED_TRACE(row.name);
        auto proto = row.schema.getProto();
        EXPECT_EQ(hex(proto.getId()), hex(row.id));
        EXPECT_EQ(std::string(proto.getDisplayName()), row.name);
        EXPECT_EQ(joined(render(row.schema)), joined(lines_of(row.shape)));
    }
}

// Every node is in the table once, every node that a tabled node nests or refers to is
// tabled too, and each node's scope chain ends at its file's id.
TEST(Schema, TableIsCompleteAndScopesEndAtFileIds)
{
    std::map<std::uint64_t, capnp::Schema> by_id;
    for (const auto& row : kavel::test::schema_rows()) {
        // emplace reports false when the id is already present, which is how a row that appears
        // twice is caught.
        EXPECT_TRUE(by_id.emplace(row.id, row.schema).second) << row.name << " tabled twice";
    }

    std::set<std::uint64_t> referenced;
    // List layers are peeled down to the element type. Only struct, enum and interface types of
    // the tabled files are required, and group nodes are skipped.
    auto note_type = [&](capnp::Type t) {
        while (t.isList()) {
            t = t.asList().getElementType();
        }
        if (t.isStruct() || t.isEnum() || t.isInterface()) {
            capnp::Schema s = t.isStruct() ? capnp::Schema(t.asStruct())
                              : t.isEnum() ? capnp::Schema(t.asEnum())
                                           : capnp::Schema(t.asInterface());
            bool group = s.getProto().isStruct() && s.getProto().getStruct().getIsGroup();
            if (file_ids.count(file_of(s.getProto().getDisplayName())) != 0 && !group) {
                referenced.insert(s.getProto().getId());
            }
        }
    };
    std::function<void(capnp::StructSchema)> note_fields = [&](capnp::StructSchema s) {
        for (auto f : s.getFields()) {
            if (f.getProto().isGroup()) {
                note_fields(f.getType().asStruct());
            } else {
                note_type(f.getType());
            }
        }
    };
    // Nested nodes are required whatever their file, and so are superclasses. Parameter and result
    // types are followed only through their fields.
    for (const auto& [id, schema] : by_id) {
        for (auto nested : schema.getProto().getNestedNodes()) {
            referenced.insert(nested.getId());
        }
        if (schema.getProto().isStruct()) {
            note_fields(schema.asStruct());
        } else if (schema.getProto().isInterface()) {
            for (auto base : schema.asInterface().getSuperclasses()) {
                referenced.insert(base.getProto().getId());
            }
            for (auto m : schema.asInterface().getMethods()) {
                note_fields(m.getParamType());
                note_fields(m.getResultType());
            }
        }

        std::string name = schema.getProto().getDisplayName();
        auto file = file_ids.find(file_of(name));
        ASSERT_NE(file, file_ids.end()) << name;
        // The chain climbs while the scope is itself a tabled node and stops at the first id that
        // is not. For a struct inside an interface, the chain goes struct → interface → file id,
        // which must be the file's entry in file_ids.
        std::uint64_t scope = schema.getProto().getScopeId();
        while (by_id.count(scope) != 0) {
            scope = by_id.at(scope).getProto().getScopeId();
        }
        EXPECT_EQ(hex(scope), hex(file->second)) << name;
    }
    // The annotation is not a row of the table; RegNameAnnotation checks it instead.
    for (std::uint64_t id : referenced) {
        if (id != reg_name_id) {
            EXPECT_EQ(by_id.count(id), 1u) << hex(id) << " is not tabled";
        }
    }

    std::map<capnp::schema::Node::Which, int> kinds;
    for (const auto& [id, schema] : by_id) {
        ++kinds[schema.getProto().which()];
    }
    // These counts pin the size of the protocol. The total check below also means no node of any
    // other kind is in the table.
    EXPECT_EQ(kinds[capnp::schema::Node::INTERFACE], 35);
    EXPECT_EQ(kinds[capnp::schema::Node::STRUCT], 80);
    EXPECT_EQ(kinds[capnp::schema::Node::ENUM], 19);
    EXPECT_EQ(by_id.size(), 35u + 80u + 19u);
}

// The one annotation has no C++ type; its node is read from the compiled-in schema.
TEST(Schema, RegNameAnnotation)
{
    // Generated raw schema data for the annotation. readMessageUnchecked reads its encoded node
    // without validating it.
    const auto& raw = capnp::schemas::s_c576ea56294b1154;
    auto node = capnp::readMessageUnchecked<capnp::schema::Node>(raw.encodedNode);
    EXPECT_EQ(hex(node.getId()), hex(reg_name_id));
    EXPECT_EQ(std::string(node.getDisplayName()), "trace/registers.capnp:regName");
    EXPECT_EQ(hex(node.getScopeId()), hex(file_ids.at("trace/registers.capnp")));
    ASSERT_TRUE(node.isAnnotation());
    auto annotation = node.getAnnotation();
    EXPECT_EQ(annotation.getType().which(), Type::TEXT);
    EXPECT_TRUE(annotation.getTargetsEnumerant());
    // The annotation may target enumerants and nothing else.
    EXPECT_FALSE(annotation.getTargetsFile() || annotation.getTargetsConst() ||
                 annotation.getTargetsEnum() || annotation.getTargetsStruct() ||
                 annotation.getTargetsField() || annotation.getTargetsUnion() ||
                 annotation.getTargetsGroup() || annotation.getTargetsInterface() ||
                 annotation.getTargetsMethod() || annotation.getTargetsParam() ||
                 annotation.getTargetsAnnotation());
}

}  // namespace
