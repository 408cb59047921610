// The prototype parser: a small line parser of C function declarations.
//
// Conventions (a real server parses far more; tests rely on these):
// - One declaration per line: `<result type> <name>(<arguments>);`. Blank lines and lines that
//   start with `//` or `#` are skipped.
// - Arguments are separated by commas, each `<type> [<name>]`; `()` and `(void)` declare none.
// - A type is a sequence of words followed by `*`s, spelt with single spaces ("const char *",
//   "void **"). Its canonical form resolves the base through a small table of C types and
//   aliases (size_t is "unsigned long"); qualifiers and stars are kept. Sizes are those of
//   x86-64 Linux; a pointer has size 8.
// - A base type outside the table is unknown: listed once in `unknownTypes` (in order of first
//   appearance), canonical as written, size 0 (8 for a pointer to it).
// - A declaration without a result type (`f(int);`) answers the function without `result` and
//   the diagnostic "line N: no result type for 'f'".
// - A line that does not parse answers nothing but the diagnostic "line N: <reason>".
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "testserver/services.hpp"
#include "testserver/text.hpp"

namespace kavel::testserver {

namespace {

// name is the type as written: its words joined by single spaces, then its stars. canonical is the
// resolved spelling, and size is in bytes.
struct ParsedType {
    std::string name;
    std::string canonical;
    std::uint64_t size = 0;
};

struct ParsedArgument {
    std::string name;
    ParsedType type;
};

struct ParsedFunction {
    std::string name;
    // Empty when no tokens come before the function name, as in `f(int);`.
    std::optional<ParsedType> result;
    std::vector<ParsedArgument> arguments;
};

// One entry of known_types: the canonical spelling that replaces the base and the size that base
// has on x86-64 Linux.
struct KnownType {
    const char* canonical;
    std::uint64_t size;
};

const std::map<std::string, KnownType>& known_types()
{
    // The keys are base words joined by single spaces, and lookup is exact. So `long unsigned` or
    // `int unsigned` is not found and is treated as unknown, while `uint64_t` resolves to
    // "unsigned long" with size 8.
    static const std::map<std::string, KnownType> table = {
        {"void", {"void", 0}},
        {"_Bool", {"_Bool", 1}},
        {"bool", {"_Bool", 1}},
        {"char", {"char", 1}},
        {"signed char", {"signed char", 1}},
        {"unsigned char", {"unsigned char", 1}},
        {"short", {"short", 2}},
        {"short int", {"short", 2}},
        {"unsigned short", {"unsigned short", 2}},
        {"int", {"int", 4}},
        {"signed", {"int", 4}},
        {"signed int", {"int", 4}},
        {"unsigned", {"unsigned int", 4}},
        {"unsigned int", {"unsigned int", 4}},
        {"long", {"long", 8}},
        {"long int", {"long", 8}},
        {"unsigned long", {"unsigned long", 8}},
        {"long long", {"long long", 8}},
        {"unsigned long long", {"unsigned long long", 8}},
        {"float", {"float", 4}},
        {"double", {"double", 8}},
        {"size_t", {"unsigned long", 8}},
        {"ssize_t", {"long", 8}},
        {"uintptr_t", {"unsigned long", 8}},
        {"int8_t", {"signed char", 1}},
        {"uint8_t", {"unsigned char", 1}},
        {"int16_t", {"short", 2}},
        {"uint16_t", {"unsigned short", 2}},
        {"int32_t", {"int", 4}},
        {"uint32_t", {"unsigned int", 4}},
        {"int64_t", {"long", 8}},
        {"uint64_t", {"unsigned long", 8}},
    };
    return table;
}

// Words that end a type and never name an argument (`unsigned long` is a type, not `unsigned`
// named `long`).
bool is_type_word(const std::string& word)
{
    static const std::set<std::string> words = {"void",  "_Bool",    "bool",   "char",     "short", "int",
                                                "long",  "signed",   "unsigned", "float", "double",
                                                "const", "volatile"};
    // Also counts single-word table keys such as `size_t`, so `(size_t)` keeps `size_t` as the
    // type instead of taking it as a name.
    return words.count(word) != 0 || known_types().count(word) != 0;
}

bool is_qualifier(const std::string& word) { return word == "const" || word == "volatile"; }

// Joins with one space between words and none at either end: {"const", "char"} gives "const char",
// and no words give an empty string.
std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

class SyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A character of the text as a diagnostic shows it: 'c', or its code when it is not printable.
std::string shown(unsigned char c)
{
    // A tab (code 9) is shown as "0x09" and byte 0xff as "0xff": the high nibble, then the low
    // nibble.
    if (std::isprint(c)) {
        return std::string("'") + static_cast<char>(c) + "'";
    }
    static const char digits[] = "0123456789abcdef";
    return std::string("0x") + digits[c >> 4] + digits[c & 0xf];
}

// A token: an identifier, or one of `*`, `(`, `)`, `,`, `;`.
std::vector<std::string> tokens_of(const std::string& line)
{
    std::vector<std::string> tokens;
    std::size_t at = 0;
    // Identifiers may hold digits after their first character. A digit that starts a token, or any
    // other punctuation such as `[` or `/`, throws, and that ends the whole line.
    while (at < line.size()) {
        const unsigned char c = static_cast<unsigned char>(line[at]);
        if (std::isspace(c)) {
            ++at;
        } else if (std::isalpha(c) || c == '_') {
            std::size_t end = at;
            while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) {
                ++end;
            }
            tokens.push_back(line.substr(at, end - at));
            at = end;
        } else if (c == '*' || c == '(' || c == ')' || c == ',' || c == ';') {
            tokens.emplace_back(1, static_cast<char>(c));
            ++at;
        } else {
            throw SyntaxError("unexpected character " + shown(c));
        }
    }
    return tokens;
}

// One Parser reads one whole text; functions, unknown_types and diagnostics build up line by line
// in text order.
class Parser {
public:
    std::vector<ParsedFunction> functions;
    std::vector<std::string> unknown_types;
    std::vector<std::string> diagnostics;

