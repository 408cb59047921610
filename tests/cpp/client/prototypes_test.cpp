// The prototype parser: translation units parsed by the stand-in server, odd answers, failures,
// and answers that would cost more to convert than their size.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "prototypes.capnp.h"

#include "capnp/client/src/prototypes_client.hpp"
#include "capnp/client/src/prototypes_wire.hpp"
#include "messages.hpp"
#include "support.hpp"

namespace kavel::test {
namespace {

using network::CapnpClient;
using network::prototypes::parse_translation_unit;
using network::prototypes::Prototypes;
namespace parsed = network::prototypes::extracted;
using Results = network::gen::Proto::ParseResults;

// Fields are joined by '|' as name, canonical name and size, so a Type that the answer leaves
// unset prints as "||0".
std::string dump(const parsed::Type& type)
{
    return type.name + "|" + type.canonical + "|" + std::to_string(type.size);
}

// One line per function, argument, unknown type and diagnostic.
std::string dump(const parsed::ParsedTranslationUnit& unit)
{
    std::string text;
    // Functions come first, each followed by its arguments indented by two spaces, and then the
    // unknown types and the diagnostics, each list in the order the answer holds it. An argument
    // without a name prints as "  : type".
    for (const auto& function : unit.functions) {
        text += "function " + function.name + " -> " + dump(function.result) + "\n";
        for (const auto& argument : function.arguments) {
            text += "  " + argument.name + ": " + dump(argument.type) + "\n";
        }
    }
    for (const auto& name : unit.unknown_types) {
        text += "unknown " + name + "\n";
    }
    for (const auto& diagnostic : unit.diagnostics) {
        text += "diagnostic " + diagnostic + "\n";
    }
    return text;
}

// Each test gets its own TestServer and client. The members are destroyed in reverse order, so the
// Prototypes handle and the client go before the server they talk to.
class PrototypesTest : public ::testing::Test {
protected:
    PrototypesTest()
    {
        // The client must be connected before prototypes() is called. The handle is held in an
        // optional because it can only be made after that call.
        connect(client, server);
        prototypes = client.prototypes();
    }

    // Sends the text to the server, converts the answer and dumps it, so that cases compare one
    // string.
    std::string parse(const std::string& text) { return dump(parse_translation_unit(*prototypes, text)); }

