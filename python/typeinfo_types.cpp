// Python classes of the type registry: the outcome of parsing a debug file, and type
// descriptions whose fields hold, recursively, the descriptions of their types.
#include "python/pch.hpp"

#include "capnp/client/src/typeinfo.hpp"
#include "python/enums.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::network::typeinfo {

// The enum classes are registered first. Then come the result class and the two mutually nested
// description classes with their vector classes.
void register_typeinfo_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;
    using Kind = TypeDescriptionKind;

    // Python names are the C++ enumerators in lower case. `ok` is the only kind without an error
    // message worth reading.
    checked_enum<OpenTypeResultKind>("OpenTypeResultKind", "kind of an open type result")
        .value("ok", OpenTypeResultKind::OK)
        .value("could_not_open_file", OpenTypeResultKind::COULD_NOT_OPEN_FILE)
        .value("could_not_parse_file", OpenTypeResultKind::COULD_NOT_PARSE_FILE)
        .value("timeout", OpenTypeResultKind::TIMEOUT);

    // Thirty-two kinds, each named as its enumerator in lower case. Declaration kinds are separate
    // values from their definition kinds, for example `class_kind` and `class_declaration_kind`.
    // `error_kind` is the case in which a description's error_msg is meant to be read.
    checked_enum<Kind>("TypeDescriptionKind", "kind of a type description")
        .value("none_kind", Kind::NONE_KIND)
        .value("error_kind", Kind::ERROR_KIND)
        .value("void_kind", Kind::VOID_KIND)
        .value("u8_kind", Kind::U8_KIND)
        .value("u16_kind", Kind::U16_KIND)
        .value("u32_kind", Kind::U32_KIND)
        .value("u64_kind", Kind::U64_KIND)
        .value("u128_kind", Kind::U128_KIND)
        .value("i8_kind", Kind::I8_KIND)
        .value("i16_kind", Kind::I16_KIND)
        .value("i32_kind", Kind::I32_KIND)
        .value("i64_kind", Kind::I64_KIND)
        .value("i128_kind", Kind::I128_KIND)
        .value("f16_kind", Kind::F16_KIND)
        .value("f32_kind", Kind::F32_KIND)
        .value("f48_kind", Kind::F48_KIND)
        .value("f64_kind", Kind::F64_KIND)
        .value("f80_kind", Kind::F80_KIND)
        .value("f128_kind", Kind::F128_KIND)
        .value("bool_kind", Kind::BOOL_KIND)
        .value("class_kind", Kind::CLASS_KIND)
        .value("struct_kind", Kind::STRUCT_KIND)
        .value("interface_kind", Kind::INTERFACE_KIND)
        .value("enum_kind", Kind::ENUM_KIND)
        .value("union_kind", Kind::UNION_KIND)
        .value("pointer_kind", Kind::POINTER_KIND)
        .value("array_kind", Kind::ARRAY_KIND)
        .value("class_declaration_kind", Kind::CLASS_DECLARATION_KIND)
        .value("struct_declaration_kind", Kind::STRUCT_DECLARATION_KIND)
        .value("interface_declaration_kind", Kind::INTERFACE_DECLARATION_KIND)
        .value("union_declaration_kind", Kind::UNION_DECLARATION_KIND)
        .value("enum_declaration_kind", Kind::ENUM_DECLARATION_KIND);

    // Both fields are read-write, so a script may alter a result it received. error_msg is
    // described as the error message of the result.
    bp::class_<OpenTypeResult>("OpenTypeResult", "An open type result.")
        .def(read_write("kind", &OpenTypeResult::kind, "kind of the result -> OpenTypeResultKind"))
        .def(read_write("error_msg", &OpenTypeResult::error_msg, "error msg of the result -> string"));

    // Neither class compares in Python; `in` on their vectors compares whole trees (operator==).
    bp::class_<MaybeField>("MaybeField", "A maybe field.")
        .def(read_write("type", &MaybeField::type, "type of field -> MaybeTypeDescription"))
        .def(read_write("name", &MaybeField::name, "name of field -> string"))
        .def(read_write("offset", &MaybeField::offset, "offset of field -> integer"))
        .def(read_write("bitfield_position", &MaybeField::bitfield_position, "bitfield position of field -> integer"))
        .def(read_write("bitfield_length", &MaybeField::bitfield_length, "bitfield length of field -> integer"))
        .def(read_write("item_value", &MaybeField::item_value, "item value of field -> integer"));
    // Lets Python index, iterate and test membership on vectors of fields. Membership compares
    // whole field trees, including nested type descriptions.
    register_vector<std::vector<MaybeField>>("vector_of_MaybeField");

    // A description's fields each hold another description through MaybeField::type. This nests
    // the tree to whatever depth the type has. Each member is read-write, as for MaybeField.
    bp::class_<MaybeTypeDescription>("MaybeTypeDescription", "A maybe type description.")
        .def(read_write("kind", &MaybeTypeDescription::kind, "kind of type-> TypeDescriptionKind"))
        .def(read_write("size", &MaybeTypeDescription::size, "size of type -> integer"))
        .def(read_write("name", &MaybeTypeDescription::name, "name of type -> string"))
        .def(read_write("mangled_name", &MaybeTypeDescription::mangled_name, "mangled name of type -> string"))
        .def(read_write("fields", &MaybeTypeDescription::fields, "fields of type -> vector of MaybeField"))
        .def(read_write("error_msg", &MaybeTypeDescription::error_msg, "error msg if kind is error -> string"));
    // Vectors of descriptions get the same container interface as vectors of fields.
    register_vector<std::vector<MaybeTypeDescription>>("vector_of_MaybeTypeDescription");
}

}  // namespace kavel::network::typeinfo
