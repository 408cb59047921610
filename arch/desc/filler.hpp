// Shared steps of the group fillers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "arch/register.hpp"
#include "arch/register_node.hpp"

namespace kavel::arch::desc {

using Category = Register::Category;

// One row of a group's table: registers first..first+names.size()-1, all alike.
struct RegisterRow {
    std::uint64_t first_id;
    std::initializer_list<const char*> names;
    std::uint64_t size_bits;
    Category category;
};

// Writes the rows as whole entries without a tree root.
inline void write_rows(RegisterTable& table, std::initializer_list<RegisterRow> rows)
{
    for (const RegisterRow& row : rows) {
        std::uint64_t id = row.first_id;
        for (const char* name : row.names) {
            table[id] = RegisterDesc{name, row.size_bits, nullptr, row.category};
            ++id;
        }
    }
}

// Builds the tree once into a function-local static (one per Group and Index) whose
// destruction is registered at exit right after it is built.
template <typename Group, int Index>
const RegisterNode& keep_tree(const RegisterTreeBuilder& builder)
{
    static const RegisterNode tree = builder.build();
    return tree;
}

// Points the table entry of every register of `tree` at the tree's root.
inline void attach_tree(RegisterTable& table, const RegisterNode& tree)
{
    for (const RegisterNode& node : tree) {
        table[node.reg().id()].root = &tree;
    }
}

}  // namespace kavel::arch::desc
