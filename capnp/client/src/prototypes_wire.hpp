// Converters from the wire records of the prototype parser to the records of
// prototypes_client.hpp. Internal to the client library and its tests (includes generated code).
//
// Every list and text that a converter reaches through a pointer is visited by the answer's
// AnswerBound first (answer_reading.hpp), so one answer converts in time and memory in
// proportion to its size: an answer whose functions share one list of arguments is refused
// rather than copied once per function. Absent fields read as their defaults (an absent text
// as "", an absent type as a Type of "" and "" and size 0).
#pragma once

#include <capnp/blob.h>

#include <string>

#include "prototypes.capnp.h"

#include "capnp/client/src/answer_reading.hpp"
#include "capnp/client/src/prototypes_client.hpp"

namespace kavel::network::prototypes {

extracted::Type type_from_capnp(gen::Proto::Type::Reader type, AnswerBound& bound);
extracted::Argument argument_from_capnp(gen::Proto::Argument::Reader argument, AnswerBound& bound);
extracted::Function function_from_capnp(gen::Proto::Function::Reader function, AnswerBound& bound);

// The whole answer of Proto.parse, lists in the server's order. Throws std::runtime_error
// (AnswerBound::refusal) when two pointers of the answer share their target.
extracted::ParsedTranslationUnit translation_unit_from_capnp(gen::Proto::ParseResults::Reader answer);

}  // namespace kavel::network::prototypes