    TestServer server;
    CapnpClient client;
    std::optional<Prototypes> prototypes;
};

TEST_F(PrototypesTest, DeclarationsComeBackInTheirOrder)
{
    // what names the case in SCOPED_TRACE, text is what is sent, and parsed is the dump the answer
    // must give.
    struct Case {
        const char* what;
        std::string text;
        std::string parsed;
    };
    const std::vector<Case> cases = {
        {"nothing", "", ""},
        {"a unit",
         "// declarations\n"
         "int add(int a, int b);\n"
         "void reset(void);\n"
         "size_t length(const char *text);\n"
         "FILE *open(const char *path, mode_t);\n"
         "unsigned long long tick();\n"
         "release(void *pointer);\n"
         "int broken(int a\n"
         "int spare(FILE *f, struct node *n);\n",
         "function add -> int|int|4\n"
         "  a: int|int|4\n"
         "  b: int|int|4\n"
         "function reset -> void|void|0\n"
         "function length -> size_t|unsigned long|8\n"
         "  text: const char *|const char *|8\n"
         "function open -> FILE *|FILE *|8\n"
         "  path: const char *|const char *|8\n"
         "  : mode_t|mode_t|0\n"
         "function tick -> unsigned long long|unsigned long long|8\n"
         // No result type: the answer holds none, read as a Type of defaults.
         "function release -> ||0\n"
         "  pointer: void *|void *|8\n"
         "function spare -> int|int|4\n"
         "  f: FILE *|FILE *|8\n"
         "  n: struct node *|struct node *|8\n"
         "unknown FILE\n"
         "unknown mode_t\n"
         "unknown struct node\n"
         "diagnostic line 7: no result type for 'release'\n"
         "diagnostic line 8: expected ')'\n"},
        // The text travels whole: the server sees what follows the NUL.
        {"a NUL inside", std::string("int f(void);\n\0int g(void);", 25),
         "function f -> int|int|4\n"
         "diagnostic line 2: unexpected character 0x00\n"},
    };
    // Besides the dump, each case checks what reached the wire. The latest recorded Proto.parse
    // call is this case's, and its translation unit must equal the sent text exactly.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.text), c.parsed);
        const auto calls = server.control().calls("Proto", "parse");
        ASSERT_FALSE(calls.empty());
        ReadMessage sent(calls.back().params);
        const auto text = sent.root<network::gen::Proto::ParseParams>().getTranslationUnit();
        // The string is built from the reader's begin and size rather than read as a C string, so
        // a NUL and the bytes after it take part in the comparison.
        EXPECT_EQ(std::string(text.begin(), text.size()), c.text);
    }
}

TEST_F(PrototypesTest, OddAnswersAndFailures)
{
    struct Case {
        const char* what;
        std::function<void()> set;
        // failure_of yields "nothing" when the call does not throw. In that case the dump is
        // compared instead.
        std::string outcome;  // the parsed unit, or the failure
    };
    auto& control = server.control();
    const std::vector<Case> cases = {
        {"a function of a name only",
         [&] {
             // The canned answer sets only the name, so the result Type reads as defaults ("||0")
             // and there are no arguments, unknown types or diagnostics.
             control.set_canned_results("Proto", "parse", message_of<Results>([](Results::Builder results) {
                                            results.initFunctions(1)[0].setName("f");
                                        }));
         },
         "function f -> ||0\n"},
        {"no lists", [&] { control.set_behaviour("Proto", "parse", {Reply::null, ""}); }, ""},
        {"no results", [&] { control.set_behaviour("Proto", "parse", {Reply::empty, ""}); }, ""},
        {"a failure", [&] { control.set_behaviour("Proto", "parse", {Reply::error, "boom"}); },
         "kj:failed: remote exception: boom"},
        {"a lost connection", [&] { control.set_behaviour("Proto", "parse", {Reply::disconnected, "gone"}); },
         "kj:disconnected: remote exception: gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Behaviours are cleared first so that the canned answer or failure set for one case does
        // not carry into the next.
        control.clear_behaviours();
        c.set();
        std::string text;
        const std::string failure = failure_of([&] { text = parse("int f(void);"); });
        EXPECT_EQ(failure == "nothing" ? text : failure, c.outcome);
    }
    // After disconnect, the Prototypes handle obtained earlier no longer reaches the server, and
    // the call throws a runtime_error instead of sending.
    client.disconnect();
    EXPECT_EQ(failure_of([&] { parse(""); }), "runtime_error: Attempt to call service on disconnected client");
}

// --- answers built here, with pointers bent into what no server builds ---------------------

using Answer = BentMessage<Results>;

// This is the baseline answer that the bends below alias: two functions with "int" results and two
// arguments each ("long" in the first, "char" in the second), one unknown type and one diagnostic.
// Canonical names and sizes are left unset, so they print as empty and 0.
void two_functions_of_two_arguments(Results::Builder results)
{
    auto functions = results.initFunctions(2);
    for (unsigned int f = 0; f < 2; ++f) {
        functions[f].setName(f == 0 ? "first" : "second");
        functions[f].initResult().setName("int");
        auto arguments = functions[f].initArguments(2);
        for (unsigned int a = 0; a < 2; ++a) {
            arguments[a].setName(a == 0 ? "a" : "b");
            arguments[a].initType().setName(f == 0 ? "long" : "char");
        }
    }
    auto unknown = results.initUnknownTypes(1);
    unknown.set(0, "FILE");
    auto diagnostics = results.initDiagnostics(1);
    diagnostics.set(0, "line 1: odd");
}

// The converted answer, or the failure.
std::string converted(Results::Reader answer)
{
    std::string text;
    const std::string failure =
        failure_of([&] { text = dump(network::prototypes::translation_unit_from_capnp(answer)); });
    return failure == "nothing" ? text : failure;
}

// Every case but "as built" builds an answer whose converted form would be far larger than the
// message itself, by making pointers share their targets or by declaring long lists of empty
// structs. Each one must be refused with the same AnswerBound message.
TEST(PrototypesAnswer, ConvertingCostsInProportionToTheAnswer)
{
    // This is the refusal as failure_of reports it, prefixed with the exception type.
    const std::string shared = std::string("runtime_error: ") + network::AnswerBound::refusal;
    using Bend = std::function<void(Answer&, Results::Reader)>;
    struct Case {
        const char* what;
        std::function<void(Results::Builder)> fill;
        Bend bend;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"as built", two_functions_of_two_arguments, nullptr,
         "function first -> int||0\n  a: long||0\n  b: long||0\n"
         "function second -> int||0\n  a: char||0\n  b: char||0\n"
         "unknown FILE\ndiagnostic line 1: odd\n"},
        {"functions sharing one argument list", two_functions_of_two_arguments,
         [](Answer& answer, Results::Reader read) {
             // Pointer 2 of a function is its argument list, as the "arguments without content"
             // case shows. This points the second function's argument list at the first
             // function's.
             answer.alias(read.getFunctions()[1], 2, read.getFunctions()[0], 2);
         },
         shared},
        {"arguments sharing one type", two_functions_of_two_arguments,
         [](Answer& answer, Results::Reader read) {
             const auto arguments = read.getFunctions()[0].getArguments();
             // This points the second argument's type pointer at the first argument's type, so
             // both arguments of the first function share one Type.
             answer.alias(arguments[1], 1, arguments[0], 1);
         },
         shared},
        {"unknown types that are the diagnostics", two_functions_of_two_arguments,
         [](Answer& answer, Results::Reader read) { answer.alias(read, 2, read, 1); }, shared},
        {"functions without content",
         [](Results::Builder results) {
             // Pointer 0 of the results, the functions, becomes a list of 1000 structs with no
             // data words and no pointers. It takes no space in the message yet claims 1000
             // elements.
             capnp::AnyStruct::Builder(kj::mv(results)).getPointerSection()[0].initAsListOfAnyStruct(0, 0, 1000);
         },
         nullptr, shared},
        {"arguments without content",
         [](Results::Builder results) {
             auto function = results.initFunctions(1)[0];
             // This does the same to pointer 2 of the one function, its arguments.
             capnp::AnyStruct::Builder(kj::mv(function)).getPointerSection()[2].initAsListOfAnyStruct(0, 0, 1000);
         },
         nullptr, shared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The answer is filled first and then bent through its own root reader. A null bend leaves
        // it as filled.
        Answer answer(c.fill);
        if (c.bend) {
            c.bend(answer, answer.root());
        }
        EXPECT_EQ(converted(answer.root()), c.outcome);
    }
}

}  // namespace
}  // namespace kavel::test
