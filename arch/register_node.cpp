/*
 * Implements the alias-tree nodes and the builder that creates them. Each node owns its children
 * in a vector and keeps a raw pointer to its parent, so roots and offsets are found by climbing
 * parent links. The builder records ids and offsets in a plain nested form, and build() copies
 * that form into nodes with their parent links set. Moves re-point the children's parent links,
 * and the preorder walk relies on siblings being contiguous in their parent's vector.
 */
#include "arch/register_node.hpp"

namespace kavel::arch {

RegisterNode::RegisterNode(std::uint64_t register_id) : register_id_(register_id) {}

RegisterNode::RegisterNode(std::uint64_t register_id, std::uint64_t bit_offset,
                           const RegisterNode* parent)
    : parent_(parent), register_id_(register_id), bit_offset_(bit_offset)
{
}

RegisterNode::RegisterNode(RegisterNode&& other) noexcept
    : parent_(other.parent_),
      children_(std::move(other.children_)),
      register_id_(other.register_id_),
      bit_offset_(other.bit_offset_)
{
    // Moving the vector leaves the children where they are, but their parent_ still names other;
    // re-pointing them keeps root() and root_bit_offset() working. Grandchildren need no change,
    // because their parents did not move.
    adopt_children();
}

RegisterNode& RegisterNode::operator=(RegisterNode&& other) noexcept
{
    if (this != &other) {
        parent_ = other.parent_;
        children_ = std::move(other.children_);
        register_id_ = other.register_id_;
        bit_offset_ = other.bit_offset_;
        adopt_children();
    }
    return *this;
}

void RegisterNode::adopt_children() noexcept
{
    for (auto& child : children_) {
        child.parent_ = this;
    }
}

const RegisterNode& RegisterNode::root() const noexcept
{
    const RegisterNode* node = this;
    while (node->parent_ != nullptr) {
        node = node->parent_;
    }
    return *node;
}

std::uint64_t RegisterNode::root_bit_offset() const noexcept
{
    std::uint64_t offset = 0;
    // The root's own offset is never added; for ah the sum is 8 + 0 + 0.
    for (const RegisterNode* node = this; node->parent_ != nullptr; node = node->parent_) {
        offset += node->bit_offset_;
    }
    return offset;
}

std::vector<const RegisterNode*> RegisterNode::siblings() const
{
    std::vector<const RegisterNode*> result;
    if (parent_ == nullptr) {
        return result;
    }
    for (const auto& child : parent_->children_) {
        // Compares ids rather than addresses to leave out the node itself.
        if (child.register_id_ != register_id_) {
            result.push_back(&child);
        }
    }
    return result;
}

const RegisterNode* RegisterNode::find(const RegisterNode& start, std::uint64_t register_id) noexcept
{
    if (start.register_id_ == register_id) {
        return &start;
    }
    for (const auto& child : start.children_) {
        if (const RegisterNode* found = find(child, register_id)) {
            return found;
        }
    }
    return nullptr;
}

void RegisterNode::leaves(const RegisterNode& start, std::vector<const RegisterNode*>& out)
{
    // A childless start is its own single leaf.
    if (start.children_.empty()) {
        out.push_back(&start);
        return;
    }
    for (const auto& child : start.children_) {
        leaves(child, out);
    }
}

const RegisterNode* RegisterNode::next_in_preorder(const RegisterNode* node) noexcept
{
    if (!node->children_.empty()) {
        return &node->children_.front();
    }
    // Climb until a node has a next sibling; past the root the walk ends.
    while (node != nullptr) {
        const RegisterNode* parent = node->parent_;
        if (parent == nullptr) {
            return nullptr;
        }
        // node + 1 is the next sibling because siblings sit contiguously in the parent's children_
        // vector; reaching the end of that vector means climbing further.
        const RegisterNode* next = node + 1;
        if (next != parent->children_.data() + parent->children_.size()) {
            return next;
        }
        node = parent;
    }
    return nullptr;
}

RegisterTreeBuilder& RegisterTreeBuilder::add_child(std::uint64_t register_id, std::uint64_t bit_offset)
{
    return children_.emplace_back(register_id, bit_offset);
}

RegisterNode RegisterTreeBuilder::build() const
{
    RegisterNode root(register_id_);
    build_children(root);
    // If the root is moved out rather than built in place, the move constructor re-points its
    // children to the new object.
    return root;
}

void RegisterTreeBuilder::build_children(RegisterNode& node) const
{
    // Reserved to the final size, so no child moves after its address went to its children.
    node.children_.reserve(children_.size());
    for (const auto& child : children_) {
        // Each child gets its parent's address at creation, and the reserve above keeps that
        // address fixed.
        RegisterNode& appended = node.children_.emplace_back(child.register_id_, child.bit_offset_, &node);
        child.build_children(appended);
    }
}

}  // namespace kavel::arch
