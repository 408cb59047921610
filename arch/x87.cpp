/*
 * Converts between physical x87 register ids and stack-relative ids by arithmetic on two runs of
 * eight consecutive ids, wrapping each index modulo 8. Each conversion checks its indices and TOP
 * first and throws X87Exception when any is above 7.
 */
#include "arch/x87.hpp"

namespace kavel::arch::desc::x87 {

namespace {

constexpr std::uint64_t first_r = 141;   // x87r0
constexpr std::uint64_t first_st = 174;  // st0

// Unsigned on purpose: an id below the run wraps to a huge index and is refused with the rest.
constexpr std::uint64_t r_index(Register reg) { return reg.id() - first_r; }
constexpr std::uint64_t st_index(Register reg) { return reg.id() - first_st; }

}  // namespace

bool is_r(Register reg) { return r_index(reg) <= 7; }

bool is_st(Register reg) { return st_index(reg) <= 7; }

Register st_from_r(Register r, std::uint64_t top)
{
    const std::uint64_t i = r_index(r);
    if (i > 7 || top > 7) {
        throw X87Exception("Passed register is not a Rx register, or TOP value greater than 8.");
    }
    // Adding 8 keeps the unsigned subtraction from wrapping; x87r2 with TOP 5 gives (2+8-5)%8 = 5,
    // st5.
    return Register(first_st + ((i + 8 - top) % 8));
}

Register r_from_st(Register st, std::uint64_t top)
{
    const std::uint64_t j = st_index(st);
    if (j > 7 || top > 7) {
        throw X87Exception("Passed register is not a STx register, or TOP value greater than 8.");
    }
    // Inverse of st_from_r: st5 with TOP 5 gives (5+5)%8 = 2, x87r2.
    return Register(first_r + ((j + top) % 8));
}

std::uint64_t index_from_r_st(Register r, Register st)
{
    const std::uint64_t i = r_index(r);
    const std::uint64_t j = st_index(st);
    if (i > 7 || j > 7) {
        throw X87Exception("Passed registers are not a (Rx, STy) pair.");
    }
    // x87r2 and st5 give (2+8-5)%8 = 5, the TOP under which st_from_r maps x87r2 to st5.
    return (i + 8 - j) % 8;
}

}  // namespace kavel::arch::desc::x87
