#include "capnp/client/src/typeinfo.hpp"

#include "capnp/client/src/client_impl.hpp"

namespace kavel::network {

template class ServiceHandle<ServiceHandleImpl<gen::typeinfo::BinaryTypeRegistry>>;

namespace typeinfo {

bool operator==(const MaybeTypeDescription& a, const MaybeTypeDescription& b) noexcept
{
    return a.kind == b.kind && a.size == b.size && a.name == b.name && a.mangled_name == b.mangled_name &&
           a.fields == b.fields && a.error_msg == b.error_msg;
}

bool operator!=(const MaybeTypeDescription& a, const MaybeTypeDescription& b) noexcept { return !(a == b); }

bool operator==(const MaybeField& a, const MaybeField& b) noexcept
{
    return a.type == b.type && a.name == b.name && a.offset == b.offset &&
           a.bitfield_position == b.bitfield_position && a.bitfield_length == b.bitfield_length &&
           a.item_value == b.item_value;
}

bool operator!=(const MaybeField& a, const MaybeField& b) noexcept { return !(a == b); }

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
