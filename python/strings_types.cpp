// Records of the strings database, the framebuffer and the scenario items.
#include "python/pch.hpp"

#include "extracted/server_records.hpp"
#include "extracted/strings.hpp"
#include "python/common_types.hpp"
#include "python/records.hpp"

namespace kavel::extracted {

// Registers the strings-database records, the framebuffer and the scenario records as
// boost::python classes. Methods returning these types only convert to Python after this has run.
void register_strings_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;

    // No init argument is given, so boost::python exposes a default constructor. Every field is
    // read_write, so a script may also build or edit a String by hand.
    bp::class_<String>("String", "A string that's been accessed during the execution.")
        .def(read_write("id", &String::id, "The string ID -> int"))
        .def(read_write("data", &String::data, "The string data -> string"))
        .def(read_write("first_access", &String::first_access,
                        "The transition where the string is the first time accessed -> int"))
        .def(read_write("last_access", &String::last_access,
                        "The transition where the string is the last time accessed -> int"))
        .def(read_write("address", &String::address, "The linear address in memory of the string -> VirtualAddress"))
        .def(read_write("size", &String::size, "The size in byte of the string -> int"))
        .def(read_write("is_utf16", &String::is_utf16, "Whether the string is utf16 or utf8. -> bool"));
    // Gives Python a list type for vectors of String, which is what StringsResult::results holds.
    register_vector<std::vector<String>>("vector_of_String");

    // Default-constructible from Python. Its transition_id and row_id are both documented as
    // included in the resumed search, and valid says whether the key can be used.
    bp::class_<StringsResumeKey>("StringsResumeKey", "A Key to start/continue a strings query.")
        .def(read_write("transition_id", &StringsResumeKey::transition_id,
                        "ID of the first transition to search for (included). -> int"))
        .def(read_write("row_id", &StringsResumeKey::row_id,
                        "Native DB ID from where to start/continue searching for (included). -> int"))
        .def(read_write("valid", &StringsResumeKey::valid, "Whether the resume key is valid or not. -> bool"));

    // take and starting_key are members of the paging head: named through the query's own type
    // so that the properties take the query itself.
    const char* const starting_key_doc =
        "Starting key of the query. The query results should start from the key.-> StringsResumeKey";

    // Two constructors, the second also taking a resume key. Boost.python tries overloads in
    // reverse order of definition, so a three-argument call matches the second and a two-argument
    // call falls through to the first.
    bp::class_<StringsContainQuery>("StringsContainQuery", "A strings query.")
        .def(constructor<std::string, std::uint64_t>(
            (bp::arg("string"), bp::arg("max_result")),
            "Create a strings query.\n"
            "\n"
            "@param string The string to search for\n"
            "@param max_result The maximum number of matching string to get"))
        .def(constructor<std::string, std::uint64_t, StringsResumeKey>(
            (bp::arg("string"), bp::arg("max_result"), bp::arg("resume_key")),
            "Create a strings query.\n"
            "\n"
            "@param string The string to search for\n"
            "@param max_result The maximum number of matching string to get\n"
            "@param resume_key The key the continue the search"))
        .def(read_write("string", &StringsContainQuery::string,
                        "The string to search for (in a contain way and case insensitive). -> string"))
        .def(read_write<StringsContainQuery, std::uint64_t>("take", &StringsContainQuery::take, "Number of elements to take. -> int"))
        .def(read_write<StringsContainQuery, StringsResumeKey>("starting_key", &StringsContainQuery::starting_key, starting_key_doc));

