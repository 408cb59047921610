// Helpers shared by the catalogue tests: the rows of a group's table as the catalogue
// documents them, and a compact text form of an alias tree.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/register.hpp"
#include "arch/register_node.hpp"

namespace catalogue_test {

using kavel::arch::Register;
using kavel::arch::RegisterNode;
using Cat = Register::Category;

enum class Tree { root, member, none };

// Registers first_id .. first_id + names.size() - 1.
struct Row {
    std::uint64_t first_id;
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes;  // one size for all, or one per name
    Cat category;
    Tree tree;
};

inline std::vector<std::string> numbered(const std::string& prefix, int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back(prefix + std::to_string(i));
    }
    return names;
}

// Checks every register of `rows` against the table; the rows must follow each other without
// gaps from `first_id`. Returns the id after the last row.
inline std::uint64_t expect_rows(const std::vector<Row>& rows, std::uint64_t first_id)
{
    std::uint64_t expected_id = first_id;
    for (const Row& row : rows) {
        EXPECT_EQ(row.first_id, expected_id) << "rows must follow each other without gaps";
        for (std::size_t i = 0; i < row.names.size(); ++i) {
            const Register reg(row.first_id + i);
            SCOPED_TRACE("id " + std::to_string(reg.id()) + " " + row.names[i]);
            EXPECT_EQ(reg.desc().name, row.names[i]);
            EXPECT_EQ(reg.size_bits(), row.sizes.size() == 1 ? row.sizes[0] : row.sizes[i]);
            EXPECT_EQ(reg.category(), row.category);
            switch (row.tree) {
            case Tree::none: EXPECT_EQ(reg.root(), nullptr); break;
            case Tree::root:
                if (reg.root() != nullptr) {
                    EXPECT_EQ(reg.root()->reg(), reg);
                } else {
                    ADD_FAILURE() << "no tree";
                }
                break;
            case Tree::member:
                if (reg.root() != nullptr && reg.node() != nullptr) {
                    EXPECT_NE(reg.root()->reg(), reg);
                    EXPECT_EQ(&reg.node()->root(), reg.root());
                } else {
                    ADD_FAILURE() << "not inside a tree";
                }
                break;
            }
        }
        expected_id = row.first_id + row.names.size();
    }
    return expected_id;
}

// A tree in pre-order as "id@offset", each prefixed with one dot per level below the root.
inline std::string shape(const RegisterNode& node, int depth = 0)
{
    std::string out = std::string(depth, '.') + std::to_string(node.reg().id()) + "@" +
                      std::to_string(node.bit_offset()) + " ";
    for (const auto& child : node.children()) {
        out += shape(child, depth + 1);
    }
    return out;
}

// Restores the custom slots and register_count on scope exit, so that a test that declares
// custom registers leaves the process-wide table as it found it.
class CustomRegisterGuard {
public:
    CustomRegisterGuard()
        : count_(kavel::arch::register_count),
          slots_(kavel::arch::register_table.begin() + kavel::arch::builtin_register_count,
                 kavel::arch::register_table.end())
    {
    }
    ~CustomRegisterGuard()
    {
        std::copy(slots_.begin(), slots_.end(),
                  kavel::arch::register_table.begin() + kavel::arch::builtin_register_count);
        kavel::arch::register_count = count_;
    }
    CustomRegisterGuard(const CustomRegisterGuard&) = delete;
    CustomRegisterGuard& operator=(const CustomRegisterGuard&) = delete;

private:
    std::uint64_t count_;
    std::vector<kavel::arch::RegisterDesc> slots_;
};

}  // namespace catalogue_test
