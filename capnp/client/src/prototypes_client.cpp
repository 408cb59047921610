#include "capnp/client/src/prototypes_client.hpp"

#include <string>
#include <vector>

#include "capnp/client/src/prototypes_wire.hpp"
#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

template class ServiceHandle<ServiceHandleImpl<gen::Proto>>;

namespace prototypes {

namespace extracted {

bool operator==(const Type& a, const Type& b)
{
    return a.name == b.name && a.canonical == b.canonical && a.size == b.size;
}

bool operator==(const Argument& a, const Argument& b) { return a.name == b.name && a.type == b.type; }

bool operator==(const Function& a, const Function& b)
{
    return a.name == b.name && a.result == b.result && a.arguments == b.arguments;
}

bool operator==(const ParsedTranslationUnit& a, const ParsedTranslationUnit& b)
{
    return a.functions == b.functions && a.unknown_types == b.unknown_types && a.diagnostics == b.diagnostics;
}

}  // namespace extracted

namespace {

std::string text_of(capnp::Text::Reader text, AnswerBound& bound)
{
    const capnp::Text::Reader visited = bound(text);
    return std::string(visited.begin(), visited.size());
}

std::vector<std::string> texts_of(capnp::List<capnp::Text>::Reader texts, AnswerBound& bound)
{
    const auto visited = bound(texts);
    std::vector<std::string> copies;
    copies.reserve(visited.size());
    for (const capnp::Text::Reader text : visited) {
        copies.push_back(text_of(text, bound));
    }
    return copies;
}

}  // namespace

extracted::Type type_from_capnp(gen::Proto::Type::Reader type, AnswerBound& bound)
{
    extracted::Type record;
    record.name = text_of(type.getName(), bound);
    record.canonical = text_of(type.getCanonical(), bound);
    record.size = type.getSize();
    return record;
}

extracted::Argument argument_from_capnp(gen::Proto::Argument::Reader argument, AnswerBound& bound)
{
    extracted::Argument record;
    record.name = text_of(argument.getName(), bound);
    record.type = type_from_capnp(argument.getType(), bound);
    return record;
}

extracted::Function function_from_capnp(gen::Proto::Function::Reader function, AnswerBound& bound)
{
    extracted::Function record;
    record.name = text_of(function.getName(), bound);
    record.result = type_from_capnp(function.getResult(), bound);
    const auto arguments = bound(function.getArguments());
    record.arguments.reserve(arguments.size());
    for (const auto argument : arguments) {
        record.arguments.push_back(argument_from_capnp(argument, bound));
    }
    return record;
}

extracted::ParsedTranslationUnit translation_unit_from_capnp(gen::Proto::ParseResults::Reader answer)
{
    AnswerBound bound;
    extracted::ParsedTranslationUnit record;
    const auto functions = bound(answer.getFunctions());
    record.functions.reserve(functions.size());
    for (const auto function : functions) {
        record.functions.push_back(function_from_capnp(function, bound));
    }
    record.unknown_types = texts_of(answer.getUnknownTypes(), bound);
    record.diagnostics = texts_of(answer.getDiagnostics(), bound);
    return record;
}

template <typename Interface>
capnp::Response<typename Interface::ParseResults> Prototypes::parse(const std::string& translation_unit) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().parseRequest();
    request.setTranslationUnit(capnp::Text::Reader(translation_unit.c_str(), translation_unit.size()));
    return wait_direct(request.send(), *impl.wait_scope);
}

template capnp::Response<gen::Proto::ParseResults> Prototypes::parse<gen::Proto>(const std::string&) const;

extracted::ParsedTranslationUnit parse_translation_unit(const Prototypes& prototypes,
                                                        const std::string& translation_unit)
{
    // The answer is released when this returns; only the copies stay.
    return translation_unit_from_capnp(prototypes.parse(translation_unit));
}

}  // namespace prototypes
}  // namespace kavel::network
