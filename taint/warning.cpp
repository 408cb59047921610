/*
 * Decodes a TaintWarning's 16-bit code into one of three enumerations and gives its message. Each
 * decoder first tests bit 15 and returns empty for a code of another class. analysis_value splits
 * bits 14-13 and 12-0 for both analysis decoders. message dispatches on the same bits and reads
 * its text from the tables in warning.hpp. Each function works only on the code passed in, with no
 * shared state.
 */
#include "taint/warning.hpp"

#include <stdexcept>

namespace kavel::taint {

namespace {

constexpr std::uint16_t analysis_bit = 0x8000;
constexpr std::uint16_t direction_mask = 0x6000;
constexpr int direction_shift = 13;
constexpr std::uint16_t value_mask = 0x1FFF;

constexpr std::uint16_t direction_forward = 0;
constexpr std::uint16_t direction_backward = 1;

std::uint16_t value_of(std::uint16_t code) { return code & value_mask; }

std::uint16_t direction_of(std::uint16_t code)
{
    // For 0xA002, (0xA002 & 0x6000) = 0x2000, and shifting right by 13 gives 1, which is backward.
    return static_cast<std::uint16_t>((code & direction_mask) >> direction_shift);
}

// The value bits of an analysis warning of `direction`, empty for the other direction.
std::optional<std::uint16_t> analysis_value(std::uint16_t code, std::uint16_t direction)
{
    if ((code & analysis_bit) == 0) {
        return std::nullopt;
    }
    const std::uint16_t found = direction_of(code);
    // Directions 2 and 3 throw rather than return empty. 0xFFFF has direction 3, so it throws
    // here.
    if (found != direction_forward && found != direction_backward) {
        throw std::runtime_error("Unknown taint warning type");
    }
    if (found != direction) {
        return std::nullopt;
    }
    const std::uint16_t value = value_of(code);
    // Only values 0 to 2 decode. For example, 0x8003 throws "Unknown Tainting warning".
    if (value >= analysis_information_count) {
        throw std::runtime_error("Unknown Tainting warning");
    }
    return value;
}

}  // namespace

std::optional<LiftingError> TaintWarning::lifting_error() const
{
    if ((code_ & analysis_bit) != 0) {
        return std::nullopt;
    }
    // The direction bits mean nothing for lifting errors and are ignored.
    const std::uint16_t value = value_of(code_);
    // Values 9 and up throw. Because the direction bits are ignored, 0x6000 decodes as lifting
    // error 0.
    if (value >= lifting_error_count) {
        throw std::runtime_error("Unknown lifting warning");
    }
    return lifting_error_table[value].value;
}

std::optional<AnalysisInformation::Forward> TaintWarning::forward_information() const
{
    if (const auto value = analysis_value(code_, direction_forward)) {
        return static_cast<AnalysisInformation::Forward>(*value);
    }
    return std::nullopt;
}

std::optional<AnalysisInformation::Backward> TaintWarning::backward_information() const
{
    if (const auto value = analysis_value(code_, direction_backward)) {
        return static_cast<AnalysisInformation::Backward>(*value);
    }
    return std::nullopt;
}

std::string_view TaintWarning::message() const
{
    // Must run before any decoding, since 0xFFFF would otherwise throw "Unknown taint warning
    // type".
    if (code_ == no_warning) {
        return "No warning";
    }
    if ((code_ & analysis_bit) == 0) {
        // With bit 15 clear, lifting_error() is never empty. It throws for values of 9 and up.
        return lifting_error_table[static_cast<std::uint16_t>(lifting_error().value())].message;
    }
    if (const auto forward = forward_information()) {
        return analysis_information_table[static_cast<std::uint16_t>(*forward)].forward_message;
    }
    // Bit 15 set and not forward: backward, or the decoder has thrown.
    const auto backward = backward_information();
    return analysis_information_table[static_cast<std::uint16_t>(backward.value())].backward_message;
}

const char* warning_message(const TaintWarning& warning)
{
    // Every message is a string literal, hence NUL-terminated.
    return warning.message().data();
}

}  // namespace kavel::taint
