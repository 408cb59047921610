// Python classes of register values and memory page chunks, with their containers.
#include "python/pch.hpp"

#include "extracted/running_context.hpp"
#include "python/enums.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::extracted {

// `in` on vector_of_memory_page_chunk: every field equal (addresses by their own equality).
static bool equal_fields(const memory_page_chunk& a, const memory_page_chunk& b)
{
    // Chained with &&, the comparison stops at the first differing field, so two chunks with the
    // same bytes are still unequal if their size or paged flag differs.
    return a.logical_address == b.logical_address && a.physical_address == b.physical_address &&
           a.bytes == b.bytes && a.size == b.size && a.paged == b.paged;
}

namespace {

namespace bp = boost::python;

// float_register and vector_register have the same fields and docstrings.
template <class Register>
void register_byte_register(const char* name)
{
    using namespace kavel::python;
    // Each instantiation registers its own Python class under the given name. value, str_format
    // and defined are exposed read-write, and it uses the same repr_text() visitor as the other
    // classes here.
    bp::class_<Register>(name, "Represents a register with a floating point value.")
        .def(read_write("value", &Register::value, "Value of the register -> string"))
        .def(read_write("str_format", &Register::str_format, "Format of the register -> string"))
        .def(read_write("defined", &Register::defined, "True if the register has valid value -> bool"))
        .def(repr_text());
}

}  // namespace

// The module initialisation calls this after register_execution_types and before
// register_sequence_instructions_types. The classes it registers are completed later by
// complete_record_classes, which runs once every class exists.
void register_register_value_types()
{
    using namespace kavel::python;
    using Category = register_category;

    // flags (3) before condensed_flags (2), and unknown of its own.
    checked_enum<Category>("register_category", "Represents the category of a register")
        .value("general_purpose", Category::general_purpose)
        .value("pc", Category::pc)
        .value("flags", Category::flags)
        .value("condensed_flags", Category::condensed_flags)
        .value("control_register", Category::control_register)
        .value("segment_register", Category::segment_register)
        .value("fpu", Category::fpu)
        .value("fpu_flags", Category::fpu_flags)
        .value("simd", Category::simd)
        .value("simd_flags", Category::simd_flags)
        .value("debug_register", Category::debug_register)
        .value("msr_register", Category::msr_register)
        .value("special_purpose", Category::special_purpose)
        .value("unknown", Category::unknown);

    // Written out in full rather than through register_byte_register, because it has a fourth
    // field, type, and its value is an int rather than a string.
    bp::class_<numeric_register>("numeric_register", "Represents a register with a numeric value.")
        .def(read_write("type", &numeric_register::type, "Type of the register -> symbolic_type"))
        .def(read_write("value", &numeric_register::value, "Value of the register -> int"))
        .def(read_write("str_format", &numeric_register::str_format, "Format of the register -> string"))
        .def(read_write("defined", &numeric_register::defined, "True if the register has valid value -> bool"))
        .def(repr_text());

    register_byte_register<float_register>("float_register");
    register_byte_register<vector_register>("vector_register");

    // Registered before vector_of_memory_page_chunk, whose elements are objects of this class.
    bp::class_<memory_page_chunk>("memory_page_chunk", "Represents a part of or a full page of memory.")
        .def(read_write("logical_address", &memory_page_chunk::logical_address,
                        "Virtual address of the start of the page -> VirtualAddress"))
        .def(read_write("physical_address", &memory_page_chunk::physical_address,
                        "Physical address of the start of the page -> PhysicalAddress"))
        .def(read_write("bytes", &memory_page_chunk::bytes, "Bytes of the page -> string"))
        .def(read_write("paged", &memory_page_chunk::paged, "The page is mapped in physical memory -> bool"))
        .def(read_write("size", &memory_page_chunk::size, "Size of the page chunk -> std::size_t"))
        .def(repr_text());
    register_vector<std::vector<memory_page_chunk>>("vector_of_memory_page_chunk");

    // These Python names contain '::', which cannot appear in an identifier. Scripts must reach
    // these classes with getattr on the module rather than with attribute syntax. Each map is
    // keyed by a string.
    register_map<std::map<std::string, numeric_register>>("map_std::string_to_numeric_register");
    register_map<std::map<std::string, float_register>>("map_std::string_to_float_register");
    register_map<std::map<std::string, vector_register>>("map_std::string_to_vector_register");
}

}  // namespace kavel::extracted
