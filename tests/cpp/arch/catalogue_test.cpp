/*
 * Checks the built-in register catalogue after amd64, group by group, and checks invariants over
 * all 926 built-in registers. Each Group holds its rows as the catalogue documents them, plus the
 * expected category counts, the number of registers outside any tree and the number of distinct
 * trees. One test feeds each group's rows to expect_rows and recounts the totals over its id
 * range. A second test checks names, root pointers, tree depth and child bounds across every tree,
 * and checks that the custom slots past the built-ins hold default descriptors. The last two tests
 * pin exact tree shapes and a handful of offsets and sizes.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "arch/register.hpp"
#include "arch/register_node.hpp"
#include "catalogue_rows.hpp"

namespace {

using namespace catalogue_test;

// One architecture group: the half-open id range first_id..end_id, its rows, and totals recounted
// from the catalogue. without_tree counts registers whose root() is nullptr, and trees counts the
// distinct roots among the rest.
struct Group {
    const char* name;
    std::uint64_t first_id;
    std::uint64_t end_id;  // one past the last id
    std::vector<Row> rows;
    std::map<Cat, int> category_counts;
    int without_tree;
    int trees;
};

// Takes a by value so it can be appended to and returned without touching the caller's vector. It
// is used where one row holds two name series, e.g. w0..w29 followed by r0..r12.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The groups after amd64, row for row as the catalogue documents them.
const std::vector<Group>& groups()
{
    // Built on first call. Each group's totals follow from its rows. For x87, fpu is 8 + 8 + 1 + 1
    // + 7 + 8 = 33, fpu_flags is top plus 13 flags = 14, 24 registers are in no tree, and there
    // are 9 trees (x87r0..7 and x87status). For AArch64, 63 trees = 30 x registers + pstate + 32 z
    // registers, and r0..r12 join the x0..x12 trees.
    static const std::vector<Group> all = {
        {"x87", 141, 196,
         {
             {141, numbered("x87r", 8), {80}, Cat::fpu, Tree::root},
             {149, numbered("fp", 8), {80}, Cat::fpu, Tree::none},
             {157, {"x87control"}, {16}, Cat::fpu, Tree::none},
             {158, {"x87status"}, {16}, Cat::fpu, Tree::root},
             {159, {"x87tags", "x87atags", "x87opcode", "x87lastcs", "x87lastip", "x87lastds", "x87lastdp"},
              {16, 8, 11, 16, 64, 16, 64}, Cat::fpu, Tree::none},
             {166, numbered("mmx", 8), {64}, Cat::simd, Tree::member},
             {174, numbered("st", 8), {80}, Cat::fpu, Tree::none},
             {182, {"top"}, {3}, Cat::fpu_flags, Tree::member},
             {183, {"x87ie", "x87de", "x87ze", "x87oe", "x87ue", "x87pe", "x87sf", "x87es", "x87c0", "x87c1",
                    "x87c2", "x87c3", "x87busy"},
              {1}, Cat::fpu_flags, Tree::member},
         },
         {{Cat::fpu, 33}, {Cat::fpu_flags, 14}, {Cat::simd, 8}},
         24,
         9},
        {"sse2", 196, 317,
         {
             {196, numbered("zmm", 32), {512}, Cat::simd, Tree::root},
             {228, numbered("ymm", 32), {256}, Cat::simd, Tree::member},
             {260, numbered("xmm", 32), {128}, Cat::simd, Tree::member},
             {292, numbered("k", 8), {64}, Cat::control_register, Tree::none},
             {300, {"mxcsr"}, {32}, Cat::simd, Tree::root},
             {301, {"sse2ie", "sse2de", "sse2ze", "sse2oe", "sse2ue", "sse2pe", "sse2daz", "sse2im", "sse2dm",
                    "sse2zm", "sse2om", "sse2um", "sse2pm", "sse2r-", "sse2r+", "sse2fz"},
              {1}, Cat::simd_flags, Tree::member},
         },
         {{Cat::simd, 97}, {Cat::simd_flags, 16}, {Cat::control_register, 8}},
         8,
         33},
        {"msr", 317, 573,
         {
             {317, {"tsc", "tsc_adjust", "tsc_aux", "tsc_deadline", "mperf", "aperf", "tr12", "misc_ctl",
                    "misc_enable", "misc_feat_ctl", "efer", "platform_info", "misc_features", "sep_sel",
                    "sep_rsp", "sep_rip", "star", "lstar", "cstar", "fmask", "fs_base", "gs_base",
                    "kernel_gs_base", "pat", "mtrr_cap", "mtrr_def_type", "mtrr_fix_64k_00000",
                    "mtrr_fix_16k_80000", "mtrr_fix_16k_a0000", "mtrr_fix_4k_c0000", "mtrr_fix_4k_c8000",
                    "mtrr_fix_4k_d0000", "mtrr_fix_4k_d8000", "mtrr_fix_4k_e0000", "mtrr_fix_4k_e8000",
                    "mtrr_fix_4k_f0000", "mtrr_fix_4k_f8000"},
              {64}, Cat::msr_register, Tree::none},
             {354, concat(numbered("mtrr_phys_base_", 10), numbered("mtrr_phys_mask_", 10)), {64},
              Cat::msr_register, Tree::none},
             {374, {"smrr_phys_base", "smrr_phys_mask", "mc_address", "mc_type", "mcg_contain", "mcg_cap",
                    "mcg_status", "mcg_ctl", "mcg_ext_ctl"},
              {64}, Cat::msr_register, Tree::none},
             {383, concat(numbered("mc_ctl2_", 32), numbered("mc_ctl_", 29)), {64}, Cat::msr_register,
              Tree::none},
             {444, concat(numbered("mc_status_", 29), numbered("mc_addr_", 29)), {64}, Cat::msr_register,
              Tree::none},
             {502, numbered("mc_misc_", 29), {64}, Cat::msr_register, Tree::none},
             {531, {"mcg_rax", "mcg_rbx", "mcg_rcx", "mcg_rdx", "mcg_rsi", "mcg_rdi", "mcg_rbp", "mcg_rsp",
                    "mcg_rflags", "mcg_rip", "mcg_misc", "mcg_res1", "mcg_res2", "mcg_res3", "mcg_res4",
                    "mcg_res5", "mcg_r8", "mcg_r9", "mcg_r10", "mcg_r11", "mcg_r12", "mcg_r13", "mcg_r14",
                    "mcg_r15"},
              {64}, Cat::msr_register, Tree::none},
             {555, {"perf_status", "perf_ctl", "clock_modulation", "therm_interrupt", "therm_status",
                    "therm2_ctl", "apic_base", "bndcfgs", "xss", "smbase"},
              {64}, Cat::msr_register, Tree::none},
             {565, numbered("pmc_", 8), {64}, Cat::msr_register, Tree::none},
         },
         {{Cat::msr_register, 256}},
         256,
         0},
        {"AArch32", 573, 595,
         {
             {573, numbered("r", 13), {32}, Cat::general_purpose, Tree::none},
             {586, {"cpsr"}, {32}, Cat::condensed_flags, Tree::root},
             {587, {"sp", "lr"}, {32}, Cat::general_purpose, Tree::none},
             {589, {"pc"}, {32}, Cat::pc, Tree::none},
             {590, {"nf", "zf", "cf", "vf", "thumb"}, {1}, Cat::flags, Tree::member},
         },
         {{Cat::general_purpose, 15}, {Cat::condensed_flags, 1}, {Cat::pc, 1}, {Cat::flags, 5}},
         16,
         1},
        {"AArch64", 595, 926,
         {
             {595, numbered("x", 30), {64}, Cat::general_purpose, Tree::root},
             {625, concat(numbered("w", 30), numbered("r", 13)), {32}, Cat::general_purpose, Tree::member},
             {668, {"sp"}, {64}, Cat::general_purpose, Tree::none},
             {669, {"sp_el0", "sp_el1", "sp_el2", "sp_el3"}, {64}, Cat::msr_register, Tree::none},
             {673, {"lr"}, {64}, Cat::general_purpose, Tree::none},
             {674, {"elr_el1", "elr_el2", "elr_el3", "tpidr_el0", "tpidr_el1", "tpidr_el2", "tpidr_el3",
                    "ttbr0_el1", "ttbr0_el2", "ttbr0_el3", "vttbr_el2", "ttbr1_el1", "ttbr1_el2", "tcr_el1",
                    "tcr_el2", "tcr_el3", "vtcr_el2", "sctlr_el1", "sctlr_el2", "sctlr_el3", "hcr_el2"},
              {64}, Cat::msr_register, Tree::none},
             {695, {"pstate"}, {32}, Cat::condensed_flags, Tree::root},
             {696, {"pc"}, {64}, Cat::pc, Tree::none},
             {697, {"nf", "zf", "cf", "vf", "thumb"}, {1}, Cat::flags, Tree::member},
             {702, numbered("z", 32), {2048}, Cat::simd, Tree::root},
             {734, concat(numbered("v", 32), numbered("q", 32)), {128}, Cat::simd, Tree::member},
             {798, numbered("d", 32), {64}, Cat::simd, Tree::member},
             {830, numbered("s", 32), {32}, Cat::simd, Tree::member},
             {862, numbered("h", 32), {16}, Cat::simd, Tree::member},
             {894, numbered("b", 32), {8}, Cat::simd, Tree::member},
         },
         {{Cat::simd, 224}, {Cat::general_purpose, 75}, {Cat::msr_register, 25}, {Cat::flags, 5},
          {Cat::condensed_flags, 1}, {Cat::pc, 1}},
         28,
         63},
    };
    return all;
}

TEST(Catalogue, EveryGroupMatchesItsRows)
{
    for (const Group& group : groups()) {
        // SCOPED_TRACE tags every failure in this iteration with the group name.
        SCOPED_TRACE(group.name);
        // expect_rows returns one past the last id of the rows. Comparing that with end_id also
        // catches rows missing at the end of the group.
        EXPECT_EQ(expect_rows(group.rows, group.first_id), group.end_id);

        std::map<Cat, int> counts;
        std::set<const RegisterNode*> roots;
        int without_tree = 0;
        for (std::uint64_t id = group.first_id; id < group.end_id; ++id) {
            const Register reg(id);
            ++counts[reg.category()];
            // Roots are collected by node address, so a tree shared by many members counts once.
            if (reg.root() == nullptr) {
                ++without_tree;
            } else {
                roots.insert(reg.root());
            }
        }
        // Comparing whole maps also fails on a category that the expected map leaves out.
        EXPECT_EQ(counts, group.category_counts);
        EXPECT_EQ(without_tree, group.without_tree);
        EXPECT_EQ(static_cast<int>(roots.size()), group.trees);
    }
}

// Properties that hold across all 926 built-in registers and 124 trees.
TEST(Catalogue, TreesAndNamesAreConsistent)
{
    // Names need only be unique within a group: sp, pc, r0 and nf appear in both AArch32 and
    // AArch64.
    const std::pair<std::uint64_t, std::uint64_t> group_ranges[] = {
        {0, 141}, {141, 196}, {196, 317}, {317, 573}, {573, 595}, {595, 926}};
    for (const auto& [first, end] : group_ranges) {
        std::set<std::string> names;
        for (std::uint64_t id = first; id < end; ++id) {
            const std::string& name = Register(id).desc().name;
            EXPECT_FALSE(name.empty()) << id;
            EXPECT_TRUE(names.insert(name).second) << "name repeated within its group: " << name;
        }
    }

    std::set<const RegisterNode*> roots;
    std::size_t members = 0;
    // A register outside any tree must act as its own root at offset 0. Any other register must be
    // found in the tree its root points at, and that root must have no parent.
    for (std::uint64_t id = 0; id < kavel::arch::builtin_register_count; ++id) {
        const Register reg(id);
        if (reg.root() == nullptr) {
            EXPECT_TRUE(reg.is_root());
            EXPECT_EQ(reg.root_and_offset(), (std::pair<std::uint64_t, std::uint64_t>{id, 0}));
            continue;
        }
        // members counts every register that has a root, roots included: 926 minus the 382
        // registers outside trees gives 544.
        ++members;
        ASSERT_NE(reg.node(), nullptr) << "id " << id << " is missing from the tree it points to";
        EXPECT_EQ(reg.root()->parent(), nullptr) << id;
        roots.insert(reg.root());
    }
    // 124 trees = 18 amd64 + 9 x87 + 33 sse2 + 1 AArch32 + 63 AArch64; the msr group adds none.
    EXPECT_EQ(roots.size(), 124u);
    EXPECT_EQ(members, 544u);

    std::size_t largest = 0;
    for (const RegisterNode* root : roots) {
        std::size_t nodes = 0;
        // Walks each tree in pre-order. Depth is counted by climbing parent pointers, and no node
        // lies more than three levels below its root, as with rax, eax, ax, ah.
        for (const RegisterNode& node : *root) {
            ++nodes;
            SCOPED_TRACE("node " + std::to_string(node.reg().id()));
            EXPECT_EQ(node.reg().root(), root) << "a tree member must point at its own root";
            int depth = 0;
            for (const RegisterNode* up = node.parent(); up != nullptr; up = up->parent()) {
                ++depth;
            }
            EXPECT_LE(depth, 3);
            for (const RegisterNode& child : node.children()) {
                EXPECT_EQ(child.parent(), &node);
                // A child must fit inside its parent: its offset plus its size stays within the
                // parent's bits. For example, x87status's top starts at 11 and its 3 bits end at
                // 14, within 16.
                EXPECT_LE(child.bit_offset() + child.reg().size_bits(), node.reg().size_bits())
                    << "child " << child.reg().id() << " overflows its parent";
            }
        }
        largest = std::max(largest, nodes);
    }
    // The largest tree is rflags: rflags, eflags, flags and 17 flags make 20 nodes.
    EXPECT_EQ(largest, 20u);

    // Ids from the built-ins up to register_table_size must hold default descriptors. That holds
    // only if every test that declares custom registers restores them, as CustomRegisterGuard
    // does.
    for (std::uint64_t id = kavel::arch::builtin_register_count; id < kavel::arch::register_table_size; ++id) {
        const auto& slot = kavel::arch::register_table[id];
        EXPECT_TRUE(slot.name.empty() && slot.size_bits == 0 && slot.root == nullptr &&
                    slot.category == Cat::general_purpose)
            << "custom slot " << id << " is not empty";
    }
}

TEST(Catalogue, TreesInListedShape)
{
    struct Case {
        std::uint64_t root;
        std::string shape;
    };
    // Children are listed in id order, not by offset: x87status lists top at bit 11 before the
    // flags at 0..10, then c3 and busy at 14 and 15. zmm views nest (zmm, ymm, xmm), while AArch64
    // z views are all direct children of z. x0..x12 have both w and r children, x13 onward only w.
    // The cpsr and pstate flags sit at bits 31, 30, 29, 28 and 5.
    const Case cases[] = {
        {141, "141@0 .166@0 "},
        {148, "148@0 .173@0 "},
        {158, "158@0 .182@11 .183@0 .184@1 .185@2 .186@3 .187@4 .188@5 .189@6 .190@7 .191@8 .192@9 .193@10 "
              ".194@14 .195@15 "},
        {196, "196@0 .228@0 ..260@0 "},
        {227, "227@0 .259@0 ..291@0 "},
        {300, "300@0 .301@0 .302@1 .303@2 .304@3 .305@4 .306@5 .307@6 .308@7 .309@8 .310@9 .311@10 "
              ".312@11 .313@12 .314@13 .315@14 .316@15 "},
        {586, "586@0 .590@31 .591@30 .592@29 .593@28 .594@5 "},
        {595, "595@0 .625@0 .655@0 "},
        {607, "607@0 .637@0 .667@0 "},
        {608, "608@0 .638@0 "},
        {624, "624@0 .654@0 "},
        {695, "695@0 .697@31 .698@30 .699@29 .700@28 .701@5 "},
        {702, "702@0 .734@0 .766@0 .798@0 .830@0 .862@0 .894@0 "},
        {733, "733@0 .765@0 .797@0 .829@0 .861@0 .893@0 .925@0 "},
    };
    for (const Case& c : cases) {
        const Register reg(c.root);
        ASSERT_NE(reg.root(), nullptr) << c.root;
        // Each listed id must be the root of its own tree, not just a member of one.
        EXPECT_EQ(reg.root()->reg(), reg) << c.root;
        EXPECT_EQ(shape(*reg.root()), c.shape) << c.root;
    }
}

TEST(Catalogue, OffsetsAndSizesThatAreEasyToGetWrong)
{
    // top is 3 bits at offset 11. byte_offset floors 11 / 8 to 1, and size_bytes rounds 3 bits up
    // to 1.
    const Register top(182);
    EXPECT_EQ(top.node()->byte_offset(), 1u);
    EXPECT_EQ(top.node()->root_bit_offset(), 11u);
    EXPECT_EQ(top.size_bytes(), 1u);
    EXPECT_EQ(Register(161).size_bytes(), 2u);   // x87opcode, 11 bits
    EXPECT_EQ(Register(702).size_bytes(), 256u);  // z0, 2048 bits
    EXPECT_EQ(Register(174).node(), nullptr);     // st0 aliases nothing
    EXPECT_EQ(Register(166).root_and_offset(), (std::pair<std::uint64_t, std::uint64_t>{141, 0}));

    // xmm5 is 260 + 5. Its parent is ymm5 at 228 + 5, and its root is zmm5 at 196 + 5.
    const RegisterNode* xmm5 = Register(265).node();
    ASSERT_NE(xmm5, nullptr);
    EXPECT_EQ(xmm5->parent()->reg(), Register(233));
    EXPECT_EQ(xmm5->root().reg(), Register(201));

    // nf (590) sits at bit 31 of cpsr and thumb (594) at bit 5. sse2r+ (315) is 301 + 14 and sits
    // at bit 14 of mxcsr.
    EXPECT_EQ(Register(590).root_and_offset(), (std::pair<std::uint64_t, std::uint64_t>{586, 31}));
    EXPECT_EQ(Register(594).root_and_offset(), (std::pair<std::uint64_t, std::uint64_t>{586, 5}));
    EXPECT_EQ(Register(315).root_and_offset(), (std::pair<std::uint64_t, std::uint64_t>{300, 14}));

    // q0 is 734 + 32. z0 has six direct children, so q0 sees five siblings, the first of them v0
    // at 734.
    const RegisterNode* q0 = Register(766).node();
    ASSERT_NE(q0, nullptr);
    EXPECT_EQ(q0->parent()->reg(), Register(702)) << "views of z0 are siblings, not nested";
    ASSERT_EQ(q0->siblings().size(), 5u);
    EXPECT_EQ(q0->siblings()[0]->reg(), Register(734));
}

}  // namespace
