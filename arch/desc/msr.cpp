/*
 * Names the 256 registers of ids 317-572, one table entry each and none in a tree. The rows fill
 * the runs of single registers and the banked families fill the holes between them. Each
 * write_numbered block must therefore keep its first id and count, so that the ranges meet without
 * overlap.
 */
#include "arch/desc/filler.hpp"
#include "arch/desc/groups.hpp"

namespace kavel::arch::desc::msr {

void fill_register_table(RegisterTable& table)
{
    // Every model-specific register is 64 bits wide and belongs to no alias tree; the MSR
    // numbers live in the separate number map.
    constexpr std::uint64_t bits = 64;
    constexpr Category cat = Category::msr_register;
    // The rows cover 317-353, 374-382 and 531-564, which is 37, 9 and 34 registers.
    write_rows(table, {
        {317, {"tsc", "tsc_adjust", "tsc_aux", "tsc_deadline", "mperf", "aperf", "tr12",
               "misc_ctl", "misc_enable", "misc_feat_ctl", "efer", "platform_info",
               "misc_features", "sep_sel", "sep_rsp", "sep_rip", "star", "lstar", "cstar",
               "fmask"}, bits, cat},
        {337, {"fs_base", "gs_base", "kernel_gs_base", "pat", "mtrr_cap", "mtrr_def_type"}, bits,
         cat},
        {343, {"mtrr_fix_64k_00000", "mtrr_fix_16k_80000", "mtrr_fix_16k_a0000",
               "mtrr_fix_4k_c0000", "mtrr_fix_4k_c8000", "mtrr_fix_4k_d0000", "mtrr_fix_4k_d8000",
               "mtrr_fix_4k_e0000", "mtrr_fix_4k_e8000", "mtrr_fix_4k_f0000",
               "mtrr_fix_4k_f8000"}, bits, cat},
        {374, {"smrr_phys_base", "smrr_phys_mask", "mc_address", "mc_type", "mcg_contain",
               "mcg_cap", "mcg_status", "mcg_ctl", "mcg_ext_ctl"}, bits, cat},
        {531, {"mcg_rax", "mcg_rbx", "mcg_rcx", "mcg_rdx", "mcg_rsi", "mcg_rdi", "mcg_rbp",
               "mcg_rsp", "mcg_rflags", "mcg_rip", "mcg_misc", "mcg_res1", "mcg_res2", "mcg_res3",
               "mcg_res4", "mcg_res5", "mcg_r8", "mcg_r9", "mcg_r10", "mcg_r11", "mcg_r12",
               "mcg_r13", "mcg_r14", "mcg_r15"}, bits, cat},
        {555, {"perf_status", "perf_ctl", "clock_modulation", "therm_interrupt", "therm_status",
               "therm2_ctl", "apic_base", "bndcfgs", "xss", "smbase"}, bits, cat},
    });
    // Banked families: prefix and decimal index without leading zeros.
    write_numbered(table, 354, "mtrr_phys_base_", 10, bits, cat);
    // mtrr_phys_mask_0 is 364, right after mtrr_phys_base_9 at 363; the two families end at 373,
    // just before smrr_phys_base at 374.
    write_numbered(table, 364, "mtrr_phys_mask_", 10, bits, cat);
    write_numbered(table, 383, "mc_ctl2_", 32, bits, cat);
    // The four bank families are 29 ids apart: mc_ctl_0 is 415, mc_status_0 444, mc_addr_0 473 and
    // mc_misc_0 502, and the last family ends at 530, before mcg_rax.
    write_numbered(table, 415, "mc_ctl_", 29, bits, cat);
    write_numbered(table, 444, "mc_status_", 29, bits, cat);
    write_numbered(table, 473, "mc_addr_", 29, bits, cat);
    write_numbered(table, 502, "mc_misc_", 29, bits, cat);
    // pmc_0-pmc_7 take the last ids, 565-572.
    write_numbered(table, 565, "pmc_", 8, bits, cat);
}

}  // namespace kavel::arch::desc::msr
