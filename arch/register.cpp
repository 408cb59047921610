/*
 * Builds the process-wide register table at load by running the six group fillers in turn, and
 * implements the Register accessors as lookups in it. The tree accessors follow the stored root
 * pointer and search that tree for the register's own node. Custom registers are copied into the
 * slots after the built-in ids, and register_count bounds what check_register_id accepts.
 */
#include "arch/register.hpp"

#include <stdexcept>

#include "arch/desc/groups.hpp"
#include "arch/register_node.hpp"

namespace kavel::arch {

namespace {

RegisterTable build_register_table()
{
    // Every slot starts as the empty entry; the fillers then write ids 0-925, each once.
    // Returned by value into the global, whose construction thus completes after the trees
    // were built: at exit the table goes first, then the trees in reverse order.
    RegisterTable table{};
    desc::amd64::fill_register_table(table);
    desc::x87::fill_register_table(table);
    desc::sse2::fill_register_table(table);
    desc::msr::fill_register_table(table);
    desc::AArch32::fill_register_table(table);
    desc::AArch64::fill_register_table(table);
    return table;
}

}  // namespace

RegisterTable register_table = build_register_table();
// Starts with no custom registers, so 926 ids are valid.
std::uint64_t register_count = builtin_register_count;

const RegisterDesc& Register::desc() const noexcept { return register_table[id_]; }

std::uint64_t Register::size_bits() const noexcept { return desc().size_bits; }

// Rounds up: 20 bits give (20 + 7) >> 3 = 3 bytes.
std::uint64_t Register::size_bytes() const noexcept { return (desc().size_bits + 7) >> 3; }

Register::Category Register::category() const noexcept { return desc().category; }

const RegisterNode* Register::root() const noexcept { return desc().root; }

const RegisterNode* Register::node() const noexcept
{
    const RegisterNode* tree = root();
    // find searches the tree depth first from the root and stops at the first node with this id.
    return tree == nullptr ? nullptr : RegisterNode::find(*tree, id_);
}

bool Register::is_root() const noexcept
{
    const RegisterNode* tree = root();
    return tree == nullptr || tree->reg().id() == id_;
}

std::pair<std::uint64_t, std::uint64_t> Register::root_and_offset() const noexcept
{
    const RegisterNode* own = node();
    if (own == nullptr) {
        return {id_, 0};
    }
    // For ah (88) the node sits at 8 under ax, eax and rax, all at 0, giving (0, 8).
    return {own->root().reg().id(), own->root_bit_offset()};
}

std::uint64_t check_register_id(std::uint64_t id)
{
    if (id >= register_count) {
        throw std::out_of_range("The requested register id is out of range");
    }
    return id;
}

void declare_custom_registers(const std::vector<RegisterDesc>& registers)
{
    if (registers.size() > custom_register_count) {
        throw std::out_of_range("Cannot declare more custom registers than custom_register_count.");
    }
    // Shrinking the declaration leaves the old later slots in place, but register_count no longer
    // admits them.
    register_count = builtin_register_count + registers.size();
    for (std::size_t i = 0; i < registers.size(); ++i) {
        RegisterDesc& slot = register_table[builtin_register_count + i];
        slot.name = registers[i].name;
        slot.size_bits = registers[i].size_bits;
        slot.root = registers[i].root;
        slot.category = registers[i].category;
    }
}

const char* register_name(Register reg) noexcept { return reg.desc().name.c_str(); }

std::ostream& operator<<(std::ostream& os, const Register& reg)
{
    return os << "Register(" << reg.desc().name << ")";
}

}  // namespace kavel::arch
