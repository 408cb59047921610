// The taint marker parser from Python: taint_parse_marker and taint_parse_memory_range, and the
// read-only classes of what they find. A script builds its TaintedData from these itself.
#include "python/pch.hpp"

#include "python/enums.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"
#include "taint/marker_parser.hpp"

namespace kavel::python {

// Registers the parser's result classes, then defines the two parse functions in the current scope
// rather than on the connection class, so parsing needs no connection.
void register_taint_parser_types()
{
    namespace bp = boost::python;
    using namespace kavel::taint::marker_parser;

    // end_included decides whether end belongs to the slice: begin 0, end 4, end_included false
    // covers bytes 0 to 3. With with_slice false, only the register name counts.
    bp::class_<RegSpan>("ParserRegisterSlice", "Register slice resulting from parser")
        .def(read_only("name", &RegSpan::name, "String: Register name"))
        .def(read_only("begin", &RegSpan::begin, "Unsigned: first byte of the slice"))
        .def(read_only("end", &RegSpan::end, "Unsigned: last byte of the slice may be not included"))
        .def(read_only("with_slice", &RegSpan::with_slice, "Bool: if false only register name token into account"))
        .def(read_only("end_included", &RegSpan::end_included, "Bool: true if the end included in the slice"));

    // Tells how a ParserMemoryRange's address is to be read: logical, linear or physical.
    checked_enum<MemType>("ParserAddressType", "The type of the address used in memory range")
        .value("logical", MemType::logical)
        .value("linear", MemType::linear)
        .value("physical", MemType::physical);
    checked_enum<SegReg>("ParserSegmentRegister", "Segment registers")
        .value("ds", SegReg::ds)
        .value("cs", SegReg::cs)
        .value("gs", SegReg::gs)
        .value("fs", SegReg::fs)
        .value("es", SegReg::es)
        .value("ss", SegReg::ss)
        .value("undefined", SegReg::undefined);

    // Alongside offset and size, a range reports a segment register and segment value, whose use
    // depends on its type.
    bp::class_<MemRange>("ParserMemoryRange", "Memory range resulting from parser")
        .def(read_only("type", &MemRange::type, "ParserAddressType: Type of memory address"))
        .def(read_only("segment_register", &MemRange::segment_register, "ParserSegmentRegister: segment register"))
        .def(read_only("segment_value", &MemRange::segment_value, "Unsigned: segment value "))
        .def(read_only("offset", &MemRange::offset, "Unsigned long: memory address offset"))
        .def(read_only("size", &MemRange::size, "Unsigned: memory range size"));

    // The Python list name is spelled ParserResgiterSlice and must be used as written.
    register_vector<std::vector<RegSpan>>("vector_of_ParserResgiterSlice");
    register_vector<std::vector<MemRange>>("vector_of_ParserMemoryRange");

    // ParsedTaintedData is a pair. In Python, first becomes the register slices and second the
    // memory ranges.
    bp::class_<ParsedTaintedData>("ParserTaintedData", "Register slices and memory ranges resulting from parser")
        .def(read_only("parser_tainted_registers", &ParsedTaintedData::first, "Vector of tainted register slice"))
        .def(read_only("parser_tainted_memories", &ParsedTaintedData::second, "Vector of tainted memory range"));

    // Also a pair: first is the marker's name and second its ParsedTaintedData, renamed in Python.
    bp::class_<ParsedMarker>("ParserMarkerData",
                             "Marker name with its register slices and memory ranges resulting from parser")
        .def(read_only("marker_name", &ParsedMarker::first, "String: name of marker"))
        .def(read_only("parser_tainted_data", &ParsedMarker::second,
                       "ParserTaintedData : tainted data for this marker"));

    // One str each, by position; RuntimeError "Invalid input for ... parser: '<text>'" when the
    // text is not exactly one marker (or memory range).
    bp::def("taint_parse_marker", &taint_parse_marker);
    // Defined beside taint_parse_marker in the same scope, and takes its text argument by
    // position.
    bp::def("taint_parse_memory_range", &taint_parse_memory_range);
}

}  // namespace kavel::python
