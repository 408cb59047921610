/*
 * Fills ids 595-925 for the AArch64 state and builds its 63 alias trees. The write calls first
 * name every register, with general-purpose, system, flag and SIMD views in consecutive id blocks,
 * and the trees then link those views. Trees 0-29 put the w and r views under each x register,
 * tree 30 hangs the five flags under pstate, and trees 31-62 put the v, q, d, s, h and b views
 * directly under each z register.
 */
#include "arch/desc/filler.hpp"
#include "arch/desc/groups.hpp"

namespace kavel::arch::desc::AArch64 {

namespace {

struct Tag;

}  // namespace

void fill_register_table(RegisterTable& table)
{
    // System registers here are filed under the msr_register category.
    constexpr Category sys = Category::msr_register;
    write_numbered(table, 595, "x", 30, 64, Category::general_purpose);
    write_numbered(table, 625, "w", 30, 32, Category::general_purpose);
    write_numbered(table, 655, "r", 13, 32, Category::general_purpose);
    write_rows(table, {
        {668, {"sp"}, 64, Category::general_purpose},
        {669, {"sp_el0", "sp_el1", "sp_el2", "sp_el3"}, 64, sys},
        {673, {"lr"}, 64, Category::general_purpose},
        {674, {"elr_el1", "elr_el2", "elr_el3", "tpidr_el0", "tpidr_el1", "tpidr_el2",
               "tpidr_el3", "ttbr0_el1", "ttbr0_el2", "ttbr0_el3", "vttbr_el2", "ttbr1_el1",
               "ttbr1_el2", "tcr_el1", "tcr_el2", "tcr_el3", "vtcr_el2", "sctlr_el1",
               "sctlr_el2", "sctlr_el3", "hcr_el2"}, 64, sys},
        {695, {"pstate"}, 32, Category::condensed_flags},
        {696, {"pc"}, 64, Category::pc},
        {697, {"nf", "zf", "cf", "vf", "thumb"}, 1, Category::flags},
    });
    // z0-z31 take ids 702-733, and each following block of 32 ids is one narrower view, ending
    // with b0-b31 at 894-925.
    write_numbered(table, 702, "z", 32, 2048, Category::simd);
    write_numbered(table, 734, "v", 32, 128, Category::simd);
    write_numbered(table, 766, "q", 32, 128, Category::simd);
    write_numbered(table, 798, "d", 32, 64, Category::simd);
    write_numbered(table, 830, "s", 32, 32, Category::simd);
    write_numbered(table, 862, "h", 32, 16, Category::simd);
    write_numbered(table, 894, "b", 32, 8, Category::simd);

    // x0-x12 also have the 32-bit view rN that the AArch32 state numbers; all views are direct
    // children of their root, none nested in another.
    keep_and_attach_trees<Tag, 0, 30>(table, [](std::uint64_t n) {
        RegisterTreeBuilder root(595 + n, 0);
        root.add_child(625 + n, 0);
        if (n <= 12) {
            root.add_child(655 + n, 0);
        }
        return root;
    });
    {
        RegisterTreeBuilder pstate(695, 0);
        pstate.add_child(697, 31);
        pstate.add_child(698, 30);
        pstate.add_child(699, 29);
        pstate.add_child(700, 28);
        pstate.add_child(701, 5);
        attach_tree(table, keep_tree<Tag, 30>(pstate));
    }
    keep_and_attach_trees<Tag, 31, 32>(table, [](std::uint64_t n) {
        RegisterTreeBuilder root(702 + n, 0);
        // For n = 3 the loop adds ids 737, 769, 801, 833, 865 and 897 under z3 (705), all at
        // offset 0.
        for (std::uint64_t view = 734; view <= 894; view += 32) {  // v, q, d, s, h, b
            root.add_child(view + n, 0);
        }
        return root;
    });
}

}  // namespace kavel::arch::desc::AArch64
