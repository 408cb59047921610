// The server's parser of source declarations (prototypes): the handle, the records of a parsed
// translation unit, and the operation that sends one and converts the answer.
//
// Free of Cap'n Proto, like client.hpp: the Python layer holds the handle. The wire readers and
// the converters are in prototypes_wire.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capnp/client/src/service_handle.hpp"

namespace capnp {
template <typename Results>
class Response;
}  // namespace capnp

namespace kavel::network {

namespace gen {
struct Proto;
}  // namespace gen

namespace prototypes {

namespace extracted {

// Plain values copied out of an answer; every text is copied from the wire.
struct Type {
    std::string name;
    std::string canonical;  // the type with its aliases resolved, as the server spells it
    std::uint64_t size = 0;  // bytes
};

struct Argument {
    std::string name;  // empty when the declaration names none
    Type type;
};

struct Function {
    std::string name;
    Type result;
    std::vector<Argument> arguments;  // in the server's order
};

struct ParsedTranslationUnit {
    std::vector<Function> functions;         // in the server's order
    std::vector<std::string> unknown_types;  // the types the server's parser did not know
    std::vector<std::string> diagnostics;    // the parser's messages
};

// Every field equal (lists element by element).
bool operator==(const Type& a, const Type& b);
bool operator==(const Argument& a, const Argument& b);
bool operator==(const Function& a, const Function& b);
bool operator==(const ParsedTranslationUnit& a, const ParsedTranslationUnit& b);
inline bool operator!=(const Type& a, const Type& b) { return !(a == b); }
inline bool operator!=(const Argument& a, const Argument& b) { return !(a == b); }
inline bool operator!=(const Function& a, const Function& b) { return !(a == b); }
inline bool operator!=(const ParsedTranslationUnit& a, const ParsedTranslationUnit& b) { return !(a == b); }

}  // namespace extracted

// Handle of the prototype parser, made by CapnpClient::prototypes. Keeps nothing between calls.
class Prototypes : public ServiceHandle<ServiceHandleImpl<gen::Proto>> {
public:
    using ServiceHandle::ServiceHandle;

    // Proto.parse with the text as it is (an empty one included), waited for directly: a failure
    // reaches the caller as the Cap'n Proto exception. Returns the whole answer, unconverted.
    // (The answer's type is spelt through the template parameter so that this header needs no
    // generated code; the only instance is the default. Include prototypes.capnp.h to read it.)
    template <typename Interface = gen::Proto>
    capnp::Response<typename Interface::ParseResults> parse(const std::string& translation_unit) const;
};

// Sends one translation unit (one round trip) and converts the whole answer. Throws what parse
// throws, the Cap'n Proto exception of a malformed answer, and std::runtime_error for an answer
// that would cost more to convert than its size (see translation_unit_from_capnp).
extracted::ParsedTranslationUnit parse_translation_unit(const Prototypes& prototypes,
                                                        const std::string& translation_unit);

}  // namespace prototypes
}  // namespace kavel::network
