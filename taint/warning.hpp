// Warning codes of a taint analysis. The server reports every problem that an analysis
// meets as one 16-bit code that merges three enumerations:
//
//   bit 15       0: the trace's machine code failed to lift; 1: an analysis warning
//   bits 14-13   for analysis warnings only: 00 forward, 01 backward (10 and 11 name none)
//   bits 12-0    the enumerator
//
// so lifting errors are 0x0000-0x0008, forward warnings 0x8000-0x8002 and backward
// warnings 0xA000-0xA002. 0xFFFF stands for no warning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

namespace kavel::taint {

enum class LiftingError : std::uint16_t {
    data_layout_consistency_bad_state_pointer_type = 0,
    data_layout_consistency_bad_state_type = 1,
    data_layout_consistency_state_size_mismatch = 2,
    memory_model_bad_fetch_and_add_signature = 3,
    memory_model_bad_memory_argument = 4,
    memory_model_bad_memory_address_space = 5,
    remill_instruction_not_decoded = 6,
    remill_instruction_not_lifted = 7,
    unsupported_non_instruction = 8,
};

struct AnalysisInformation {
    enum class Forward : std::uint16_t {
        fpu_access = 0,
        memory_load_misaligned = 1,
        memory_store_misaligned = 2,
    };
    enum class Backward : std::uint16_t {
        fpu_access = 0,
        memory_load_misaligned = 1,
        memory_store_misaligned = 2,
    };
};

// One row per enumerator, indexed by its value: the name that Python shows and the
// message of the code. The enumerations above and these tables are checked against each
// other by the tests.
struct LiftingErrorInfo {
    LiftingError value;
    const char* name;
    const char* message;
};

inline constexpr LiftingErrorInfo lifting_error_table[] = {
    {LiftingError::data_layout_consistency_bad_state_pointer_type, "data_layout_consistency_bad_state_pointer_type",
     "bad CPU's State pointer type"},
    {LiftingError::data_layout_consistency_bad_state_type, "data_layout_consistency_bad_state_type",
     "bad CPU's State type"},
    {LiftingError::data_layout_consistency_state_size_mismatch, "data_layout_consistency_state_size_mismatch",
     "CPU's State size mismatch"},
    {LiftingError::memory_model_bad_fetch_and_add_signature, "memory_model_bad_fetch_and_add_signature",
     "incorrect signature for remill_fetch_and_add"},
    {LiftingError::memory_model_bad_memory_argument, "memory_model_bad_memory_argument",
     "invalid memory argument in intrinsic"},
    {LiftingError::memory_model_bad_memory_address_space, "memory_model_bad_memory_address_space",
     "incorrect memory address space"},
    {LiftingError::remill_instruction_not_decoded, "remill_instruction_not_decoded", "unable to decode instruction"},
    {LiftingError::remill_instruction_not_lifted, "remill_instruction_not_lifted", "unable to lift instruction"},
    {LiftingError::unsupported_non_instruction, "unsupported_non_instruction", "unsupported non-instruction type"},
};

// Forward and backward warnings share their enumerator names and values.
struct AnalysisInformationInfo {
    std::uint16_t value;
    const char* name;
    const char* forward_message;
    const char* backward_message;
};

inline constexpr AnalysisInformationInfo analysis_information_table[] = {
    {0, "fpu_access", "X87 FPU access in forward taint analysis", "X87 FPU access in backward taint analyis"},
    {1, "memory_load_misaligned", "Memory read misalignment in forward taint analysis",
     "Memory read misalignment in backward taint analysis"},
    {2, "memory_store_misaligned", "Memory write misalignment in forward taint analysis",
     "Memory write misalignment in backward taint analysis"},
};

inline constexpr std::size_t lifting_error_count = std::size(lifting_error_table);
inline constexpr std::size_t analysis_information_count = std::size(analysis_information_table);

// A warning code. Any 16-bit value is carried; decoding tells whether it names a warning.
class TaintWarning {
public:
    static constexpr std::uint16_t no_warning = 0xFFFF;
    static constexpr std::uint16_t forward_base = 0x8000;
    static constexpr std::uint16_t backward_base = 0xA000;

    constexpr TaintWarning() noexcept = default;
    // The code as it is, unchecked.
    constexpr explicit TaintWarning(std::uint16_t code) noexcept : code_(code) {}
    constexpr explicit TaintWarning(LiftingError error) noexcept : code_(static_cast<std::uint16_t>(error)) {}
    // Sums wrap modulo 2^16.
    constexpr explicit TaintWarning(AnalysisInformation::Forward info) noexcept
        : code_(static_cast<std::uint16_t>(static_cast<std::uint16_t>(info) + forward_base))
    {
    }
    constexpr explicit TaintWarning(AnalysisInformation::Backward info) noexcept
        : code_(static_cast<std::uint16_t>(static_cast<std::uint16_t>(info) + backward_base))
    {
    }

    constexpr std::uint16_t code() const noexcept { return code_; }

    // Empty when the code is of another class. Throw std::runtime_error when the code is of
    // their class but names no enumerator: "Unknown lifting warning", "Unknown Tainting
    // warning", or "Unknown taint warning type" (bit 15 set, direction bits 10 or 11; this
    // includes 0xFFFF).
    std::optional<LiftingError> lifting_error() const;
    std::optional<AnalysisInformation::Forward> forward_information() const;
    std::optional<AnalysisInformation::Backward> backward_information() const;

    // "No warning" for 0xFFFF, else the message of the decoded enumerator; throws as the
    // decoders do. The text has static storage.
    std::string_view message() const;

private:
    std::uint16_t code_ = no_warning;
};

// Codes only: never decodes, never throws.
constexpr bool operator==(TaintWarning a, TaintWarning b) noexcept { return a.code() == b.code(); }
constexpr bool operator!=(TaintWarning a, TaintWarning b) noexcept { return !(a == b); }
constexpr bool operator==(TaintWarning a, LiftingError b) noexcept { return a == TaintWarning(b); }
constexpr bool operator!=(TaintWarning a, LiftingError b) noexcept { return !(a == b); }
constexpr bool operator==(TaintWarning a, AnalysisInformation::Forward b) noexcept { return a == TaintWarning(b); }
constexpr bool operator!=(TaintWarning a, AnalysisInformation::Forward b) noexcept { return !(a == b); }
constexpr bool operator==(TaintWarning a, AnalysisInformation::Backward b) noexcept { return a == TaintWarning(b); }
constexpr bool operator!=(TaintWarning a, AnalysisInformation::Backward b) noexcept { return !(a == b); }

// message() as a NUL-terminated string, valid for the life of the process.
const char* warning_message(const TaintWarning& warning);

}  // namespace kavel::taint