    // Same shape as StringsContainQuery, with a TransitionRange in place of the searched text. By
    // its docstring, the range's begin is included and its end excluded.
    bp::class_<StringsRangeQuery>("StringsRangeQuery", "A strings query in a range.")
        .def(constructor<TransitionRange, std::uint64_t>(
            (bp::arg("range"), bp::arg("max_result")),
            "Create a strings query in range.\n"
            "\n"
            "@param range The range where to search for\n"
            "@param max_result The maximum number of matching string to get"))
        .def(constructor<TransitionRange, std::uint64_t, StringsResumeKey>(
            (bp::arg("range"), bp::arg("max_result"), bp::arg("resume_key")),
            "Create a strings query in range.\n"
            "\n"
            "@param range The string where to search for\n"
            "@param max_result The maximum number of matching string to get\n"
            "@param resume_key The key the continue the search"))
        .def(read_write("range", &StringsRangeQuery::range,
                        "The range where to search for (begin range include, end range exclude). -> TransitionRange"))
        .def(read_write<StringsRangeQuery, std::uint64_t>("take", &StringsRangeQuery::take, "Number of elements to take. -> int"))
        .def(read_write<StringsRangeQuery, StringsResumeKey>("starting_key", &StringsRangeQuery::starting_key, starting_key_doc));

    // Returned by both string search requests. The C++ member results appears in Python as
    // strings, so the two names differ.
    bp::class_<StringsResult>("StringsResult", "A result of a strings query.")
        .def(read_write("strings", &StringsResult::results, "The strings that match the query. -> list(String)"))
        .def(read_write("resume_key", &StringsResult::resume_key,
                        "The query to do to get the next resultsNumber -> StringsContainQuery"));

    using Accesses = dereferenced_string_accesses;
    // The C++ type dereferenced_string_accesses is exposed in the singular as
    // dereferenced_string_access. It is what string_get_history returns.
    bp::class_<Accesses>("dereferenced_string_access", "Represents a string that's been accessed during the execution.")
        .def(read_write("unique_id", &Accesses::unique_id, "Unique ID -> int"))
        .def(read_write("sequences", &Accesses::sequences, "Sequences where the string is accessed -> list(int)"))
        .def(read_write("physical_addresses", &Accesses::physical_addresses, "Physical addresses of string accesses"))
        .def(read_write("linear_addresses", &Accesses::linear_addresses, "Linear addresses of string accesses"))
        .def(read_write("sizes", &Accesses::sizes, "Size in bytes of string accesses"))
        .def(read_write("is_write", &Accesses::is_write,
                        "Booleans indicating if the string is written -> list(boolean) -> string"));

    // Exposed as framebuffer_information. Because line_size may exceed width*bpp, a row starts
    // every line_size bytes: with width 800, bpp 4 and line_size 4096, row 2 begins at address +
    // 8192, not address + 6400.
    bp::class_<framebuffer>("framebuffer_information", "Information about the framebuffer.")
        .def(read_write("width", &framebuffer::width, "Width in pixels of the framebuffer -> int"))
        .def(read_write("height", &framebuffer::height, "Height in pixels of the framebuffer -> int"))
        .def(read_write("bpp", &framebuffer::bpp, "Number of bytes per pixels -> int"))
        .def(read_write("line_size", &framebuffer::line_size, "Bytes per line (may be higher than width*bpp) -> int"))
        .def(read_write("total_size", &framebuffer::total_size, "Total size of the framebuffer in bytes -> int"))
        .def(read_write("address", &framebuffer::address, "Physical address of the framebuffer in memory -> PhysicalAddress"));

    // validation_point is documented as present only when available. index is the event's position
    // in the scenario, and tsc is its timestamp counter value.
    bp::class_<scenario_item>("scenario_item", "Event in the scenario.")
        .def(read_write("validation_point", &scenario_item::validation_point,
                        "Point where the event was validated, if available -> execution_point"))
        .def(read_write("index", &scenario_item::index, "Index of the event in the scenario -> int"))
        .def(read_write("tsc", &scenario_item::tsc, "Value of the tsc of the event -> int"))
        .def(read_write("content", &scenario_item::content, "Description of the event -> string"));
    // Lets a vector of scenario items cross to Python under this list name.
    register_vector<std::vector<scenario_item>>("vector_of_scenario_item");
}

}  // namespace kavel::extracted