    void parse(const std::string& text)
    {
        std::size_t number = 0;
        std::size_t begin = 0;
        while (begin <= text.size()) {
            std::size_t end = text.find('\n', begin);
            if (end == std::string::npos) {
                end = text.size();
            }
            ++number;
            parse_line(text.substr(begin, end - begin), number);
            begin = end + 1;
        }
    }

private:
    void parse_line(const std::string& line, std::size_t number)
    {
        const std::size_t first = line.find_first_not_of(" \t\r\f\v");
        // Only a line whose first non-blank characters are `//` or `#` is skipped. A trailing `//
        // note` after a declaration still reaches tokens_of and fails on '/'.
        if (first == std::string::npos || line.compare(first, 2, "//") == 0 || line[first] == '#') {
            return;
        }
        const std::string where = "line " + std::to_string(number) + ": ";
        try {
            std::vector<std::string> unknown;
            // Unknown types are gathered per line and merged only after the declaration parses. A
            // line that throws therefore adds no function and no unknown type.
            ParsedFunction function = declaration(tokens_of(line), unknown);
            if (!function.result) {
                diagnostics.push_back(where + "no result type for '" + function.name + "'");
            }
            // A declaration with no result type is still listed, alongside its diagnostic.
            functions.push_back(std::move(function));
            for (std::string& name : unknown) {
                if (seen_unknown_.insert(name).second) {
                    unknown_types.push_back(std::move(name));
                }
            }
        } catch (const SyntaxError& error) {
            diagnostics.push_back(where + error.what());
        }
    }

    static bool is_identifier(const std::string& token)
    {
        // tokens_of never yields an empty token, so token[0] exists; punctuation tokens are not
        // identifiers.
        const unsigned char c = static_cast<unsigned char>(token[0]);
        return std::isalpha(c) || c == '_';
    }

