/*
 * Fills ids 196-316 for the vector and mask registers and builds 33 alias trees. Trees 0-31 nest
 * xmmN inside ymmN inside zmmN, and tree 32 splits mxcsr into its 16 one-bit fields.
 */
#include "arch/desc/filler.hpp"
#include "arch/desc/groups.hpp"

namespace kavel::arch::desc::sse2 {

namespace {

struct Tag;

}  // namespace

void fill_register_table(RegisterTable& table)
{
    write_numbered(table, 196, "zmm", 32, 512, Category::simd);
    write_numbered(table, 228, "ymm", 32, 256, Category::simd);
    write_numbered(table, 260, "xmm", 32, 128, Category::simd);
    // k0-k7 belong to no tree.
    write_numbered(table, 292, "k", 8, 64, Category::control_register);
    write_rows(table, {
        {300, {"mxcsr"}, 32, Category::simd},
        {301, {"sse2ie", "sse2de", "sse2ze", "sse2oe", "sse2ue", "sse2pe", "sse2daz", "sse2im",
               "sse2dm", "sse2zm", "sse2om", "sse2um", "sse2pm", "sse2r-", "sse2r+", "sse2fz"},
         1, Category::simd_flags},
    });

    keep_and_attach_trees<Tag, 0, 32>(table, [](std::uint64_t n) {
        RegisterTreeBuilder root(196 + n, 0);
        // This is a chain, not siblings: for n = 5, zmm5 (201) holds ymm5 (233), which holds xmm5
        // (265), all at offset 0.
        root.add_child(228 + n, 0).add_child(260 + n, 0);
        return root;
    });
    {
        // Bit b of mxcsr is the field of id 301 + b.
        RegisterTreeBuilder mxcsr(300, 0);
        for (std::uint64_t bit = 0; bit < 16; ++bit) {
            mxcsr.add_child(301 + bit, bit);
        }
        attach_tree(table, keep_tree<Tag, 32>(mxcsr));
    }
}

}  // namespace kavel::arch::desc::sse2
