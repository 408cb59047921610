/*
 * Client side of the prototype-parsing service, and conversion of its answer into plain records.
 * Prototypes::parse sends a translation unit as text and blocks on the server's answer.
 * parse_translation_unit then walks that answer into functions with their result and argument
 * types, plus the unknown type names and diagnostics; every text of one answer passes through a
 * single AnswerBound. The equality operators compare these records field by field.
 */
#include "capnp/client/src/prototypes_client.hpp"

#include <string>
#include <vector>

#include "capnp/client/src/prototypes_wire.hpp"
#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

// Explicit instantiation, so the handle's members for the prototype service are compiled in this
// unit.
template class ServiceHandle<ServiceHandleImpl<gen::Proto>>;

namespace prototypes {

namespace extracted {

// Two types are equal only when name, canonical spelling and size all match.
bool operator==(const Type& a, const Type& b)
{
    return a.name == b.name && a.canonical == b.canonical && a.size == b.size;
}

bool operator==(const Argument& a, const Argument& b) { return a.name == b.name && a.type == b.type; }

bool operator==(const Function& a, const Function& b)
{
    // The argument vectors compare element by element with Argument's operator==, so both order
    // and count matter.
    return a.name == b.name && a.result == b.result && a.arguments == b.arguments;
}

bool operator==(const ParsedTranslationUnit& a, const ParsedTranslationUnit& b)
{
    return a.functions == b.functions && a.unknown_types == b.unknown_types && a.diagnostics == b.diagnostics;
}

}  // namespace extracted

extracted::Type type_from_capnp(gen::Proto::Type::Reader type, AnswerBound& bound)
{
    extracted::Type record;
    record.name = string_of(bound(type.getName()));
    record.canonical = string_of(bound(type.getCanonical()));
    record.size = type.getSize();
    return record;
}

extracted::Argument argument_from_capnp(gen::Proto::Argument::Reader argument, AnswerBound& bound)
{
    extracted::Argument record;
    record.name = string_of(bound(argument.getName()));
    record.type = type_from_capnp(argument.getType(), bound);
    return record;
}

extracted::Function function_from_capnp(gen::Proto::Function::Reader function, AnswerBound& bound)
{
    extracted::Function record;
    record.name = string_of(bound(function.getName()));
    record.result = type_from_capnp(function.getResult(), bound);
    // The argument list uses the caller's bound, so nested texts count against the same
    // answer-wide bound.
    record.arguments = records_of(bound, function.getArguments(),
                                  [&bound](auto argument) { return argument_from_capnp(argument, bound); });
    return record;
}

extracted::ParsedTranslationUnit translation_unit_from_capnp(gen::Proto::ParseResults::Reader answer)
{
    // Created once per answer and passed down to every nested converter.
    AnswerBound bound;
    extracted::ParsedTranslationUnit record;
    record.functions = records_of(bound, answer.getFunctions(),
                                  [&bound](auto function) { return function_from_capnp(function, bound); });
    record.unknown_types = strings_of(bound, answer.getUnknownTypes());
    record.diagnostics = strings_of(bound, answer.getDiagnostics());
    return record;
}

template <typename Interface>
capnp::Response<typename Interface::ParseResults> Prototypes::parse(const std::string& translation_unit) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().parseRequest();
    // Wrapped with c_str and the string's size; c_str supplies the NUL that capnp::Text::Reader
    // expects right after the given bytes.
    request.setTranslationUnit(capnp::Text::Reader(translation_unit.c_str(), translation_unit.size()));
    return wait_direct(request.send(), *impl.wait_scope);
}

// Explicit instantiation for gen::Proto, so callers in other units link against this definition of
// the member template.
template capnp::Response<gen::Proto::ParseResults> Prototypes::parse<gen::Proto>(const std::string&) const;

extracted::ParsedTranslationUnit parse_translation_unit(const Prototypes& prototypes,
                                                        const std::string& translation_unit)
{
    // The answer is released when this returns; only the copies stay.
    return translation_unit_from_capnp(prototypes.parse(translation_unit));
}

}  // namespace prototypes
}  // namespace kavel::network
