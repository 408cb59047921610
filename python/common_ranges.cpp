// The byte vector, the integer ranges and their optional forms.
#include "python/pch.hpp"

#include "extracted/address.hpp"
#include "extracted/byte_buffer.hpp"
#include "python/common_types.hpp"
#include "python/integers.hpp"
#include "python/optional.hpp"
#include "python/records.hpp"

namespace kavel::extracted {

// `in` on vector_of_UInt64Range: both ends equal.
static bool equal_fields(const Range<unsigned long long>& a, const Range<unsigned long long>& b)
{
    return a.begin == b.begin && a.end == b.end;
}

namespace {

namespace bp = boost::python;

using ByteVector = std::vector<unsigned char>;
using UInt8Range = Range<unsigned char>;
using UInt64Range = Range<unsigned long long>;

std::string bytes_as_string(const ByteVector& bytes)
{
    return to_string(bytes);
}

bp::object bytes_as_bytearray(const ByteVector& bytes)
{
    // The bytes are copied into a new bytearray. An empty vector gives an empty bytearray. If
    // creation fails, the null pointer makes bp::handle raise the pending Python error.
    return bp::object(bp::handle<>(
        PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                      static_cast<Py_ssize_t>(bytes.size()))));
}

// Only begin and end are exposed, both writable. bp::class_ adds its default no-argument
// constructor, so Python builds a range empty and then sets the two ends.
template <class T>
void register_range(const char* name, const char* doc)
{
    using namespace kavel::python;
    bp::class_<Range<T>>(name, doc)
        .def(read_write("begin", &Range<T>::begin))
        .def(read_write("end", &Range<T>::end));
}

}  // namespace

// Registers, in order: the byte vector, UInt8Range then its optional, then UInt64Range followed by
// its second name, its vector, the vector's second name and its optional.
void register_common_ranges()
{
    using namespace kavel::python;

    // to_string and to_bytearray are properties, so a script reads them without call parentheses.
    // Each read builds a new copy of the buffer.
    register_vector<ByteVector>("vector_of_unsigned_char")
        .add_property("to_string", &bytes_as_string, "the raw buffer as a string")
        .add_property("to_bytearray", &bytes_as_bytearray, "the raw buffer as a bytearray python object");

    register_range<unsigned char>("UInt8Range", "Range of u8");
    register_optional<std::uint64_t>("OptionalUInt64");
    register_optional<UInt8Range>("OptionalUInt8Range");

    register_range<unsigned long long>("UInt64Range", "Range of u64");
    // The second name is declared right after UInt64Range is registered. The vector's second name
    // likewise follows the vector.
    alias_class("PhysicalMemoryRange", "UInt64Range");
    register_vector<std::vector<UInt64Range>>("vector_of_UInt64Range");
    alias_class("vector_of_PhysicalMemoryRange", "vector_of_UInt64Range");
    register_optional<UInt64Range>("OptionalUInt64Range");
}

}  // namespace kavel::extracted
