// Decoding of the merged 16-bit warning codes: lifting errors, forward and backward
// analysis warnings, their messages, and the per-class lists of a warning state.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "extracted/taint.hpp"
#include "taint/warning.hpp"

namespace {

using kavel::extracted::TaintWarningState;
using kavel::taint::AnalysisInformation;
using kavel::taint::LiftingError;
using kavel::taint::TaintWarning;
using Forward = AnalysisInformation::Forward;
using Backward = AnalysisInformation::Backward;

// "-" empty, "3" the value, "!text" an exception with that text.
template <class T>
std::string outcome(const std::function<std::optional<T>()>& decode)
{
    // Returns "-" for empty, the number for a value, and "!" with the text for a runtime_error.
    // Any other exception type escapes and fails the test.
    try {
        const std::optional<T> value = decode();
        return value ? std::to_string(static_cast<unsigned>(*value)) : "-";
    } catch (const std::runtime_error& e) {
        return std::string("!") + e.what();
    }
}

// Checks that message() and warning_message() give the same pointer and length, so the view covers
// the whole NUL-terminated text.
std::string message_outcome(TaintWarning w)
{
    try {
        const std::string_view text = w.message();
        EXPECT_EQ(std::strlen(kavel::taint::warning_message(w)), text.size());
        EXPECT_EQ(kavel::taint::warning_message(w), text.data());
        return std::string(text);
    } catch (const std::runtime_error& e) {
        return std::string("!") + e.what();
    }
}

// Codes with the top bit clear are lifting errors, and bits 13 and 14 are ignored (0x2001 gives 1,
// 0x6008 gives 8). 0x8000–0x9FFF is forward, 0xA000–0xBFFF is backward, and codes with bits 15 and
// 14 set are an unknown type, except 0xFFFF, which means no warning. An accessor for another class
// returns empty, but the analysis accessors throw on an unknown type.
TEST(TaintWarning, Decoding)
{
    const std::string lifting_bad = "!Unknown lifting warning";
    const std::string tainting_bad = "!Unknown Tainting warning";
    const std::string type_bad = "!Unknown taint warning type";
    struct Case {
        std::uint16_t code;
        std::string lifting, forward, backward, message;
    };
    const std::vector<Case> cases = {
        {0xFFFF, "-", type_bad, type_bad, "No warning"},
        {0x0000, "0", "-", "-", "bad CPU's State pointer type"},
        {0x0001, "1", "-", "-", "bad CPU's State type"},
        {0x0002, "2", "-", "-", "CPU's State size mismatch"},
        {0x0003, "3", "-", "-", "incorrect signature for remill_fetch_and_add"},
        {0x0004, "4", "-", "-", "invalid memory argument in intrinsic"},
        {0x0005, "5", "-", "-", "incorrect memory address space"},
        {0x0006, "6", "-", "-", "unable to decode instruction"},
        {0x0007, "7", "-", "-", "unable to lift instruction"},
        {0x0008, "8", "-", "-", "unsupported non-instruction type"},
        {0x0009, lifting_bad, "-", "-", lifting_bad},
        {0x2001, "1", "-", "-", "bad CPU's State type"},  // direction bits ignored
        {0x6008, "8", "-", "-", "unsupported non-instruction type"},
        {0x1FFF, lifting_bad, "-", "-", lifting_bad},
        {0x7FFF, lifting_bad, "-", "-", lifting_bad},
        {0x8000, "-", "0", "-", "X87 FPU access in forward taint analysis"},
        {0x8001, "-", "1", "-", "Memory read misalignment in forward taint analysis"},
        {0x8002, "-", "2", "-", "Memory write misalignment in forward taint analysis"},
        {0x8003, "-", tainting_bad, "-", tainting_bad},
        {0x9FFF, "-", tainting_bad, "-", tainting_bad},
        {0xA000, "-", "-", "0", "X87 FPU access in backward taint analyis"},
        {0xA001, "-", "-", "1", "Memory read misalignment in backward taint analysis"},
        {0xA002, "-", "-", "2", "Memory write misalignment in backward taint analysis"},
        {0xA003, "-", "-", tainting_bad, tainting_bad},
        {0xBFFF, "-", "-", tainting_bad, tainting_bad},
        {0xC000, "-", type_bad, type_bad, type_bad},
        {0xE002, "-", type_bad, type_bad, type_bad},
        {0xFFFE, "-", type_bad, type_bad, type_bad},
    };
    // Each code goes through all four decoders, and the code itself must come back unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code);
        const TaintWarning w(c.code);
        EXPECT_EQ(w.code(), c.code);
        EXPECT_EQ(outcome<LiftingError>([&] { return w.lifting_error(); }), c.lifting);
        EXPECT_EQ(outcome<Forward>([&] { return w.forward_information(); }), c.forward);
        EXPECT_EQ(outcome<Backward>([&] { return w.backward_information(); }), c.backward);
        EXPECT_EQ(message_outcome(w), c.message);
    }
}

