// The type registry of one binary: the types that its debug information declares, parsed by the
// server on request. The registry's operations return the server's whole answer, which the
// converters below turn into the library's records; this header exposes the generated types of
// typeinfo.capnp for that.
#pragma once

#include <capnp/capability.h>

#include <cstdint>
#include <string>
#include <vector>

#include "typeinfo.capnp.h"

#include "capnp/client/src/answer_reading.hpp"
#include "capnp/client/src/service_handle.hpp"

namespace kavel::network::typeinfo {

// The generated enumerations, 16 bits, kept as received (a kind outside them holds its number).
using OpenTypeResultKind = gen::typeinfo::OpenTypeResultKind;
using TypeDescriptionKind = gen::typeinfo::TypeDescriptionKind;

// The outcome of parsing a binary's debug file.
struct OpenTypeResult {
    OpenTypeResultKind kind = OpenTypeResultKind::OK;
    std::string error_msg;
};

struct MaybeField;

// A type, or with TypeDescriptionKind::ERROR_KIND the reason why there is none (error_msg).
// Descriptions and fields own each other by value: a description is one tree of copies, whose
// nested descriptions share nothing. A tree built from Python may be as deep as its user likes,
// so destruction, copies and comparison walk it with a work list on the heap, never recursing
// on the native stack per level. Moves take the tree over as it is.
struct MaybeTypeDescription {
    TypeDescriptionKind kind = TypeDescriptionKind::NONE_KIND;
    std::uint64_t size = 0;
    std::string name;          // bytes, NULs included
    std::string mangled_name;  // bytes
    std::vector<MaybeField> fields;  // in the server's order
    std::string error_msg;

    MaybeTypeDescription() = default;
    MaybeTypeDescription(const MaybeTypeDescription& other);
    MaybeTypeDescription(MaybeTypeDescription&& other) noexcept;
    // Copies first, then replaces: `other` may lie inside this description's own tree.
    MaybeTypeDescription& operator=(const MaybeTypeDescription& other);
    MaybeTypeDescription& operator=(MaybeTypeDescription&& other) noexcept;
    ~MaybeTypeDescription();
};

struct MaybeField {
    MaybeTypeDescription type;
    std::string name;  // bytes
    std::uint64_t offset = 0;
    std::uint8_t bitfield_position = 0;
    std::uint8_t bitfield_length = 0;
    std::uint64_t item_value = 0;

    MaybeField() = default;
    MaybeField(const MaybeField& other) = default;
    MaybeField(MaybeField&& other) noexcept = default;
    // Copies first, then replaces: `other` may lie inside this field's type.
    MaybeField& operator=(const MaybeField& other);
    MaybeField& operator=(MaybeField&& other) noexcept = default;
    ~MaybeField() = default;
};

// Moved, not copied, when a vector of them grows.
inline MaybeTypeDescription::MaybeTypeDescription(MaybeTypeDescription&& other) noexcept = default;
inline MaybeTypeDescription& MaybeTypeDescription::operator=(MaybeTypeDescription&& other) noexcept = default;

// Every member, nested descriptions and fields included. Throws std::bad_alloc only when the
// work list of a deep tree cannot grow.
bool operator==(const MaybeTypeDescription& a, const MaybeTypeDescription& b);
bool operator!=(const MaybeTypeDescription& a, const MaybeTypeDescription& b);
bool operator==(const MaybeField& a, const MaybeField& b);
bool operator!=(const MaybeField& a, const MaybeField& b);

// Handle of a binary's type registry, made by ossi::Binary::type_registry. Every operation sends
// one request and waits for it directly: failures reach the caller as the Cap'n Proto exception.
// Whether parse_types must come first is the server's business.
class BinaryTypeRegistry : public ServiceHandle<ServiceHandleImpl<gen::typeinfo::BinaryTypeRegistry>> {
public:
    using ServiceHandle::ServiceHandle;

    // The types whose name matches `name` (every byte of it).
    capnp::Response<gen::typeinfo::BinaryTypeRegistry::FindNamedResults> find_named(const std::string& name) const;
    // Parses the debug file, giving up after `timeout` milliseconds (sent as given).
    capnp::Response<gen::typeinfo::BinaryTypeRegistry::ParseTypesResults> parse_types(std::uint64_t timeout) const;
    // The type that `name` resolves to.
    capnp::Response<gen::typeinfo::BinaryTypeRegistry::ResolveResults> resolve(const std::string& name) const;
};

// --- Converters ------------------------------------------------------------------------------
//
// Absent records, lists, texts and data read as defaults (kind 0, no fields, empty strings).
// Converting a description copies its whole tree, at a cost in proportion to the answer: every
// list, text, data and nested description is visited on `bound`, one AnswerBound per answer,
// and an answer whose pointers share their targets is refused with std::runtime_error. Depth is
// bounded by the connection's nesting limit, which the reader enforces.

OpenTypeResult open_type_result_from_capnp(gen::typeinfo::OpenTypeResult::Reader result);
// `description` itself is not visited: the caller visits it when it reached it through a pointer
// (a list's elements lie inside their list).
MaybeTypeDescription maybe_type_description_from_capnp(gen::typeinfo::MaybeTypeDescription::Reader description,
                                                       AnswerBound& bound);
MaybeField maybe_field_from_capnp(gen::typeinfo::MaybeField::Reader field, AnswerBound& bound);

// A whole answer: findNamed's list, in order, and resolve's description.
std::vector<MaybeTypeDescription> maybe_type_descriptions_from_capnp(
    capnp::List<gen::typeinfo::MaybeTypeDescription>::Reader descriptions);
MaybeTypeDescription maybe_type_description_from_capnp(gen::typeinfo::MaybeTypeDescription::Reader description);

}  // namespace kavel::network::typeinfo
