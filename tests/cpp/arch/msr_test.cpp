/*
 * Tests the two-way map between register ids 317 to 572 and 32-bit MSR numbers. expected_pairs
 * rebuilds the 256 expected pairs. One test checks every pair in both directions and the ends of
 * the map, one checks lookups against catalogue names, and one checks that keys outside the map
 * throw std::out_of_range with the bimap's message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arch/msr.hpp"

namespace {

using kavel::arch::Register;
namespace msr = kavel::arch::desc::msr;

// One expected entry: a register id and the MSR number it must map to in both directions.
struct Pair {
    std::uint64_t id;
    std::uint32_t msr;
};

// The 256 pairs: the irregular ones listed, the banked families by their numbering rule.
std::vector<Pair> expected_pairs()
{
    // The 56 pairs with no numbering rule cover ids 317 to 353, 374 to 382 and 555 to 564. The ids
    // between those runs are left to the families below.
    std::vector<Pair> pairs = {
        {317, 0x10},       {318, 0x3B},       {319, 0xC0000103}, {320, 0x6E0},      {321, 0xE7},
        {322, 0xE8},       {323, 0xE},        {324, 0x119},      {325, 0x1A0},      {326, 0x1A4},
        {327, 0xC0000080}, {328, 0xCE},       {329, 0x140},      {330, 0x174},      {331, 0x175},
        {332, 0x176},      {333, 0xC0000081}, {334, 0xC0000082}, {335, 0xC0000083}, {336, 0xC0000084},
        {337, 0xC0000100}, {338, 0xC0000101}, {339, 0xC0000102}, {340, 0x277},      {341, 0xFE},
        {342, 0x2FF},      {343, 0x250},      {344, 0x258},      {345, 0x259},      {346, 0x268},
        {347, 0x269},      {348, 0x26A},      {349, 0x26B},      {350, 0x26C},      {351, 0x26D},
        {352, 0x26E},      {353, 0x26F},      {374, 0x1F2},      {375, 0x1F3},      {376, 0x0},
        {377, 0x1},        {378, 0x178},      {379, 0x179},      {380, 0x17A},      {381, 0x17B},
        {382, 0x4D0},      {555, 0x198},      {556, 0x199},      {557, 0x19A},      {558, 0x19B},
        {559, 0x19C},      {560, 0x19D},      {561, 0x1B},       {562, 0xD90},      {563, 0xDA0},
        {564, 0x9E},
    };
    // A run of count consecutive ids starting at first_id, whose numbers start at first_msr and
    // rise by step for each id.
    struct Family {
        std::uint64_t first_id;
        std::uint32_t count, first_msr, step;
    };
    // The nine families fill 200 ids, which makes 256 with the 56 listed pairs. For example, {364,
    // 10, 0x201, 2} gives ids 364 to 373 the odd numbers 0x201 to 0x213.
    const Family families[] = {
        {354, 10, 0x200, 2}, {364, 10, 0x201, 2}, {383, 32, 0x280, 1}, {415, 29, 0x400, 4},
        {444, 29, 0x401, 4}, {473, 29, 0x402, 4}, {502, 29, 0x403, 4}, {531, 24, 0x180, 1},
        {565, 8, 0xC1, 1},
    };
    for (const Family& f : families) {
        for (std::uint32_t n = 0; n < f.count; ++n) {
            // For example, {383, 32, 0x280, 1} at n = 31 yields id 414 with number 0x29F.
            pairs.push_back({f.first_id + n, f.first_msr + f.step * n});
        }
    }
    return pairs;
}

TEST(MsrNumberMap, EveryPairBothWays)
{
    const std::vector<Pair> pairs = expected_pairs();
    // ASSERT stops the test if the rebuilt list has the wrong size, before the per-pair checks run
    // on a bad list.
    ASSERT_EQ(pairs.size(), 256u);
    EXPECT_EQ(msr::msr_number_map.size(), 256u);
    for (const Pair& p : pairs) {
        // The streamed value labels a failed check with the number in hex, or with the id.
        EXPECT_EQ(msr::register_from_msr(p.msr), Register(p.id)) << std::hex << p.msr;
        EXPECT_EQ(msr::msr_from_register(Register(p.id)), p.msr) << p.id;
    }
    // Exactly the msr group has numbers.
    EXPECT_EQ(msr::msr_number_map.right.begin()->second, 0x10u);
    // The right view is ordered by register, so its begin and rbegin are the lowest and highest
    // keyed ids, 317 and 572.
    EXPECT_EQ(msr::msr_number_map.right.begin()->first, Register(317));
    EXPECT_EQ(msr::msr_number_map.right.rbegin()->first, Register(572));
}

TEST(MsrNumberMap, NamedLookups)
{
    struct Case {
        const char* name;
        std::uint32_t msr;
    };
    const Case cases[] = {
        {"efer", 0xC0000080}, {"mc_address", 0x0},  {"mtrr_phys_mask_9", 0x213}, {"mc_misc_28", 0x473},
        {"pmc_7", 0xC8},      {"mc_ctl_1", 0x404},   {"mcg_r15", 0x197},          {"tsc", 0x10},
    };
    for (const Case& c : cases) {
        // Each case goes from number to register, then reads that register's catalogue name, so
        // both the map and the catalogue must agree.
        EXPECT_EQ(msr::register_from_msr(c.msr).desc().name, c.name);
    }
}

TEST(MsrNumberMap, AbsentKeys)
{
    // 0x3A and 0xFFFFFFFF are not among the expected numbers. Ids 0, 316 and 573 lie outside 317
    // to 572.
    const std::function<void()> calls[] = {
        [] { msr::register_from_msr(0x3A); },
        [] { msr::register_from_msr(0xFFFFFFFF); },
        [] { msr::msr_from_register(Register(0)); },    // rax
        [] { msr::msr_from_register(Register(316)); },  // just before the group
        [] { msr::msr_from_register(Register(573)); },  // just after it
    };
    // A call that returns is reported as a failure. An exception of another type escapes the catch
    // and fails the test as well.
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "bimap<>: invalid key");
        }
    }
}

}  // namespace
