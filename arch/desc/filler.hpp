// Shared steps of the group fillers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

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

// Writes `count` entries prefix0, prefix1, ... from `first_id` on, all alike, without a root.
inline void write_numbered(RegisterTable& table, std::uint64_t first_id, const char* prefix,
                           std::uint64_t count, std::uint64_t size_bits, Category category)
{
    for (std::uint64_t i = 0; i < count; ++i) {
        table[first_id + i] = RegisterDesc{prefix + std::to_string(i), size_bits, nullptr, category};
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

namespace detail {
template <typename Group, int First, typename Make, int... I>
void keep_and_attach_trees(RegisterTable& table, const Make& make,
                           std::integer_sequence<int, I...>)
{
    // The comma fold runs left to right, so the trees are built in index order.
    (attach_tree(table, keep_tree<Group, First + I>(make(I))), ...);
}
}  // namespace detail

// Builds and attaches `Count` trees of one family, tree i from `make(i)`, each into its own
// static keep_tree<Group, First + i>, in increasing i.
template <typename Group, int First, int Count, typename Make>
void keep_and_attach_trees(RegisterTable& table, const Make& make)
{
    detail::keep_and_attach_trees<Group, First>(table, make,
                                                std::make_integer_sequence<int, Count>{});
}

}  // namespace kavel::arch::desc
