// The records of a parsed translation unit, each shown by the generic attribute repr.
#include "python/pch.hpp"

#include "capnp/client/src/prototypes_client.hpp"
#include "python/generic_repr.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::python {

namespace {

namespace parsed = network::prototypes::extracted;

}  // namespace

// Gives Python a class for each parsed record, each with writable properties and the shared
// generic __repr__, and after each record class a vector class registered under its own dotted
// name.
void register_prototypes_types()
{
    // A Type record has three writable properties: a name, a canonical spelling and a size.
    bp::class_<parsed::Type>("Type", "Parsed type")
        .def(read_write("name", &parsed::Type::name, "Type name -> string"))
        .def(read_write("canonical", &parsed::Type::canonical, "Type canonical type -> string"))
        .def(read_write("size", &parsed::Type::size, "Type size -> integer"))
        .def("__repr__", &generic_repr);
    // Gives Python a container class for vectors of Type records.
    register_vector<std::vector<parsed::Type>>("vector_of_prototypes::Type");

    // An Argument pairs a name with the type it is declared with.
    bp::class_<parsed::Argument>("Argument", "Parsed argument")
        .def(read_write("name", &parsed::Argument::name, "Argument name -> string"))
        .def(read_write("type", &parsed::Argument::type, "Argument type -> Type"))
        .def("__repr__", &generic_repr);
    register_vector<std::vector<parsed::Argument>>("vector_of_prototypes::Argument");

    // A Function has a name, a result type and its arguments, all writable, so a script may edit a
    // parsed prototype in place.
    bp::class_<parsed::Function>("Function", "Parsed function")
        .def(read_write("name", &parsed::Function::name, "Function name -> string"))
        .def(read_write("result", &parsed::Function::result, "Function result -> Type"))
        .def(read_write("arguments", &parsed::Function::arguments, "Function arguments -> list(Arguments)"))
        .def("__repr__", &generic_repr);
    register_vector<std::vector<parsed::Function>>("vector_of_prototypes::Function");

    // Holds the parsed functions together with the unknown types and the diagnostics.
    bp::class_<parsed::ParsedTranslationUnit>("ParsedTranslationUnit", "Parsed translation unit")
        .def(read_write("functions", &parsed::ParsedTranslationUnit::functions, "Parsed functions -> list(Function)"))
        .def(read_write("unknown_types", &parsed::ParsedTranslationUnit::unknown_types, "Unknown types -> list(string)"))
        .def(read_write("diagnostics", &parsed::ParsedTranslationUnit::diagnostics, "Diagnostics -> list(string)"))
        .def("__repr__", &generic_repr);
}

}  // namespace kavel::python
