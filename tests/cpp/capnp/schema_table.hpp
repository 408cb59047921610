// The expected shape of every interface, record and enumeration of the protocol.
#pragma once

#include <capnp/schema.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavel::test {

// `shape` lists one line per item, as the conformance test renders a node:
//   struct <data words>/<pointers>[ union@<discriminant byte>]
//   <field> @<ordinal> <type> [d<first data bit>|p<pointer>][ tag=<union tag>][ =<default>]
//   <group> group <id>[ union@<byte>]  (its fields follow as <group>.<field>)
//   interface[ extends <base>]
//   @<ordinal> <method>(<param> <type> <storage>, ...) -> (<result> <type> <storage>, ...)
//   enum <enumerant>[(<regName>)] ...
// Types of the node's own file drop the file part of their display name.
struct SchemaRow {
    capnp::Schema schema;
    std::uint64_t id;
    std::string name;
    std::string shape;
};

const std::vector<SchemaRow>& schema_rows();

// The wire register enumeration: enumerant n is {name, regName} of register id n.
struct WireRegister {
    std::string name;
    std::string reg_name;
};

const std::vector<WireRegister>& wire_registers();

}  // namespace kavel::test
