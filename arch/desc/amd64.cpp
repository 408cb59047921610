/*
 * Fills ids 0-140 for the x86-64 registers and builds their 18 alias trees. The rows name the
 * registers in blocks, the loop writes r8d-r15b into ids 100-123, and each tree links the 64-,
 * 32-, 16- and 8-bit views of one register. Trees 0-15 are the general registers, 16 is rip with
 * eip and ip, and 17 is rflags with eflags, flags and the single flag bits. The general-purpose
 * trees come from general_tree, which chains the views three deep and hangs the byte registers
 * under the 16-bit view.
 */
#include <string>

#include "arch/desc/filler.hpp"
#include "arch/desc/groups.hpp"

namespace kavel::arch::desc::amd64 {

namespace {

struct Tag;

// rax..rdi (64) -> eax.. (32) -> ax.. (16) -> byte registers, as (root, 32, 16) ids plus
// the byte children of the 16-bit view with their offsets.
struct GeneralTree {
    std::uint64_t r64, r32, r16;
    std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> bytes;
};

RegisterTreeBuilder general_tree(const GeneralTree& t)
{
    // Every level sits at offset 0 of its parent, so only the byte offsets move a view: ah at 8
    // gives root_and_offset (0, 8).
    RegisterTreeBuilder root(t.r64, 0);
    RegisterTreeBuilder& r16 = root.add_child(t.r32, 0).add_child(t.r16, 0);
    for (const auto& [id, offset] : t.bytes) {
        r16.add_child(id, offset);
    }
    return root;
}

RegisterTreeBuilder rflags_tree()
{
    RegisterTreeBuilder root(85, 0);
    RegisterTreeBuilder& eflags = root.add_child(86, 0);
    RegisterTreeBuilder& flags = eflags.add_child(87, 0);
    for (std::uint64_t i = 0; i < 6; ++i) {
        // Ids 135-140 sit at bits 16-21 of eflags, and because eflags is at offset 0 these are
        // also their bits within rflags.
        eflags.add_child(135 + i, 16 + i);  // rf, vm, ac, vif, vip, id
    }
    const std::uint64_t flag_offsets[] = {0, 2, 4, 6, 7, 8, 9, 10, 11, 12, 14};
    for (std::uint64_t i = 0; i < 11; ++i) {
        flags.add_child(124 + i, flag_offsets[i]);  // cf .. nt
    }
    return root;
}

}  // namespace

void fill_register_table(RegisterTable& table)
{
    // Each row's names take consecutive ids from its first_id; ids 100-123 are left for the loop
    // below.
    write_rows(table, {
        {0, {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp"}, 64, Category::general_purpose},
        {8, {"rip"}, 64, Category::pc},
        {9, {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"}, 32, Category::general_purpose},
        {17, {"eip"}, 32, Category::pc},
        {18, {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"}, 16, Category::general_purpose},
        {26, {"ip"}, 16, Category::pc},
        {27, {"cs", "ds", "es", "ss", "fs", "gs"}, 16, Category::segment_register},
        {33, {"r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"}, 64, Category::general_purpose},
        {41, {"cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", "cr7", "cr8", "cr9", "cr10", "cr11",
              "cr12", "cr13", "cr14", "cr15"}, 64, Category::control_register},
        {57, {"dr0", "dr1", "dr2", "dr3", "dr4", "dr5", "dr6", "dr7", "dr8", "dr9", "dr10", "dr11",
              "dr12", "dr13", "dr14", "dr15"}, 64, Category::debug_register},
        {73, {"stackpush", "stackpop"}, 0, Category::special_purpose},
        {75, {"gdtr_base"}, 64, Category::special_purpose},
        {76, {"gdtr_limit"}, 16, Category::special_purpose},
        {77, {"ldtr_base"}, 64, Category::special_purpose},
        {78, {"ldtr_limit"}, 20, Category::special_purpose},
        {79, {"idtr_base"}, 64, Category::special_purpose},
        {80, {"idtr_limit"}, 16, Category::special_purpose},
        {81, {"tr_base"}, 64, Category::special_purpose},
        {82, {"tr_limit"}, 20, Category::special_purpose},
        {83, {"msrs"}, 80, Category::special_purpose},
        {84, {"xcr0"}, 64, Category::simd},
        {85, {"rflags"}, 64, Category::condensed_flags},
        {86, {"eflags"}, 32, Category::condensed_flags},
        {87, {"flags"}, 16, Category::condensed_flags},
        {88, {"ah", "al", "ch", "cl", "dh", "dl", "bh", "bl", "spl", "bpl", "sil", "dil"}, 8,
         Category::general_purpose},
        {124, {"cf", "pf", "af", "zf", "sf", "tf", "if", "df", "of"}, 1, Category::flags},
        {133, {"iopl"}, 2, Category::flags},
        {134, {"nt", "rf", "vm", "ac", "vif", "vip", "id"}, 1, Category::flags},
    });
    // r8d, r8w, r8b, ..., r15b
    for (std::uint64_t n = 8; n <= 15; ++n) {
        const std::string base = "r" + std::to_string(n);
        // Three ids per register: r8 gets 100-102 and r15 gets 121-123, which fills the gap
        // between dil (99) and cf (124).
        const std::uint64_t id = 100 + 3 * (n - 8);
        table[id] = RegisterDesc{base + "d", 32, nullptr, Category::general_purpose};
        table[id + 1] = RegisterDesc{base + "w", 16, nullptr, Category::general_purpose};
        table[id + 2] = RegisterDesc{base + "b", 8, nullptr, Category::general_purpose};
    }

    // The 18 trees, in the order they are built.
    attach_tree(table, keep_tree<Tag, 0>(general_tree({0, 9, 18, {{88, 8}, {89, 0}}})));
    // The 64-bit row runs rax, rbx, rcx, rdx, but the 32- and 16-bit rows run eax, ecx, edx, ebx,
    // so the roots here are 2, 3 and 1 for rcx, rdx and rbx rather than consecutive ids.
    attach_tree(table, keep_tree<Tag, 1>(general_tree({2, 10, 19, {{90, 8}, {91, 0}}})));
    attach_tree(table, keep_tree<Tag, 2>(general_tree({3, 11, 20, {{92, 8}, {93, 0}}})));
    attach_tree(table, keep_tree<Tag, 3>(general_tree({1, 12, 21, {{94, 8}, {95, 0}}})));
    // From here on there are no high-byte registers, so there is only one byte child at offset 0:
    // rsp (7) gets esp, sp and spl.
    attach_tree(table, keep_tree<Tag, 4>(general_tree({7, 13, 22, {{96, 0}}})));
    attach_tree(table, keep_tree<Tag, 5>(general_tree({6, 14, 23, {{97, 0}}})));
    attach_tree(table, keep_tree<Tag, 6>(general_tree({4, 15, 24, {{98, 0}}})));
    attach_tree(table, keep_tree<Tag, 7>(general_tree({5, 16, 25, {{99, 0}}})));
    const auto rn = [](std::uint64_t n) {
        // This is the same id formula as the naming loop, so rn(8) gives r8 (33) over r8d 100, r8w
        // 101 and r8b 102; the root is n + 25 because r8-r15 start at id 33.
        const std::uint64_t id = 100 + 3 * (n - 8);
        return general_tree({n + 25, id, id + 1, {{id + 2, 0}}});
    };
    attach_tree(table, keep_tree<Tag, 8>(rn(8)));
    attach_tree(table, keep_tree<Tag, 9>(rn(9)));
    attach_tree(table, keep_tree<Tag, 10>(rn(10)));
    attach_tree(table, keep_tree<Tag, 11>(rn(11)));
    attach_tree(table, keep_tree<Tag, 12>(rn(12)));
    attach_tree(table, keep_tree<Tag, 13>(rn(13)));
    attach_tree(table, keep_tree<Tag, 14>(rn(14)));
    attach_tree(table, keep_tree<Tag, 15>(rn(15)));
    {
        // rip, eip and ip form a single chain, with each view at offset 0.
        RegisterTreeBuilder rip(8, 0);
        rip.add_child(17, 0).add_child(26, 0);
        attach_tree(table, keep_tree<Tag, 16>(rip));
    }
    attach_tree(table, keep_tree<Tag, 17>(rflags_tree()));
}

}  // namespace kavel::arch::desc::amd64