// Forward values add 0x8000 and backward values add 0xA000. So 0x8001 + 0x8000 = 0x10001 keeps
// 0x0001, and 0x6000 + 0xA000 = 0x10000 keeps 0x0000.
TEST(TaintWarning, ConstructionAndComparison)
{
    EXPECT_EQ(TaintWarning().code(), 0xFFFF);
    EXPECT_EQ(TaintWarning(LiftingError::unsupported_non_instruction).code(), 8);
    EXPECT_EQ(TaintWarning(Forward::fpu_access).code(), 0x8000);
    EXPECT_EQ(TaintWarning(Backward::memory_store_misaligned).code(), 0xA002);
    // Values outside the enumerators wrap modulo 2^16.
    EXPECT_EQ(TaintWarning(static_cast<Forward>(0x8001)).code(), 0x0001);
    EXPECT_EQ(TaintWarning(static_cast<Backward>(0x6000)).code(), 0x0000);

    const TaintWarning store(Forward::memory_store_misaligned);
    EXPECT_TRUE(store == TaintWarning(0x8002));
    EXPECT_TRUE(store == Forward::memory_store_misaligned);
    EXPECT_FALSE(store != Forward::memory_store_misaligned);
    // Comparing against an enumerator of another class yields unequal rather than throwing.
    EXPECT_TRUE(store != LiftingError::data_layout_consistency_state_size_mismatch);
    EXPECT_TRUE(store != Backward::memory_store_misaligned);
    EXPECT_TRUE(store != TaintWarning());
    EXPECT_TRUE(TaintWarning(0xA000) == Backward::fpu_access);
    EXPECT_TRUE(TaintWarning(5) == LiftingError::memory_model_bad_memory_address_space);
    // Comparing codes that name nothing never decodes.
    EXPECT_NO_THROW((void)(TaintWarning(0xC000) == Forward::fpu_access));
    // 0x0009 decodes to no lifting error, but the comparison still reports unequal without any
    // exception.
    EXPECT_TRUE(TaintWarning(0x0009) != LiftingError::data_layout_consistency_bad_state_pointer_type);
}

// Each table entry's value equals its index, in declaration order. The counts are asserted first
// so that the loops cannot run past a shorter table.
TEST(TaintWarning, NameTables)
{
    const char* lifting_names[] = {
        "data_layout_consistency_bad_state_pointer_type", "data_layout_consistency_bad_state_type",
        "data_layout_consistency_state_size_mismatch",    "memory_model_bad_fetch_and_add_signature",
        "memory_model_bad_memory_argument",               "memory_model_bad_memory_address_space",
        "remill_instruction_not_decoded",                 "remill_instruction_not_lifted",
        "unsupported_non_instruction",
    };
    ASSERT_EQ(kavel::taint::lifting_error_count, std::size(lifting_names));
    for (std::size_t i = 0; i < std::size(lifting_names); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(kavel::taint::lifting_error_table[i].value), i);
        EXPECT_STREQ(kavel::taint::lifting_error_table[i].name, lifting_names[i]);
    }
    const char* analysis_names[] = {"fpu_access", "memory_load_misaligned", "memory_store_misaligned"};
    ASSERT_EQ(kavel::taint::analysis_information_count, std::size(analysis_names));
    for (std::size_t i = 0; i < std::size(analysis_names); ++i) {
        EXPECT_EQ(kavel::taint::analysis_information_table[i].value, i);
        EXPECT_STREQ(kavel::taint::analysis_information_table[i].name, analysis_names[i]);
    }
    EXPECT_EQ(static_cast<unsigned>(Forward::memory_store_misaligned), 2u);
    EXPECT_EQ(static_cast<unsigned>(Backward::memory_load_misaligned), 1u);
}

// Joins the numbers, each followed by a comma, or returns "!" and the message if the run throws a
// runtime_error.
std::string listed(const std::function<std::vector<unsigned>()>& run)
{
    try {
        std::string out;
        for (unsigned v : run()) {
            out += std::to_string(v) + ",";
        }
        return out;
    } catch (const std::runtime_error& e) {
        return std::string("!") + e.what();
    }
}

// Widens each enum to unsigned so that lists of any warning class can be compared as text.
template <class T>
std::vector<unsigned> numbers(const std::vector<T>& values)
{
    std::vector<unsigned> out;
    for (T v : values) {
        out.push_back(static_cast<unsigned>(v));
    }
    return out;
}

// Each list keeps the order and duplicates of its own class and ignores codes of other classes.
// 0xFFFF fails both analysis lists but not the lifting list.
TEST(TaintWarningState, ListsPerClass)
{
    struct Case {
        std::vector<std::uint16_t> codes;
        std::string lifting, forward, backward;
    };
    const std::vector<Case> cases = {
        {{}, "", "", ""},
        {{0x0006, 0xA001, 0x0006}, "6,6,", "", "1,"},
        {{0x8002, 0x0000, 0x8000, 0xA002, 0x8002}, "0,", "2,0,2,", "2,"},
        // a bad code fails only the lists of its own class
        {{0x0001, 0x0009}, "!Unknown lifting warning", "", ""},
        {{0x8000, 0x8003}, "", "!Unknown Tainting warning", ""},
        {{0xA000, 0xFFFF}, "", "!Unknown taint warning type", "!Unknown taint warning type"},
    };
    for (const Case& c : cases) {
        TaintWarningState state;
        for (std::uint16_t code : c.codes) {
            state.warnings.emplace_back(code);
        }
        SCOPED_TRACE(testing::PrintToString(c.codes));
        EXPECT_EQ(listed([&] { return numbers(kavel::extracted::lifting_warnings(state)); }), c.lifting);
        EXPECT_EQ(listed([&] { return numbers(kavel::extracted::forward_tainting_warnings(state)); }), c.forward);
        EXPECT_EQ(listed([&] { return numbers(kavel::extracted::backward_tainting_warnings(state)); }), c.backward);
    }
}

}  // namespace
