/*
 * Checks the amd64 part of the built-in register catalogue and the alias-tree API built on it. A
 * literal table of rows is compared register by register through the shared expect_rows helper.
 * Category counts and exact tree shapes over ids 0 to 140 are then pinned down. Further tests walk
 * single RegisterNode trees (parents, siblings, leaves, pre-order iteration, moves) and Register's
 * accessors. The last test declares custom registers into the process-wide table and relies on
 * CustomRegisterGuard to put the custom slots and register_count back when it ends.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "arch/register.hpp"
#include "arch/register_node.hpp"
#include "catalogue_rows.hpp"

namespace {

using namespace catalogue_test;

// Builds the 24 names of the r8..r15 sub-registers in id order, d then w then b for each number
// (r8d, r8w, r8b, r9d, ...). The row at id 100 pairs them with sizes 32, 16, 8 repeating.
std::vector<std::string> rn_views()
{
    std::vector<std::string> names;
    for (int n = 8; n <= 15; ++n) {
        for (const char* suffix : {"d", "w", "b"}) {
            names.push_back("r" + std::to_string(n) + suffix);
        }
    }
    return names;
}

// The amd64 table, row for row.
const std::vector<Row>& amd64_rows()
{
    // Built on first call and kept for the rest of the process. Rows must follow each other
    // without gaps: each first_id is the previous first_id plus its name count, e.g. 88 plus 12
    // names gives 100. The 64-bit row is ordered rax, rbx, rcx, rdx, but the 32-bit row is ordered
    // eax, ecx, edx, ebx, so an alias is not at a fixed id distance from its root.
    static const std::vector<Row> rows = {
        {0, {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp"}, {64}, Cat::general_purpose, Tree::root},
        {8, {"rip"}, {64}, Cat::pc, Tree::root},
        {9, {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"}, {32}, Cat::general_purpose, Tree::member},
        {17, {"eip"}, {32}, Cat::pc, Tree::member},
        {18, {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"}, {16}, Cat::general_purpose, Tree::member},
        {26, {"ip"}, {16}, Cat::pc, Tree::member},
        {27, {"cs", "ds", "es", "ss", "fs", "gs"}, {16}, Cat::segment_register, Tree::none},
        {33, {"r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"}, {64}, Cat::general_purpose, Tree::root},
        {41, numbered("cr", 16), {64}, Cat::control_register, Tree::none},
        {57, numbered("dr", 16), {64}, Cat::debug_register, Tree::none},
        {73, {"stackpush"}, {0}, Cat::special_purpose, Tree::none},
        {74, {"stackpop"}, {0}, Cat::special_purpose, Tree::none},
        {75, {"gdtr_base"}, {64}, Cat::special_purpose, Tree::none},
        {76, {"gdtr_limit"}, {16}, Cat::special_purpose, Tree::none},
        {77, {"ldtr_base"}, {64}, Cat::special_purpose, Tree::none},
        {78, {"ldtr_limit"}, {20}, Cat::special_purpose, Tree::none},
        {79, {"idtr_base"}, {64}, Cat::special_purpose, Tree::none},
        {80, {"idtr_limit"}, {16}, Cat::special_purpose, Tree::none},
        {81, {"tr_base"}, {64}, Cat::special_purpose, Tree::none},
        {82, {"tr_limit"}, {20}, Cat::special_purpose, Tree::none},
        {83, {"msrs"}, {80}, Cat::special_purpose, Tree::none},
        {84, {"xcr0"}, {64}, Cat::simd, Tree::none},
        {85, {"rflags"}, {64}, Cat::condensed_flags, Tree::root},
        {86, {"eflags"}, {32}, Cat::condensed_flags, Tree::member},
        {87, {"flags"}, {16}, Cat::condensed_flags, Tree::member},
        {88, {"ah", "al", "ch", "cl", "dh", "dl", "bh", "bl", "spl", "bpl", "sil", "dil"}, {8},
         Cat::general_purpose, Tree::member},
        {100, rn_views(), {32, 16, 8, 32, 16, 8, 32, 16, 8, 32, 16, 8, 32, 16, 8, 32, 16, 8, 32, 16, 8, 32, 16, 8},
         Cat::general_purpose, Tree::member},
        {124, {"cf", "pf", "af", "zf", "sf", "tf", "if", "df", "of", "iopl", "nt"},
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1}, Cat::flags, Tree::member},
        {135, {"rf", "vm", "ac", "vif", "vip", "id"}, {1}, Cat::flags, Tree::member},
    };
    return rows;
}

TEST(Amd64, EveryRowMatchesTheTable)
{
    // The last row starts at 135 with six names, so the table ends at 141, one past the last
    // rflags flag.
    EXPECT_EQ(expect_rows(amd64_rows(), 0), 141u);
}

TEST(Amd64, CategoryCounts)
{
    // std::map starts each count at zero on first use, so a category that never occurs reads as 0.
    std::map<Cat, int> counts;
    int without_tree = 0;
    // Ids 0..140 are the 141 amd64 registers. The bool from the nullptr comparison adds 1 for each
    // register that is outside any tree.
    for (std::uint64_t id = 0; id <= 140; ++id) {
        ++counts[Register(id).category()];
        without_tree += Register(id).root() == nullptr;
    }
    // 68 is four rows of 8 (the 64-, 32- and 16-bit registers and r8..r15), plus the 12 byte
    // registers, plus the 24 r8..r15 views.
    EXPECT_EQ(counts[Cat::general_purpose], 68);
    EXPECT_EQ(counts[Cat::flags], 17);
    EXPECT_EQ(counts[Cat::control_register], 16);
    EXPECT_EQ(counts[Cat::debug_register], 16);
    EXPECT_EQ(counts[Cat::special_purpose], 11);
    EXPECT_EQ(counts[Cat::segment_register], 6);
    EXPECT_EQ(counts[Cat::pc], 3);
    EXPECT_EQ(counts[Cat::condensed_flags], 3);
    EXPECT_EQ(counts[Cat::simd], 1);
    // 50 is 6 segment + 16 control + 16 debug + 11 special-purpose + xcr0, exactly the Tree::none
    // rows.
    EXPECT_EQ(without_tree, 50);
}

TEST(Amd64, TreesInListedShape)
{
    struct Case {
        std::uint64_t root;
        std::string shape;
    };
    // Root ids follow the 64-bit row order while the 32-bit row does not, so rcx (2) owns 10 and
    // rbx (1) owns 12. Only the first four trees have a high byte at offset 8; rsp, rbp, rsi and
    // rdi end in a single low byte. In the rflags tree, flags 124..134 hang under the 16-bit flags
    // (87), while 135..140 hang under eflags (86) at offsets 16 to 21, which lie past the 16 bits
    // of flags.
    const Case cases[] = {
        {0, "0@0 .9@0 ..18@0 ...88@8 ...89@0 "},
        {2, "2@0 .10@0 ..19@0 ...90@8 ...91@0 "},
        {3, "3@0 .11@0 ..20@0 ...92@8 ...93@0 "},
        {1, "1@0 .12@0 ..21@0 ...94@8 ...95@0 "},
        {7, "7@0 .13@0 ..22@0 ...96@0 "},
        {6, "6@0 .14@0 ..23@0 ...97@0 "},
        {4, "4@0 .15@0 ..24@0 ...98@0 "},
        {5, "5@0 .16@0 ..25@0 ...99@0 "},
        {33, "33@0 .100@0 ..101@0 ...102@0 "},
        {40, "40@0 .121@0 ..122@0 ...123@0 "},
        {8, "8@0 .17@0 ..26@0 "},
        {85, "85@0 .86@0 ..87@0 ...124@0 ...125@2 ...126@4 ...127@6 ...128@7 ...129@8 ...130@9 "
             "...131@10 ...132@11 ...133@12 ...134@14 ..135@16 ..136@17 ..137@18 ..138@19 ..139@20 "
             "..140@21 "},
    };
    // ASSERT stops the test at the first register without a tree, and streaming c.root names the
    // failing case.
    for (const Case& c : cases) {
        const Register reg(c.root);
        ASSERT_NE(reg.root(), nullptr) << c.root;
        EXPECT_EQ(shape(*reg.root()), c.shape) << c.root;
    }
}

TEST(RegisterNode, NavigationInTheRaxTree)
{
    // ah is register 88. Its chain is rax, eax, ax, ah with bit offsets 0, 0, 0, 8, so
    // root_bit_offset sums to 8 and byte_offset is 8 / 8 = 1.
    const RegisterNode* ah = Register(88).node();
    ASSERT_NE(ah, nullptr);
    EXPECT_EQ(ah->byte_offset(), 1u);
    EXPECT_EQ(ah->root_bit_offset(), 8u);
    EXPECT_EQ(ah->root().reg(), Register(0));
    EXPECT_EQ(ah->parent()->reg(), Register(18));
    // siblings() leaves out the node itself, so of ax's two children only al (89) is returned.
    ASSERT_EQ(ah->siblings().size(), 1u);
    EXPECT_EQ(ah->siblings()[0]->reg(), Register(89));

    // A root has no parent, is its own root and has no siblings.
    const RegisterNode& rax = *Register(0).root();
    EXPECT_EQ(rax.parent(), nullptr);
    EXPECT_EQ(&rax.root(), &rax);
    EXPECT_EQ(rax.root_bit_offset(), 0u);
    EXPECT_TRUE(rax.siblings().empty());

    // leaves() appends to the vector it is given, which is why the vector is cleared before reuse.
    // A leaf passed in yields just itself.
    std::vector<const RegisterNode*> leaves;
    RegisterNode::leaves(rax, leaves);
    ASSERT_EQ(leaves.size(), 2u);
    EXPECT_EQ(leaves[0]->reg(), Register(88));
    EXPECT_EQ(leaves[1]->reg(), Register(89));
    leaves.clear();
    RegisterNode::leaves(*Register(89).node(), leaves);
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0]->reg(), Register(89));

    // find searches only the given tree. rbx (1) is a valid register but belongs to another tree,
    // so the result is nullptr.
    EXPECT_EQ(RegisterNode::find(rax, 89), Register(89).node());
    EXPECT_EQ(RegisterNode::find(rax, 1), nullptr);
}

TEST(RegisterNode, FlagsInsideRflags)
{
    // iopl (133) is the 2-bit flag at offset 12 in flags. flags sits at 0 in eflags and eflags at
    // 0 in rflags, so its root offset is 12.
    const Register iopl(133);
    EXPECT_EQ(iopl.node()->root_bit_offset(), 12u);
    EXPECT_EQ(iopl.node()->root().reg(), Register(85));
    const Register if_flag(130);
    EXPECT_EQ(if_flag.desc().name, "if");
    EXPECT_EQ(if_flag.size_bits(), 1u);
    EXPECT_EQ(if_flag.node()->parent()->reg(), Register(87));
    EXPECT_EQ(if_flag.node()->bit_offset(), 9u);
    EXPECT_EQ(if_flag.root()->reg(), Register(85));
    // rf (135) is a child of eflags at bit 16, and eflags is at 0 in rflags, giving {85, 16}.
    EXPECT_EQ(Register(135).root_and_offset(), (std::pair<std::uint64_t, std::uint64_t>{85, 16}));
}

TEST(RegisterNode, PreorderIterationAndMoves)
{
    std::vector<std::uint64_t> ids;
    // A range-for over a root walks the tree in pre-order: a node first, then each child's whole
    // subtree before the next child.
    for (const RegisterNode& node : *Register(0).root()) {
        ids.push_back(node.reg().id());
    }
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 9, 18, 88, 89}));

    // The builder is given 99 as the root offset, yet the built root reports 0.
    kavel::arch::RegisterTreeBuilder builder(5, 99);
    // add_child returns a reference to the new child, so grandchildren can be added under it. Here
    // 7 sits at bit 1 of 6, and 6 sits at bit 8 of the root.
    auto& child = builder.add_child(6, 8);
    child.add_child(7, 1);
    builder.add_child(8, 0);
    kavel::arch::RegisterNode tree = builder.build();
    EXPECT_EQ(tree.bit_offset(), 0u) << "a root's offset is 0 whatever the builder holds";
    // After the move, each child's parent pointer must lead to the new node rather than the
    // moved-from one. The grandchild's root offset of 8 + 1 = 9 shows the parent chain is still
    // intact.
    kavel::arch::RegisterNode moved(std::move(tree));
    for (const auto& c : moved.children()) {
        EXPECT_EQ(c.parent(), &moved);
    }
    EXPECT_EQ(moved.children()[0].children()[0].parent(), &moved.children()[0]);
    EXPECT_EQ(moved.children()[0].children()[0].root_bit_offset(), 9u);

    // A tree of one's own is walked with the non-const iterator, in the same order, node for node.
    static_assert(std::is_same_v<decltype(*moved.begin()), RegisterNode&>);
    // Both iterators must visit the same node objects, compared by address, in the order 5, 6, 7,
    // 8.
    std::vector<const RegisterNode*> walked;
    for (RegisterNode& node : moved) {
        walked.push_back(&node);
    }
    std::vector<const RegisterNode*> walked_const;
    for (const RegisterNode& node : std::as_const(moved)) {
        walked_const.push_back(&node);
    }
    EXPECT_EQ(walked, walked_const);
    ASSERT_EQ(walked.size(), 4u);
    EXPECT_EQ(walked[2], &moved.children()[0].children()[0]) << "the grandchild comes before the second child";
    EXPECT_EQ(walked[3]->reg().id(), 8u);
}

TEST(Register, Accessors)
{
    // size_bytes rounds bits up to whole bytes: 1 bit gives 1, 80 gives 10, 0 gives 0, and
    // ldtr_limit's 20 bits give 3.
    EXPECT_EQ(Register(124).size_bytes(), 1u);
    EXPECT_EQ(Register(83).size_bytes(), 10u);
    EXPECT_EQ(Register(73).size_bytes(), 0u);
    EXPECT_EQ(Register(78).size_bytes(), 3u);

    // cr0 is in no tree, so it has no node, yet it counts as its own root at offset 0.
    const Register cr0(41);
    EXPECT_EQ(cr0.node(), nullptr);
    EXPECT_TRUE(cr0.is_root());
    EXPECT_EQ(cr0.root_and_offset(), (std::pair<std::uint64_t, std::uint64_t>{41, 0}));

    const Register ah(88);
    EXPECT_FALSE(ah.is_root());
    EXPECT_TRUE(Register(0).is_root());
    // ah's pair is the id of its tree root and ah's bit offset inside that root.
    EXPECT_EQ(ah.root_and_offset(), (std::pair<std::uint64_t, std::uint64_t>{0, 8}));

    std::ostringstream os;
    os << Register(0);
    EXPECT_EQ(os.str(), "Register(rax)");
    EXPECT_EQ(std::string(kavel::arch::register_name(Register(130))), "if");
    EXPECT_TRUE(Register(1) < Register(2));
    EXPECT_EQ(Register(3), Register(3));
}

TEST(Register, CheckIdAndCustomRegisters)
{
    using kavel::arch::check_register_id;
    using kavel::arch::declare_custom_registers;
    using kavel::arch::RegisterDesc;
    // The guard copies the custom slots and register_count now and writes them back when the test
    // ends, including when FAIL or an ASSERT leaves early.
    const CustomRegisterGuard guard;
    // With no custom registers declared, 925 is the last valid id (926 built-ins, ids 0..925), and
    // any higher id throws out_of_range.
    EXPECT_EQ(check_register_id(925), 925u);
    EXPECT_THROW(check_register_id(926), std::out_of_range);
    try {
        check_register_id(~0ull);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "The requested register id is out of range");
    }

    // Custom registers take ids from 926 in list order, so three of them make 926..928 valid and
    // put c1 at 927.
    declare_custom_registers({{"c0", 8, nullptr, Cat::fpu}, {"c1", 16, nullptr, Cat::simd}, {"c2", 1, nullptr, Cat::flags}});
    EXPECT_EQ(check_register_id(928), 928u);
    EXPECT_THROW(check_register_id(929), std::out_of_range);
    EXPECT_EQ(Register(927).desc().name, "c1");
    // A new declaration replaces the previous set instead of adding to it. One register makes 927
    // invalid again, and 926 now names d0.
    declare_custom_registers({{"d0", 8, nullptr, Cat::fpu}});
    EXPECT_THROW(check_register_id(927), std::out_of_range);
    EXPECT_EQ(Register(926).desc().name, "d0");

    // 255 custom registers fit, which raises register_count to 926 + 255 = 1181.
    std::vector<RegisterDesc> many(255, RegisterDesc{"x", 8, nullptr, Cat::fpu});
    declare_custom_registers(many);
    EXPECT_EQ(kavel::arch::register_count, 926u + 255u);
    // A 256th entry makes the whole declaration fail. The renamed first entry is not written, the
    // count stays at 1181, and slot 926 still reads x.
    many.push_back(many.back());
    many[0].name = "changed";
    try {
        declare_custom_registers(many);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Cannot declare more custom registers than custom_register_count.");
    }
    EXPECT_EQ(kavel::arch::register_count, 926u + 255u);
    EXPECT_EQ(Register(926).desc().name, "x");

    // An empty list removes every custom register, putting register_count back at the built-in
    // 926.
    declare_custom_registers({});
    EXPECT_EQ(kavel::arch::register_count, 926u);
}

}  // namespace
