#include "capnp/client/src/typeinfo.hpp"

#include "capnp/client/src/client_impl.hpp"

#include <algorithm>
#include <new>
#include <type_traits>
#include <utility>

namespace kavel::network {

template class ServiceHandle<ServiceHandleImpl<gen::typeinfo::BinaryTypeRegistry>>;

namespace typeinfo {

// --- Records --------------------------------------------------------------------------------
//
// Every walk over a tree keeps the descriptions still to visit in a vector on the heap; a level
// without nested fields needs none, so flat descriptions allocate nothing for the walk.

namespace {

static_assert(std::is_nothrow_move_constructible_v<MaybeTypeDescription> &&
              std::is_nothrow_move_constructible_v<MaybeField>);

// The members of a description other than its fields.
void copy_own_members(const MaybeTypeDescription& from, MaybeTypeDescription& to)
{
    to.kind = from.kind;
    to.size = from.size;
    to.name = from.name;
    to.mangled_name = from.mangled_name;
    to.error_msg = from.error_msg;
}

// The members of a field, and of its type, other than the type's fields.
void copy_own_members(const MaybeField& from, MaybeField& to)
{
    copy_own_members(from.type, to.type);
    to.name = from.name;
    to.offset = from.offset;
    to.bitfield_position = from.bitfield_position;
    to.bitfield_length = from.bitfield_length;
    to.item_value = from.item_value;
}

bool same_own_members(const MaybeTypeDescription& a, const MaybeTypeDescription& b)
{
    return a.kind == b.kind && a.size == b.size && a.name == b.name && a.mangled_name == b.mangled_name &&
           a.error_msg == b.error_msg && a.fields.size() == b.fields.size();
}

bool same_own_members(const MaybeField& a, const MaybeField& b)
{
    return a.name == b.name && a.offset == b.offset && a.bitfield_position == b.bitfield_position &&
           a.bitfield_length == b.bitfield_length && a.item_value == b.item_value &&
           same_own_members(a.type, b.type);
}

bool has_nested_fields(const std::vector<MaybeField>& fields)
{
    return std::any_of(fields.begin(), fields.end(), [](const MaybeField& field) { return !field.type.fields.empty(); });
}

}  // namespace

MaybeTypeDescription::MaybeTypeDescription(const MaybeTypeDescription& other)
{
    // One description's fields at a time, each field without its type's fields: the types whose
    // fields are still to copy wait in `pending` beside their copies. Each vector of fields is
    // reserved whole first, so the copies that wait keep their addresses. Should a copy throw,
    // the members built so far are destroyed as usual.
    copy_own_members(other, *this);
    std::vector<std::pair<const MaybeTypeDescription*, MaybeTypeDescription*>> pending;
    for (std::pair<const MaybeTypeDescription*, MaybeTypeDescription*> level{&other, this};;) {
        const auto& [from, to] = level;
        to->fields.reserve(from->fields.size());
        for (const MaybeField& field : from->fields) {
            MaybeField& copy = to->fields.emplace_back();
            copy_own_members(field, copy);
            if (!field.type.fields.empty()) {
                pending.emplace_back(&field.type, &copy.type);
            }
        }
        if (pending.empty()) {
            break;
        }
        level = pending.back();
        pending.pop_back();
    }
}

MaybeTypeDescription& MaybeTypeDescription::operator=(const MaybeTypeDescription& other)
{
    if (this != &other) {
        MaybeTypeDescription copy(other);
        *this = std::move(copy);
    }
    return *this;
}

MaybeTypeDescription::~MaybeTypeDescription()
{
    if (!has_nested_fields(fields)) {
        return;
    }
    // Every nested vector of fields is taken out of its field before that field is destroyed, so
    // each destructor meets at most one level below it. Should the list fail to grow, what is
    // left is destroyed while unwinding, recursing where it must.
    try {
        std::vector<std::vector<MaybeField>> pending;
        std::vector<MaybeField> level;
        level.swap(fields);
        for (;;) {
            for (MaybeField& field : level) {
                if (has_nested_fields(field.type.fields)) {
                    pending.emplace_back().swap(field.type.fields);
                }
            }
            level.clear();
            if (pending.empty()) {
                break;
            }
            level.swap(pending.back());
            pending.pop_back();
        }
    } catch (const std::bad_alloc&) {
    }
}

MaybeField& MaybeField::operator=(const MaybeField& other)
{
    if (this != &other) {
        MaybeField copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool operator==(const MaybeTypeDescription& a, const MaybeTypeDescription& b)
{
    if (!same_own_members(a, b)) {
        return false;
    }
    std::vector<std::pair<const MaybeTypeDescription*, const MaybeTypeDescription*>> pending;
    for (std::pair<const MaybeTypeDescription*, const MaybeTypeDescription*> level{&a, &b};;) {
        const auto& [x, y] = level;
        for (std::size_t i = 0; i < x->fields.size(); ++i) {
            const MaybeField& field = x->fields[i];
            const MaybeField& other = y->fields[i];
            if (!same_own_members(field, other)) {
                return false;
            }
            if (!field.type.fields.empty()) {
                pending.emplace_back(&field.type, &other.type);
            }
        }
        if (pending.empty()) {
            return true;
        }
        level = pending.back();
        pending.pop_back();
    }
}

bool operator!=(const MaybeTypeDescription& a, const MaybeTypeDescription& b) { return !(a == b); }

bool operator==(const MaybeField& a, const MaybeField& b) { return same_own_members(a, b) && a.type == b.type; }

bool operator!=(const MaybeField& a, const MaybeField& b) { return !(a == b); }

// --- BinaryTypeRegistry ----------------------------------------------------------------------

capnp::Response<gen::typeinfo::BinaryTypeRegistry::FindNamedResults> BinaryTypeRegistry::find_named(
    const std::string& name) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().findNamedRequest();
    request.setName(wire_text(name));
    return wait_direct(request.send(), *impl.wait_scope);
}

capnp::Response<gen::typeinfo::BinaryTypeRegistry::ParseTypesResults> BinaryTypeRegistry::parse_types(
    std::uint64_t timeout) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().parseTypesRequest();
    request.setTimeout(timeout);
    return wait_direct(request.send(), *impl.wait_scope);
}

capnp::Response<gen::typeinfo::BinaryTypeRegistry::ResolveResults> BinaryTypeRegistry::resolve(
    const std::string& name) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().resolveRequest();
    request.setName(wire_text(name));
    return wait_direct(request.send(), *impl.wait_scope);
}

// --- Converters ------------------------------------------------------------------------------

OpenTypeResult open_type_result_from_capnp(gen::typeinfo::OpenTypeResult::Reader result)
{
    return OpenTypeResult{result.getKind(), string_of(result.getErrorMsg())};
}

MaybeTypeDescription maybe_type_description_from_capnp(gen::typeinfo::MaybeTypeDescription::Reader description,
                                                       AnswerBound& bound)
{
    MaybeTypeDescription converted;
    converted.kind = description.getTypeKind();
    converted.size = description.getSize();
    converted.name = string_of(bound(description.getName()));
    converted.mangled_name = string_of(bound(description.getMangledName()));
    converted.fields = records_of(bound, description.getFields(),
                                  [&bound](auto field) { return maybe_field_from_capnp(field, bound); });
    converted.error_msg = string_of(bound(description.getErrorMsg()));
    return converted;
}

MaybeField maybe_field_from_capnp(gen::typeinfo::MaybeField::Reader field, AnswerBound& bound)
{
    MaybeField converted;
    // The nested description first, depth first as the message nests.
    converted.type = maybe_type_description_from_capnp(bound(field.getType()), bound);
    converted.name = string_of(bound(field.getName()));
    converted.offset = field.getOffset();
    converted.bitfield_position = field.getBitfieldPosition();
    converted.bitfield_length = field.getBitfieldLength();
    converted.item_value = field.getItemValue();
    return converted;
}

std::vector<MaybeTypeDescription> maybe_type_descriptions_from_capnp(
    capnp::List<gen::typeinfo::MaybeTypeDescription>::Reader descriptions)
{
    AnswerBound bound;
    return records_of(bound, descriptions, [&bound](auto description) {
        return maybe_type_description_from_capnp(description, bound);
    });
}

MaybeTypeDescription maybe_type_description_from_capnp(gen::typeinfo::MaybeTypeDescription::Reader description)
{
    AnswerBound bound;
    return maybe_type_description_from_capnp(bound(description), bound);
}

}  // namespace typeinfo
}  // namespace kavel::network
