/*
 * Tests the x87 register helpers on two runs of eight registers: physical r(i) at ids 141 to 148
 * and stack st(j) at ids 174 to 181. It checks which ids belong to each run, the rotations between
 * the runs by a TOP value, recovery of TOP from an (r, st) pair, and the X87Exception text each
 * helper gives on bad input.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "arch/x87.hpp"

namespace {

using kavel::arch::Register;
using kavel::arch::desc::X87Exception;
namespace x87 = kavel::arch::desc::x87;

// r(i) is id 141 + i and st(j) is id 174 + j. Neither helper checks that its index is below 8.
Register r(std::uint64_t i) { return Register(141 + i); }
Register st(std::uint64_t j) { return Register(174 + j); }

TEST(X87, RunMembership)
{
    struct Case {
        std::uint64_t id;
        bool is_r;
        bool is_st;
    };
    // The ids just outside each run (140, 149, 173 and 182) and the largest id, ~0ull, must belong
    // to neither run.
    const Case cases[] = {
        {0, false, false},   {140, false, false}, {141, true, false},  {148, true, false},
        {149, false, false},  // fp0
        {156, false, false},  // fp7
        {173, false, false}, {174, false, true},  {181, false, true},  {182, false, false},  // top
        {~0ull, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(x87::is_r(Register(c.id)), c.is_r) << c.id;
        EXPECT_EQ(x87::is_st(Register(c.id)), c.is_st) << c.id;
    }
}

TEST(X87, Conversions)
{
    // These cases follow one rule. The st index is (i - top) mod 8, so r(0) with top 1 gives st(7)
    // and r(5) with top 3 gives st(2). r_from_st adds top back. index_from_r_st gives (i - j) mod
    // 8, so r(2) with st(5) gives 5.
    EXPECT_EQ(x87::st_from_r(r(0), 0), st(0));
    EXPECT_EQ(x87::st_from_r(r(0), 1), st(7));
    EXPECT_EQ(x87::st_from_r(r(5), 3), st(2));
    EXPECT_EQ(x87::r_from_st(st(0), 7), r(7));
    EXPECT_EQ(x87::r_from_st(st(7), 1), r(0));
    EXPECT_EQ(x87::index_from_r_st(r(0), st(7)), 1u);
    EXPECT_EQ(x87::index_from_r_st(r(3), st(3)), 0u);
    EXPECT_EQ(x87::index_from_r_st(r(2), st(5)), 5u);

    // The three conversions agree for every register pair and TOP value.
    for (std::uint64_t top = 0; top < 8; ++top) {
        // Covers all 64 register and TOP pairs. Each st result must lie in the st run, map back to
        // r(i) under the same top, and give that top back as the index of the pair.
        for (std::uint64_t i = 0; i < 8; ++i) {
            const Register s = x87::st_from_r(r(i), top);
            // ASSERT ends the test at the first result outside the st run, because the two checks
            // after it would then test a wrong register.
            ASSERT_TRUE(x87::is_st(s));
            EXPECT_EQ(x87::r_from_st(s, top), r(i)) << "i " << i << " top " << top;
            EXPECT_EQ(x87::index_from_r_st(r(i), s), top) << "i " << i << " top " << top;
        }
    }
}

TEST(X87, Refusals)
{
    // The what() text is compared whole, so any change of wording in the helpers fails every case
    // that uses it.
    const std::string not_r = "Passed register is not a Rx register, or TOP value greater than 8.";
    const std::string not_st = "Passed register is not a STx register, or TOP value greater than 8.";
    const std::string not_pair = "Passed registers are not a (Rx, STy) pair.";
    struct Case {
        const char* what;
        std::function<void()> call;
        // A reference is enough here: it binds to one of the three strings above, which outlive
        // the case array and the loop.
        const std::string& message;
    };
    // Each case must be refused: a top of 8 or more, a register from the wrong run, fp0 (id 149,
    // between the runs), or a pair that is not an r followed by an st.
    const Case cases[] = {
        {"top 8", [] { x87::st_from_r(r(0), 8); }, not_r},
        {"huge top", [] { x87::st_from_r(r(0), ~0ull); }, not_r},
        {"stack register as r", [] { x87::st_from_r(st(0), 0); }, not_r},
        {"fp0 as r", [] { x87::st_from_r(Register(149), 0); }, not_r},
        {"id below the run", [] { x87::st_from_r(Register(0), 0); }, not_r},
        {"physical register as st", [] { x87::r_from_st(r(0), 0); }, not_st},
        {"st top 8", [] { x87::r_from_st(st(0), 8); }, not_st},
        {"swapped pair", [] { x87::index_from_r_st(st(0), r(0)); }, not_pair},
        {"two physical registers", [] { x87::index_from_r_st(r(0), r(1)); }, not_pair},
        {"two stack registers", [] { x87::index_from_r_st(st(0), st(1)); }, not_pair},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const X87Exception& e) {
            EXPECT_EQ(e.what(), c.message) << c.what;
            // X87Exception must also derive from std::logic_error, so code that catches that base
            // type still sees it.
            EXPECT_NE(dynamic_cast<const std::logic_error*>(&e), nullptr);
        }
    }
}

}  // namespace
