/*
 * Fills ids 573-594 for the AArch32 state (r0-r12, cpsr, sp, lr, pc and five one-bit flags), then
 * builds one alias tree that hangs the flags under cpsr.
 */
#include "arch/desc/filler.hpp"
#include "arch/desc/groups.hpp"

namespace kavel::arch::desc::AArch32 {

namespace {

struct Tag;

}  // namespace

void fill_register_table(RegisterTable& table)
{
    write_numbered(table, 573, "r", 13, 32, Category::general_purpose);
    write_rows(table, {
        {586, {"cpsr"}, 32, Category::condensed_flags},
        {587, {"sp", "lr"}, 32, Category::general_purpose},
        {589, {"pc"}, 32, Category::pc},
        {590, {"nf", "zf", "cf", "vf", "thumb"}, 1, Category::flags},
    });

    // Flags listed from the highest bit down, thumb last.
    RegisterTreeBuilder cpsr(586, 0);
    // nf sits at bit 31, so Register(590).root_and_offset() gives (586, 31).
    cpsr.add_child(590, 31);
    cpsr.add_child(591, 30);
    cpsr.add_child(592, 29);
    cpsr.add_child(593, 28);
    cpsr.add_child(594, 5);
    attach_tree(table, keep_tree<Tag, 0>(cpsr));
}

}  // namespace kavel::arch::desc::AArch32
