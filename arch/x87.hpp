// Conversions between the physical x87 data registers (x87r0-x87r7) and the stack-relative
// names (st0-st7) for a given TOP field of the status word. They look at ids only.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "arch/register.hpp"

namespace kavel::arch::desc {

// Refusal of an x87 conversion (a Python RuntimeError at the binding boundary).
class X87Exception : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

namespace x87 {

// True for x87r0 to x87r7.
bool is_r(Register reg);
// True for st0 to st7.
bool is_st(Register reg);
// The stack register that names `r` when TOP is `top`. Throws X87Exception unless `r` is
// x87r0-x87r7 and `top` is 0-7.
Register st_from_r(Register r, std::uint64_t top);
// The physical register that `st` names when TOP is `top`. Throws X87Exception unless `st`
// is st0-st7 and `top` is 0-7.
Register r_from_st(Register st, std::uint64_t top);
// The TOP value under which `st` names `r`. Throws X87Exception unless the pair is
// (x87rI, stJ).
std::uint64_t index_from_r_st(Register r, Register st);

}  // namespace x87
}  // namespace kavel::arch::desc
