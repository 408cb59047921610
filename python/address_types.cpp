// Python classes of the addresses: SegmentRegister, VirtualAddress, PhysicalAddress,
// logical_address_range, and a vector class of each.
#include "python/pch.hpp"

#include "extracted/address.hpp"
#include "python/enums.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::extracted {

// Registers the SegmentRegister enum first, then the three classes. Each class is followed by its
// vector, named "vector_of_" plus the class name. Two classes use the enum: VirtualAddress takes
// it in one constructor and in its segment_register property.
void register_address_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;

    // The eight Python names match the C++ enumerators one for one, with "selector" and "none"
    // ahead of the six segment registers. An enumerator added to SegmentRegister is reachable from
    // Python only once it gets its own .value line here.
    checked_enum<SegmentRegister>("SegmentRegister", "Allows to define the segment register if used")
        .value("selector", SegmentRegister::selector)
        .value("none", SegmentRegister::none)
        .value("cs", SegmentRegister::cs)
        .value("ds", SegmentRegister::ds)
        .value("es", SegmentRegister::es)
        .value("fs", SegmentRegister::fs)
        .value("gs", SegmentRegister::gs)
        .value("ss", SegmentRegister::ss);

    // Three constructors take one, two or two arguments. A single integer is the offset alone.
    // With two arguments, a 16-bit segment index and a SegmentRegister are the two choices for the
    // first position. A segment index above 65535 is refused with OverflowError rather than cut,
    // as with logical_address_range's segment below. All three fields stay writable after
    // construction.
    bp::class_<VirtualAddress>("VirtualAddress", "Represents a virtual address.")
        .def(constructor<std::uint64_t>(bp::arg("offset"),
                                        "Create a linear address from an offset.\n"
                                        "\n"
                                        "@param offset Virtual offset of the virtual address\n"))
        .def(constructor<std::uint16_t, std::uint64_t>((bp::arg("segment_index"), bp::arg("offset")),
                                                       "Create a virtual address from a segment index and an offset.\n"
                                                       "\n"
                                                       "@param segment_index Segment index of the virtual address\n"
                                                       "@param offset Virtual offset of the virtual address\n"))
        .def(constructor<SegmentRegister, std::uint64_t>(
            (bp::arg("segment_register"), bp::arg("offset")),
            "Create a virtual address from a segment register and an offset.\n"
            "\n"
            "@param segment_register Segment register of the virtual address\n"
            "@param offset Virtual offset of the virtual address\n"))
        .def(read_write("offset", &VirtualAddress::offset, "Offset -> integer"))
        .def(read_write("segment_index", &VirtualAddress::segment_index, "Segment index -> integer"))
        .def(read_write("segment_register", &VirtualAddress::segment_register, "Segment register -> SegmentRegister"))
        .def(equality())
        .def(ordering())
        .def(offset_arithmetic())
        .def(str_text())
        .def(repr_text());
    // Lets a std::vector<VirtualAddress> cross to Python under this name.
    register_vector<std::vector<VirtualAddress>>("vector_of_VirtualAddress");

    // Unlike VirtualAddress, registers repr_text but no str_text, and has one constructor. The
    // valid flag is read_write, so a script can set it without any translation taking place.
    bp::class_<PhysicalAddress>("PhysicalAddress", "Represents a physical address.")
        .def(constructor<std::uint64_t>(bp::arg("offset"),
                                        "Create a physical address with an offset.\n"
                                        "\n"
                                        "@param offset Physical offset of the address in main RAM\n"))
        .def(read_write("offset", &PhysicalAddress::offset, "Offset -> integer"))
        .def(read_write("valid", &PhysicalAddress::valid,
                        "True if the physical address represents a successfully translated address. -> boolean"))
        .def(equality())
        .def(ordering())
        .def(offset_arithmetic())
        .def(repr_text());
    // The vector of PhysicalAddress, named in the same "vector_of_" pattern.
    register_vector<std::vector<PhysicalAddress>>("vector_of_PhysicalAddress");

    // Every argument of the first constructor defaults to 0, so a call with no arguments uses that
    // overload and gives segment 0, offset 0 and size 0. The second overload builds the range from
    // two VirtualAddress values. Unlike the two address classes, no ordering() is registered.
    bp::class_<logical_address_range>("logical_address_range", "A range of virtual addresses.")
        // The segment is taken as 16 bits here, so that a larger one is refused (OverflowError)
        // instead of being cut to its low bits.
        .def(constructor<std::uint16_t, std::uint64_t, std::uint64_t>(
            (bp::arg("segment") = 0, bp::arg("offset") = 0, bp::arg("size") = 0),
            "Create a virtual address range from a segment, an address, and a size.\n"
            "\n"
            "@param segment Segment selector of the virtual address\n"
            "@param offset Virtual offset of the virtual address\n"
            "@param size size of the virtual address range\n"))
        .def(constructor<VirtualAddress, VirtualAddress>(
            (bp::arg("start"), bp::arg("end")),
            "Create a virtual address range from two virtual addresses.\n"
            "\n"
            "@param start virtual address marking the beginning of the range.\n"
            "@param end virtual address marking the end of the range.\n"))
        .def(read_write("start", &logical_address_range::start, "Start of the range -> VirtualAddress"))
        .def(read_write("end", &logical_address_range::end, "End of the range -> VirtualAddress"))
        .def(equality())
        .def(repr_text());
    // The last registration of this function, the vector of logical_address_range.
    register_vector<std::vector<logical_address_range>>("vector_of_logical_address_range");
}

}  // namespace kavel::extracted
