// Register alias trees: which registers are laid inside which, at what bit offset.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "arch/register.hpp"

namespace kavel::arch {

// A node of an alias tree. Built trees are immutable function-local statics; nodes are never
// moved after construction, so parent pointers stay valid for the life of the process.
class RegisterNode {
public:
    // A root node for `register_id`.
    explicit RegisterNode(std::uint64_t register_id);
    RegisterNode(std::uint64_t register_id, std::uint64_t bit_offset, const RegisterNode* parent);

    RegisterNode(const RegisterNode&) = delete;
    RegisterNode& operator=(const RegisterNode&) = delete;
    // Moves take the children over and point each child's parent at the destination.
    RegisterNode(RegisterNode&& other) noexcept;
    RegisterNode& operator=(RegisterNode&& other) noexcept;
    ~RegisterNode() = default;

    const RegisterNode* parent() const noexcept { return parent_; }
    const std::vector<RegisterNode>& children() const noexcept { return children_; }
    Register reg() const noexcept { return Register(register_id_); }
    std::uint64_t bit_offset() const noexcept { return bit_offset_; }
    std::uint64_t byte_offset() const noexcept { return bit_offset_ >> 3; }
    const RegisterNode& root() const noexcept;
    std::uint64_t root_bit_offset() const noexcept;
    // The other children of the parent, in children order; empty for a root.
    std::vector<const RegisterNode*> siblings() const;

    // First node in pre-order of the subtree of `start` whose register is `register_id`.
    static const RegisterNode* find(const RegisterNode& start, std::uint64_t register_id) noexcept;
    // Appends every childless node of the subtree of `start`, left to right.
    static void leaves(const RegisterNode& start, std::vector<const RegisterNode*>& out);

    // Pre-order traversal of a tree: to the first child, else to the next sibling of the nearest
    // node (this one or an ancestor) that has one; the end is a null position. Node is
    // RegisterNode (iterator) or const RegisterNode (const_iterator).
    template <class Node>
    class basic_iterator {
    public:
        explicit basic_iterator(Node* node = nullptr) noexcept : node_(node) {}
        Node& operator*() const noexcept { return *node_; }
        Node* operator->() const noexcept { return node_; }
        basic_iterator& operator++() noexcept
        {
            // Every node reached belongs to the tree of the start node, const or not as it is.
            node_ = const_cast<Node*>(next_in_preorder(node_));
            return *this;
        }
        bool operator==(const basic_iterator& o) const noexcept { return node_ == o.node_; }
        bool operator!=(const basic_iterator& o) const noexcept { return node_ != o.node_; }

    private:
        Node* node_;
    };
    using iterator = basic_iterator<RegisterNode>;
    using const_iterator = basic_iterator<const RegisterNode>;

    iterator begin() noexcept { return iterator(this); }
    iterator end() noexcept { return iterator(); }
    const_iterator begin() const noexcept { return const_iterator(this); }
    const_iterator end() const noexcept { return const_iterator(); }

private:
    friend class RegisterTreeBuilder;
    void adopt_children() noexcept;
    // The node after `node` in pre-order; null past the last one.
    static const RegisterNode* next_in_preorder(const RegisterNode* node) noexcept;

    const RegisterNode* parent_ = nullptr;
    std::vector<RegisterNode> children_;
    std::uint64_t register_id_ = 0;
    std::uint64_t bit_offset_ = 0;
};

// Describes a tree while it is built. Children live in a deque so that a reference returned
// by add_child stays valid while more children are added.
class RegisterTreeBuilder {
public:
    RegisterTreeBuilder(std::uint64_t register_id, std::uint64_t bit_offset = 0)
        : register_id_(register_id), bit_offset_(bit_offset) {}

    RegisterTreeBuilder& add_child(std::uint64_t register_id, std::uint64_t bit_offset);
    // The tree described; the root's offset is 0 whatever this builder holds.
    RegisterNode build() const;

private:
    void build_children(RegisterNode& node) const;

    std::deque<RegisterTreeBuilder> children_;
    std::uint64_t register_id_;
    std::uint64_t bit_offset_;
};

}  // namespace kavel::arch
