/*
 * Fills ids 141-195 for the x87 and MMX registers and builds nine alias trees. Trees 0-7 put mmxN
 * under x87rN, and tree 8 splits x87status into top and its single-bit fields. The fp and st
 * registers are named but belong to no tree.
 */
#include "arch/desc/filler.hpp"
#include "arch/desc/groups.hpp"

namespace kavel::arch::desc::x87 {

namespace {

struct Tag;

RegisterTreeBuilder status_tree()
{
    // top comes first although it sits at bit 11; the order is part of the catalogue.
    RegisterTreeBuilder root(158, 0);
    root.add_child(182, 11);
    // The offsets skip 11-13, the three bits of top: x87c2 sits at 10, x87c3 at 14 and x87busy at
    // 15.
    const std::uint64_t flag_offsets[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 15};
    for (std::uint64_t i = 0; i < 13; ++i) {
        root.add_child(183 + i, flag_offsets[i]);  // x87ie .. x87busy
    }
    return root;
}

}  // namespace

void fill_register_table(RegisterTable& table)
{
    // x87r0-7 take 141-148 and fp0-7 take 149-156; the rows fill 157-165 and 182-195, and the mmx
    // and st calls fill 166-181.
    write_numbered(table, 141, "x87r", 8, 80, Category::fpu);
    write_numbered(table, 149, "fp", 8, 80, Category::fpu);
    write_rows(table, {
        {157, {"x87control", "x87status", "x87tags"}, 16, Category::fpu},
        {160, {"x87atags"}, 8, Category::fpu},
        {161, {"x87opcode"}, 11, Category::fpu},
        {162, {"x87lastcs"}, 16, Category::fpu},
        {163, {"x87lastip"}, 64, Category::fpu},
        {164, {"x87lastds"}, 16, Category::fpu},
        {165, {"x87lastdp"}, 64, Category::fpu},
        {182, {"top"}, 3, Category::fpu_flags},
        {183, {"x87ie", "x87de", "x87ze", "x87oe", "x87ue", "x87pe", "x87sf", "x87es", "x87c0",
               "x87c1", "x87c2", "x87c3", "x87busy"}, 1, Category::fpu_flags},
    });
    write_numbered(table, 166, "mmx", 8, 64, Category::simd);
    write_numbered(table, 174, "st", 8, 80, Category::fpu);

    // The MMX registers alias the physical registers, not the stack-relative ones.
    keep_and_attach_trees<Tag, 0, 8>(table, [](std::uint64_t n) {
        RegisterTreeBuilder root(141 + n, 0);
        root.add_child(166 + n, 0);
        return root;
    });
    attach_tree(table, keep_tree<Tag, 8>(status_tree()));
}

}  // namespace kavel::arch::desc::x87