    static ParsedFunction declaration(const std::vector<std::string>& tokens, std::vector<std::string>& unknown)
    {
        std::size_t open = 0;
        // The first `(` decides the function name: it is the token just before it, so `int (f);`
        // and `(x);` are rejected as having no name.
        while (open < tokens.size() && tokens[open] != "(") {
            ++open;
        }
        if (open == tokens.size()) {
            throw SyntaxError("expected '(' after the function name");
        }
        if (open == 0 || !is_identifier(tokens[open - 1])) {
            throw SyntaxError("missing function name");
        }
        std::size_t close = open + 1;
        // The argument list ends at the first `)`. A nested list such as `void (*g)(int)` as an
        // argument leaves tokens that are not `;` after it and fails there.
        while (close < tokens.size() && tokens[close] != ")") {
            ++close;
        }
        if (close == tokens.size()) {
            throw SyntaxError("expected ')'");
        }
        if (close + 1 == tokens.size() || tokens[close + 1] != ";") {
            throw SyntaxError("expected ';' at the end of the declaration");
        }
        if (close + 2 != tokens.size()) {
            throw SyntaxError("expected the end of the line after ';'");
        }

        ParsedFunction function;
        function.name = tokens[open - 1];
        // Every token before the name forms the result type, so `f(int);` (open is 1) leaves
        // result empty.
        if (open > 1) {
            function.result = type_of({tokens.begin(), tokens.begin() + (open - 1)}, unknown);
        }
        const std::vector<std::string> inside(tokens.begin() + (open + 1), tokens.begin() + close);
        // `()` and `(void)` give no arguments, but `(void x)` goes on to argument parsing.
        if (inside.empty() || (inside.size() == 1 && inside[0] == "void")) {
            return function;
        }
        std::vector<std::string> argument;
        // The extra pass at `at == inside.size()` flushes the last argument. A leading, trailing
        // or doubled comma produces an empty argument, which throws. For example, `(int a, char
        // *b)` gives two arguments.
        for (std::size_t at = 0; at <= inside.size(); ++at) {
            if (at < inside.size() && inside[at] != ",") {
                argument.push_back(inside[at]);
                continue;
            }
            function.arguments.push_back(argument_of(argument, unknown));
            argument.clear();
        }
        return function;
    }

    static ParsedArgument argument_of(std::vector<std::string> tokens, std::vector<std::string>& unknown)
    {
        if (tokens.empty()) {
            throw SyntaxError("empty argument");
        }
        ParsedArgument argument;
        const std::string& last = tokens.back();
        // The last token is a name only when it is not alone, is an identifier and is not a type
        // word. `(int *p)` names p with type "int *", `(unsigned long)` has no name, and `(foo)`
        // is an unnamed argument of unknown type foo.
        if (tokens.size() > 1 && is_identifier(last) && !is_type_word(last)) {
            argument.name = last;
            tokens.pop_back();
        }
        argument.type = type_of(tokens, unknown);
        return argument;
    }

