// The grammars of markers and memory ranges. Every rule is a parsing expression: a choice
// keeps its first alternative that matches, options and repetitions never give back what
// they took. No rule refers to itself, so parsing runs in time linear in the text and at a
// fixed stack depth whatever the input.
#include "taint/marker_parser.hpp"

#include <stdexcept>

#include <boost/phoenix/bind/bind_member_variable.hpp>
#include <boost/phoenix/core.hpp>
#include <boost/phoenix/object/static_cast.hpp>
#include <boost/phoenix/operator.hpp>
#include <boost/phoenix/stl/container.hpp>
#include <boost/spirit/include/qi.hpp>

namespace kavel::taint::marker_parser {

namespace {

namespace qi = boost::spirit::qi;
namespace ascii = boost::spirit::ascii;
namespace phx = boost::phoenix;

using Iterator = std::string::const_iterator;
// Codes 32 and 9 to 13 only; bytes of 128 and more are neither space nor letter.
using Skipper = ascii::space_type;

struct SegmentRegisterNames : qi::symbols<char, SegReg> {
    SegmentRegisterNames()
    {
        add("ds", SegReg::ds)("cs", SegReg::cs)("gs", SegReg::gs)("fs", SegReg::fs)("es", SegReg::es)(
            "ss", SegReg::ss);
    }
};

// The rules of both entry points. Rules hold references to each other: built in place for
// one call, never copied.
class Grammar {
public:
    Grammar()
    {
        using qi::_1;
        using qi::_pass;
        using qi::_val;
        using qi::lit;

        // Tokens: no white space inside, any before (lexeme pre-skips).
        identifier = qi::lexeme[qi::raw[ascii::alpha >> *(ascii::alnum | lit('_'))]];
        // "0x" and 1 to 16 hexadecimal digits (leading zeros count); a 17th digit is left for
        // the next token to fail on. Otherwise decimal within 32 bits, so "0x" alone reads
        // as the number 0 followed by "x".
        number = qi::lexeme[lit("0x") >> qi::uint_parser<std::uint64_t, 16, 1, 16>()][_val = _1] |
                 qi::lexeme[qi::uint_parser<std::uint32_t, 10, 1, -1>()][_val = _1];

        const auto span_name = phx::bind(&RegSpan::name, _val);
        const auto span_begin = phx::bind(&RegSpan::begin, _val);
        const auto span_end = phx::bind(&RegSpan::end, _val);
        const auto with_slice = phx::bind(&RegSpan::with_slice, _val);
        const auto end_included = phx::bind(&RegSpan::end_included, _val);
        const auto low32 = phx::static_cast_<std::uint32_t>(_1);

        // A bad slice fails the span's bracket; the "[" left behind then fails the marker.
        reg_span = identifier[span_name = _1] >>
                   -(lit('[')[with_slice = true] >> number[span_begin = low32, span_end = low32] >>
                     -(lit(':') >> number[span_end = low32, _pass = span_begin <= span_end]) >>
                     (lit(']')[end_included = true] | lit('[')[end_included = false, _pass = span_begin != span_end]));

        mem_type = lit("phy")[_val = MemType::physical] | lit("lin")[_val = MemType::linear];

        const auto range_type = phx::bind(&MemRange::type, _val);
        const auto range_segment = phx::bind(&MemRange::segment_register, _val);
        const auto range_selector = phx::bind(&MemRange::segment_value, _val);
        const auto range_offset = phx::bind(&MemRange::offset, _val);
        const auto range_size = phx::bind(&MemRange::size, _val);

        // The first alternative starts with a letter, the second with a digit: at most one
        // of them can match.
        mem_range = lit('[') >>
                    ((mem_type[range_type = _1] | segment_registers[range_segment = _1]) >> lit(':') >>
                         number[range_offset = _1] |
                     number[range_offset = _1, range_selector = phx::static_cast_<std::uint16_t>(_1)] >>
                         -(lit(':')[range_segment = SegReg::undefined] >> number[range_offset = _1])) >>
                    -(lit(';') >> number[range_size = _1]) >> lit(']');

        const auto marker_name = phx::bind(&ParsedMarker::first, _val);
        const auto spans = phx::bind(&ParsedTaintedData::first, phx::bind(&ParsedMarker::second, _val));
        const auto ranges = phx::bind(&ParsedTaintedData::second, phx::bind(&ParsedMarker::second, _val));

        marker = identifier[marker_name = _1] >> lit(':') >> lit('{') >>
                 ((reg_span[phx::push_back(spans, _1)] | mem_range[phx::push_back(ranges, _1)]) % lit(',')) >>
                 lit('}');

        address = lit('[') >> number[range_offset = _1] >> -(lit(';') >> number[range_size = _1]) >> lit(']');
    }

    Grammar(const Grammar&) = delete;
    Grammar& operator=(const Grammar&) = delete;

    // Parses all of `text` (white space around allowed) into `result`.
    template <class Rule, class Result>
    bool parse_all(const Rule& rule, const std::string& text, Result& result) const
    {
        Iterator first = text.begin();
        const Iterator last = text.end();
        return qi::phrase_parse(first, last, rule, ascii::space, result) && first == last;
    }

    SegmentRegisterNames segment_registers;
    qi::rule<Iterator, std::string(), Skipper> identifier;
    qi::rule<Iterator, std::uint64_t(), Skipper> number;
    qi::rule<Iterator, RegSpan(), Skipper> reg_span;
    qi::rule<Iterator, MemType(), Skipper> mem_type;
    qi::rule<Iterator, MemRange(), Skipper> mem_range;
    qi::rule<Iterator, ParsedMarker(), Skipper> marker;
    qi::rule<Iterator, MemRange(), Skipper> address;
};

}  // namespace

bool operator==(const RegSpan& a, const RegSpan& b) noexcept
{
    return a.name == b.name && a.begin == b.begin && a.end == b.end && a.with_slice == b.with_slice &&
           a.end_included == b.end_included;
}

bool operator!=(const RegSpan& a, const RegSpan& b) noexcept { return !(a == b); }

bool operator==(const MemRange& a, const MemRange& b) noexcept
{
    return a.type == b.type && a.segment_register == b.segment_register && a.segment_value == b.segment_value &&
           a.offset == b.offset && a.size == b.size;
}

bool operator!=(const MemRange& a, const MemRange& b) noexcept { return !(a == b); }

ParsedMarker taint_parse_marker(const std::string& text)
{
    const Grammar grammar;
    ParsedMarker result;
    if (!grammar.parse_all(grammar.marker, text, result)) {
        throw std::runtime_error("Invalid input for marker parser: '" + text + "'");
    }
    return result;
}

MemRange taint_parse_memory_range(const std::string& text)
{
    const Grammar grammar;
    MemRange result;
    if (!grammar.parse_all(grammar.address, text, result)) {
        throw std::runtime_error("Invalid input for address parser: '" + text + "'");
    }
    return result;
}

extracted::SegmentRegister to_segment_register(SegReg reg)
{
    switch (reg) {
    case SegReg::ds:
        return extracted::SegmentRegister::ds;
    case SegReg::cs:
        return extracted::SegmentRegister::cs;
    case SegReg::gs:
        return extracted::SegmentRegister::gs;
    case SegReg::fs:
        return extracted::SegmentRegister::fs;
    case SegReg::es:
        return extracted::SegmentRegister::es;
    case SegReg::ss:
        return extracted::SegmentRegister::ss;
    case SegReg::undefined:
        return extracted::SegmentRegister::selector;
    }
    throw std::invalid_argument("Unknown parser segment register");
}

}  // namespace kavel::taint::marker_parser
