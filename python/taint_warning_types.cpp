// Python classes of the warnings of a taint analysis: the three enumerations that a 16-bit
// warning code merges, the code itself and the warnings met in a range of transitions.
#include "python/pch.hpp"

#include "extracted/taint.hpp"
#include "python/enums.hpp"
#include "python/keywords.hpp"
#include "python/records.hpp"
#include "python/taint_types.hpp"

namespace kavel::extracted {

namespace {

namespace bp = boost::python;
using taint::AnalysisInformation;
using taint::TaintWarning;

// Returns the raw 16 bits without decoding them, so the Python `code` property works even for
// codes that name no warning, while `message`, `str()` and `repr()` raise on them.
std::uint16_t warning_code(const TaintWarning& warning)
{
    return warning.code();
}

// The message of the code; RuntimeError for a code that names no warning.
std::string warning_text(const TaintWarning& warning)
{
    // The same function backs `__repr__` and `__str__`, so printing a TaintWarning built from an
    // undefined code such as 0x9000 raises instead of showing text. The view points at static
    // text, and its characters are copied into the returned string.
    return std::string(warning.message());
}

// The enum class `name` with one value per row of the warning tables.
template <class Enum>
void register_analysis_information(const char* name, const char* doc)
{
    python::checked_enum<Enum> values(name, doc);
    // One table serves both directions because forward and backward warnings share their
    // enumerator names and values. Only the messages differ, and they are not used here. Each
    // row's value, 0 to 2, is cast straight to the enumerator of that number.
    for (const taint::AnalysisInformationInfo& row : taint::analysis_information_table) {
        values.value(row.name, static_cast<Enum>(row.value));
    }
}

}  // namespace

void register_taint_warning_types()
{
    using namespace kavel::python;

    // Python lists the memory-model values 5 and 4 in that order, unlike the table.
    checked_enum<taint::LiftingError> lifting("LiftingWarning", "Lifting warnings");
    // Pins the index list below to nine rows. A lifting error added to the table breaks the build
    // until it is listed there too.
    static_assert(taint::lifting_error_count == 9);
    // Each name is paired with its own row's value, so the code of every Python value stays equal
    // to its C++ enumerator. Only the order of declaration changes. Every index must stay below
    // lifting_error_count.
    for (const std::size_t row : {0, 1, 2, 3, 5, 4, 6, 7, 8}) {
        lifting.value(taint::lifting_error_table[row].name, taint::lifting_error_table[row].value);
    }
    // Both Python enums carry the same names and the numbers 0 to 2. The TaintWarning constructor
    // picked by the argument's type adds 0x8000 for forward or 0xA000 for backward.
    register_analysis_information<AnalysisInformation::Forward>("ForwardTaintingWarning",
                                                                "Tainting warning for forward taint");
    register_analysis_information<AnalysisInformation::Backward>("BackwardTaintingWarning",
                                                                 "Tainting warning for backward taint");
    register_vector<std::vector<taint::LiftingError>>("vector_of_LiftingWarning");
    register_vector<std::vector<AnalysisInformation::Forward>>("vector_of_ForwardAnalysisInformation");
    register_vector<std::vector<AnalysisInformation::Backward>>("vector_of_BackwardAnalysisInformation");

    // The default code is 0xFFFF, which message reports as "No warning". An integer argument is
    // stored unchecked, so any uint16 constructs. For example,
    // TaintWarning(BackwardTaintingWarning.memory_store_misaligned) gives code 0xA002.
    bp::class_<TaintWarning>("TaintWarning", "Represent a taint warning")
        .def(constructor<std::uint16_t>(bp::arg("warning_code") = TaintWarning::no_warning,
                                        "Construct a warning from warning code.\n"
                                        "\n"
                                        "@param warning_code : uint16 represent the warning"))
        .def(constructor<taint::LiftingError>(bp::arg("lifting_warning"),
                                              "Construct a warning from lifting warning.\n"
                                              "\n"
                                              "@param lifting_warning : lifting warning.\n"))
        .def(constructor<AnalysisInformation::Forward>(bp::arg("taint_warning"),
                                                       "Construct a warning from forward tainting warning.\n"
                                                       "\n"
                                                       "@param taint_warning : forward tainting warning.\n"))
        .def(constructor<AnalysisInformation::Backward>(bp::arg("taint_warning"),
                                                        "Construct a warning from backward tainting warning.\n"
                                                        "\n"
                                                        "@param taint_warning : backward tainting warning.\n"))
        .def("__repr__", &warning_text, "warning string message")
        .def("__str__", &warning_text, "warning string message")
        .add_property("code", &warning_code, "Uint16 code of the warning")
        .add_property("message", &warning_text, "warning string message");
    register_vector<std::vector<TaintWarning>>("vector_of_TaintWarning");

    // Both fields are read-only from Python. The three typed properties split the same warnings by
    // class.
    bp::class_<TaintWarningState>("TaintWarningState", "The warnings that occurred during the taint")
        .def(read_only("range", &TaintWarningState::range, "Transition range where the warnings occurred"))
        .def(read_only("warnings", &TaintWarningState::warnings, "vector of Warning"))
        .add_property("lifting_warnings", &lifting_warnings,
                      "Vector of lifting warning occurred in this range during the taint")
        .add_property("forward_tainting_warnings", &forward_tainting_warnings,
                      "Vector of taint warning occurred in this range during the forward taint")
        .add_property("backward_tainting_warnings", &backward_tainting_warnings,
                      "Vector of taint warning occurred in this range during the backward taint");
    register_vector<std::vector<TaintWarningState>>("vector_of_TaintWarningState");
}

}  // namespace kavel::extracted
