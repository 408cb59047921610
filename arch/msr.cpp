/*
 * Builds the two-way map between MSR numbers and the msr group's register ids during static
 * initialisation, and answers lookups in both directions. Single registers come from a literal
 * table and the banked families from loops with fixed strides.
 */
#include "arch/msr.hpp"

namespace kavel::arch::desc::msr {

namespace {

MsrNumberMap build_msr_number_map()
{
    MsrNumberMap map;
    const auto add = [&map](std::uint32_t msr, std::uint64_t id) {
        // boost::bimap insert skips a pair whose number or register is already present on its
        // side, so every number and id here must be distinct for all 256 pairs to land.
        map.insert(MsrNumberMap::value_type(msr, Register(id)));
    };
    const struct {
        std::uint64_t id;
        std::uint32_t msr;
    } single[] = {
        {317, 0x10},       {318, 0x3B},       {319, 0xC0000103}, {320, 0x6E0},
        {321, 0xE7},       {322, 0xE8},       {323, 0xE},        {324, 0x119},
        {325, 0x1A0},      {326, 0x1A4},      {327, 0xC0000080}, {328, 0xCE},
        {329, 0x140},      {330, 0x174},      {331, 0x175},      {332, 0x176},
        {333, 0xC0000081}, {334, 0xC0000082}, {335, 0xC0000083}, {336, 0xC0000084},
        {337, 0xC0000100}, {338, 0xC0000101}, {339, 0xC0000102}, {340, 0x277},
        {341, 0xFE},       {342, 0x2FF},      {343, 0x250},      {344, 0x258},
        {345, 0x259},      {346, 0x268},      {347, 0x269},      {348, 0x26A},
        {349, 0x26B},      {350, 0x26C},      {351, 0x26D},      {352, 0x26E},
        {353, 0x26F},      {374, 0x1F2},      {375, 0x1F3},      {376, 0x0},
        {377, 0x1},        {378, 0x178},      {379, 0x179},      {380, 0x17A},
        {381, 0x17B},      {382, 0x4D0},      {555, 0x198},      {556, 0x199},
        {557, 0x19A},      {558, 0x19B},      {559, 0x19C},      {560, 0x19D},
        {561, 0x1B},       {562, 0xD90},      {563, 0xDA0},      {564, 0x9E},
    };
    for (const auto& pair : single) {
        add(pair.msr, pair.id);
    }
    // Base and mask alternate: n = 3 maps 0x206 to 357 and 0x207 to 367.
    for (std::uint32_t n = 0; n < 10; ++n) {
        add(0x200 + 2 * n, 354 + n);  // mtrr_phys_base_N
        add(0x201 + 2 * n, 364 + n);  // mtrr_phys_mask_N
    }
    for (std::uint32_t n = 0; n < 32; ++n) {
        add(0x280 + n, 383 + n);  // mc_ctl2_N
    }
    for (std::uint32_t n = 0; n < 29; ++n) {
        // Four registers per machine-check bank: ctl, status, addr, misc.
        add(0x400 + 4 * n, 415 + n);
        add(0x401 + 4 * n, 444 + n);
        add(0x402 + 4 * n, 473 + n);
        add(0x403 + 4 * n, 502 + n);
    }
    for (std::uint32_t n = 0; n < 24; ++n) {
        add(0x180 + n, 531 + n);  // mcg_rax .. mcg_r15, the machine-check state save area
    }
    for (std::uint32_t n = 0; n < 8; ++n) {
        add(0xC1 + n, 565 + n);  // pmc_N
    }
    return map;
}

}  // namespace

// Register compares by id alone, so building this map reads nothing from register_table and does
// not depend on which global is initialised first.
const MsrNumberMap msr_number_map = build_msr_number_map();

Register register_from_msr(std::uint32_t msr) { return msr_number_map.left.at(msr); }

std::uint32_t msr_from_register(Register reg) { return msr_number_map.right.at(reg); }

}  // namespace kavel::arch::desc::msr