    // Words, then stars.
    static ParsedType type_of(const std::vector<std::string>& tokens, std::vector<std::string>& unknown)
    {
        // Qualifiers are drawn out of the base wherever they appear before the stars. So `char
        // const` has name "char const" but canonical "const char".
        std::vector<std::string> qualifiers_before;
        std::vector<std::string> base;
        std::size_t stars = 0;
        for (const std::string& token : tokens) {
            if (token == "*") {
                ++stars;
            } else if (!is_identifier(token)) {
                throw SyntaxError("unexpected '" + token + "' in a type");
            } else if (stars > 0) {
                // Nothing may follow a star, so `char * const p` fails with "unexpected 'const'
                // after '*'" once `p` has been taken as the name.
                throw SyntaxError("unexpected '" + token + "' after '*'");
            } else if (is_qualifier(token)) {
                qualifiers_before.push_back(token);
            } else {
                base.push_back(token);
            }
        }
        if (base.empty()) {
            throw SyntaxError("missing type");
        }
        // The stars come after one space, so two stars give " **" and "void **".
        const std::string pointer = stars > 0 ? " " + std::string(stars, '*') : "";
        const std::string qualifiers = qualifiers_before.empty() ? "" : joined(qualifiers_before) + " ";
        const std::string base_name = joined(base);

        ParsedType type;
        std::vector<std::string> words;
        for (const std::string& token : tokens) {
            if (token != "*") {
                words.push_back(token);
            }
        }
        // The written name keeps every word in its original order, qualifiers included; only the
        // stars are gathered at the end.
        type.name = joined(words) + pointer;
        // For example, `const size_t *` has base "size_t", which is known, so its canonical form
        // is "const unsigned long *" with size 8. `FILE *` is unknown, so its canonical form is
        // "FILE *" with size 8, and "FILE" is recorded even though it is only pointed to.
        const auto known = known_types().find(base_name);
        if (known == known_types().end()) {
            unknown.push_back(base_name);
            type.canonical = qualifiers + base_name + pointer;
            type.size = stars > 0 ? 8 : 0;
        } else {
            type.canonical = qualifiers + known->second.canonical + pointer;
            type.size = stars > 0 ? 8 : known->second.size;
        }
        return type;
    }

    // Keeps unknown_types free of repeats across all lines of the text.
    std::set<std::string> seen_unknown_;
};

void set_type(gen::Proto::Type::Builder into, const ParsedType& type)
{
    // Copies the three parsed strings and the size into the wire type unchanged.
    into.setName(text_of(type.name));
    into.setCanonical(text_of(type.canonical));
    into.setSize(type.size);
}

// The list must already be initialised with texts.size() entries.
template <typename ListBuilder>
void set_texts(ListBuilder list, const std::vector<std::string>& texts)
{
    for (unsigned int i = 0; i < texts.size(); ++i) {
        list.set(i, text_of(texts[i]));
    }
}

class ProtoImpl final : public Served<gen::Proto> {
public:
    using Served::Served;

    kj::Promise<void> parse(ParseContext call) override
    {
        const auto text = call.getParams().getTranslationUnit();
        // A fresh Parser on each call, so unknown types and diagnostics never carry over between
        // calls.
        Parser parser;
        // The translation unit is taken as raw bytes from its start for its full size.
        parser.parse(std::string(text.begin(), text.size()));

        auto results = call.getResults();
        auto functions = results.initFunctions(static_cast<unsigned int>(parser.functions.size()));
        for (unsigned int i = 0; i < parser.functions.size(); ++i) {
            const ParsedFunction& parsed = parser.functions[i];
            auto function = functions[i];
            function.setName(text_of(parsed.name));
            // result is set only when the declaration had one, so a result-less function has no
            // result field on the wire.
            if (parsed.result) {
                set_type(function.initResult(), *parsed.result);
            }
            auto arguments = function.initArguments(static_cast<unsigned int>(parsed.arguments.size()));
            for (unsigned int j = 0; j < parsed.arguments.size(); ++j) {
                // An unnamed argument goes out with an empty name.
                arguments[j].setName(text_of(parsed.arguments[j].name));
                set_type(arguments[j].initType(), parsed.arguments[j].type);
            }
        }
        set_texts(results.initUnknownTypes(static_cast<unsigned int>(parser.unknown_types.size())),
                  parser.unknown_types);
        set_texts(results.initDiagnostics(static_cast<unsigned int>(parser.diagnostics.size())),
                  parser.diagnostics);
        return kj::READY_NOW;
    }
};

}  // namespace

// Each call heap-allocates a new ProtoImpl tied to the connection. It keeps no state between parse
// calls.
gen::Proto::Client serve_prototypes(const ContextPtr& connection)
{
    return kj::heap<ProtoImpl>(connection);
}

}  // namespace kavel::testserver
