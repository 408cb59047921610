// Python classes of the sequence search: the criteria and their enums, the request made of
// them, and the result with its matching items.
#include "python/pch.hpp"

#include "extracted/search.hpp"
#include "python/enums.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::extracted {

// Registers the three enums of a criterion, then the criterion and its vector. A criterion shows
// all six fields whatever its type; its own docs tie pattern, accuracy and case_sensitive to the
// two pattern types and address to the address type.
void register_criterion_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;

    // Decides which optional fields of a criterion are valid, per the field docs: address for the
    // address kind, the pattern fields for symbol and binary.
    checked_enum<criterion_type>("criterion_type", "Allows to define the type of a criterion")
        .value("symbol", criterion_type::symbol)
        .value("binary", criterion_type::binary)
        .value("address", criterion_type::address);
    // Stored per criterion, so one request can mix matching and inverted criteria under a single
    // need_all rule.
    checked_enum<criterion_effect>("criterion_effect", "Allows to tweak the meaning of a criterion")
        .value("match", criterion_effect::match)
        .value("invert_match", criterion_effect::invert_match);
    // Documented, like pattern and case_sensitive, as valid only for the pattern types; it is read
    // together with those two fields.
    checked_enum<criterion_accuracy>("criterion_accuracy", "Allows to define the accuracy of a criterion")
        .value("exact", criterion_accuracy::exact)
        .value("contains", criterion_accuracy::contains)
        .value("regexp", criterion_accuracy::regexp);

    // No text form: repr() is the interpreter's default.
    bp::class_<criterion>("criterion",
                          "Criterion to search on.\n"
                          "\n"
                          "WARNING: This object is an 'union-like' struct.\n"
                          "The optional members to set depend on the value of the member 'type'.")
        .def(read_write("type", &criterion::type, "Type of the criterion (Always valid) -> criterion_type"))
        .def(read_write("effect", &criterion::effect, "Effect (Always valid) -> criterion_effect"))
        .def(read_write("pattern", &criterion::pattern,
                        "The pattern to match (Valid if type == symbol/cbinary) -> string"))
        .def(read_write("accuracy", &criterion::accuracy,
                        "Accuracy of the criterion (Valid if type == symbol/cbinary) -> criterion_accuracy"))
        .def(read_write("case_sensitive", &criterion::case_sensitive,
                        "Whether the match is case sensitive or not (Valid if type == symbol/cbinary) -> bool"))
        .def(read_write("address", &criterion::address, "Address (Valid if type == address) -> int"));
    // `in` compares the fields that the criterion's type makes count.
    register_vector<std::vector<criterion>>("vector_of_criterion");
}

// Registers the request, then the item and its vector, then the result that carries a vector of
// items. need_all defaults to true in the list constructor, so a request built from a vector is an
// AND search unless told otherwise. Both limits are plain integers where 0 means no limit, per
// their docs: max_results caps the items returned, max_sequences caps the sequences checked, and a
// reached limit shows up in the result's remaining_range.
void register_search_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;

    // The one-criterion constructor comes last, so a call with one argument tries it first. A
    // Python list converts to neither: the criteria come in a vector_of_criterion.
    bp::class_<search_request>("search_request", "Criteria for a search.")
        .def(constructor<std::vector<criterion>, bool>(
            (bp::arg("self"), bp::arg("filters"), bp::arg("need_all") = true),
            "Create a search request from the list of filters.\n"
            "\n"
            "@param filters A list of filters to add to the search initially\n"
            "@param need_all True if you need all criteria (AND), False for an OR\n"))
        .def(constructor<criterion>((bp::arg("self"), bp::arg("filter")),
                                    "Create search request from one filter.\n"
                                    "\n"
                                    "@param filter The filter to use for the search"))
        .def(read_write("criteria", &search_request::criteria, "Criteria -> list(criterion)"))
        .def(read_write("need_all", &search_request::need_all,
                        "If true, all criteria need to match (AND), else any criteria need to match (OR) -> bool"))
        .def(read_write("max_results", &search_request::max_results,
                        "Maximum number of results to return. 0 for infinite. -> int"))
        .def(read_write("max_sequences", &search_request::max_sequences,
                        "Maximum number of sequences to check. 0 for infinite. Acts on top of the range."))
        .def(repr_text());

    // One matching point: the transition id, with the pc and asid read at that transition. The
    // vector registered after it is the type of search_result.content.
    bp::class_<search_item>("search_item", "Single result of a search.")
        .def(read_write("transition_id", &search_item::transition_id, "Transition id of the result -> int"))
        .def(read_write("pc", &search_item::pc, "Program Counter at the result (rip) -> int"))
        .def(read_write("asid", &search_item::asid, "Address Space IDentifier at the result (cr3)-> int"))
        .def(repr_text());
    // `in` compares the transition ids alone.
    register_vector<std::vector<search_item>>("vector_of_search_item");

    // content lists the items found; remaining_range is the part left unchecked once max_results
    // or max_sequences stopped the search, per its doc.
    bp::class_<search_result>("search_result", "Result of a search.")
        .def(read_write("content", &search_result::content, "Matching items -> list(search_item)"))
        .def(read_write("remaining_range", &search_result::remaining_range, "Range not checked due to a reached limit"))
        .def(repr_text());
}

}  // namespace kavel::extracted
