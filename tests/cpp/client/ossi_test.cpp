// The OS-information service against the stand-in server: the OS and its odd answers, binaries,
// symbol pages and the OS view of a context; the readers of the whole answers on odd messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ossi.capnp.h"
#include "trace/types.capnp.h"

#include "capnp/client/src/answer_reading.hpp"
#include "capnp/client/src/ossi.hpp"
#include "capnp/client/src/trace.hpp"
#include "capnp/client/src/trace/context.hpp"
#include "messages.hpp"
#include "support.hpp"

namespace kavel::test {
namespace {

using network::CapnpClient;
namespace ossi = network::ossi;
namespace wire = network::gen;
using WireOs = wire::Ossi::OS;
// The largest uint64 value. As a fetch count it asks for every symbol; as a resume index it lies
// past every symbol, so nothing is returned.
constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();

// Enum fields are printed as their numbers. A missing version, kernel or patch is printed as '-',
// and a missing OS as "none", so each level of absence shows in the string.
std::string dump(const std::optional<ossi::Os>& os)
{
    if (!os) {
        return "none";
    }
    std::ostringstream out;
    out << "family=" << static_cast<int>(os->family) << " archi=" << static_cast<int>(os->archi) << " version=";
    if (os->version) {
        out << static_cast<int>(os->version->version);
    } else {
        out << '-';
    }
    out << " kernel=";
    if (const auto& kernel = os->kernel_version) {
        out << kernel->major << '.' << kernel->minor << '.';
        if (kernel->patch) {
            out << *kernel->patch;
        } else {
            out << '-';
        }
        out << " '" << kernel->version_string << "'";
    } else {
        out << '-';
    }
    return out.str();
}

// Each symbol becomes "source/name@rva(hex) 'prototype' kind; ", with "invalid " in front when
// valid is false. An empty list gives an empty string.
std::string dump(const std::vector<extracted::Symbol>& symbols)
{
    std::ostringstream out;
    for (const extracted::Symbol& symbol : symbols) {
        out << (symbol.valid ? "" : "invalid ") << symbol.source_name << '/' << symbol.name << '@' << std::hex
            << symbol.rva << std::dec << " '" << symbol.prototype << "' " << symbol.symbol_kind << "; ";
    }
    return out.str();
}

class OssiTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so connected() links the client to the server before
    // trace() and ossi() are called. Moving service or traced above client or server would use a
    // client that is not yet built or connected.
    OssiTest() : traced(connected().trace()), service(*client.ossi()) {}

    const CapnpClient& connected()
    {
        connect(client, server);
        return client;
    }

    // Gives the most recent recorded call of a method. Its params hold the sent message bytes, and
    // its object names the capability that was called.
    testserver::RecordedCall last_call(const char* interface, const char* method)
    {
        return test::last_call(server, interface, method);
    }

    TestServer server;
    CapnpClient client;
    network::trace::Trace traced;
    ossi::Ossi service;
};

// Each case builds the OS answer from the same Windows record and changes one part. Only the first
// case keeps the server's own answer for the trace.
TEST_F(OssiTest, TheOsOfTheTraceAndOfOddAnswers)
{
    using Fill = std::function<void(wire::Ossi::OsResults::Builder)>;
    // A Windows 8.1 on x86 with kernel 10.0.22 "nt", whose parts the cases change.
    const auto windows = [](WireOs::Builder os) {
        os.setFamily(WireOs::Family::WINDOWS);
        os.setArchi(WireOs::Archi::X86);
        os.initVersion().setSome(WireOs::Version::WINDOWS81);
        auto kernel = os.initKernelVersion().initSome();
        kernel.setMajor(10);
        kernel.setMinor(0);
        kernel.initPatch().setSome(22);
        kernel.setVersionString("nt");
    };
    // Wraps a change into a Fill that writes a present OS record, fills it as Windows, then
    // applies the change, so each case differs from the base in one place.
    const auto changed = [&](std::function<void(WireOs::Builder)> change) -> Fill {
        return [=](auto results) {
            auto os = results.initOs().initSome();
            windows(os);
            change(os);
        };
    };
    struct Case {
        const char* what;
        Fill fill;  // null: the answer of the stand-in's trace
        std::string os;
    };
    const std::vector<Case> cases = {
        {"the trace's", nullptr, "family=1 archi=1 version=- kernel=6.1.55 '6.1.55-demo'"},
        // The wire's x86 is 1 and x64 is 0; the library's the other way round.
        {"windows on x86", changed([](auto) {}), "family=0 archi=0 version=2 kernel=10.0.22 'nt'"},
        {"android on aarch64",
         changed([](auto os) {
             os.setFamily(WireOs::Family::ANDROID);
             os.setArchi(WireOs::Archi::AARCH64);
         }),
         "family=2 archi=2 version=2 kernel=10.0.22 'nt'"},
        // A record that the answer does not hold is absent, not a made-up Windows of zeros.
        {"no os record", [](auto) {}, "none"},
        {"os none", [](auto results) { results.initOs().setNone(); }, "none"},
        {"os of an undeclared tag holds one",
         [&](auto results) {
             auto os = results.initOs();
             windows(os.initSome());
             // The OS union keeps its present record but gets the undeclared tag 2. The expected
             // text shows the record is still read.
             set_union_tag(os, 2);
         },
         "family=0 archi=0 version=2 kernel=10.0.22 'nt'"},
        {"no version record", changed([](auto os) { os.disownVersion(); }), "family=0 archi=0 version=- kernel=10.0.22 'nt'"},
        {"version none", changed([](auto os) { os.getVersion().setNone(); }),
         "family=0 archi=0 version=- kernel=10.0.22 'nt'"},
        {"version of an undeclared tag", changed([](auto os) { set_union_tag(os.getVersion(), 2); }),
         "family=0 archi=0 version=- kernel=10.0.22 'nt'"},
        {"no kernel record", changed([](auto os) { os.disownKernelVersion(); }), "family=0 archi=0 version=2 kernel=-"},
        {"kernel none", changed([](auto os) { os.getKernelVersion().setNone(); }), "family=0 archi=0 version=2 kernel=-"},
        {"kernel of an undeclared tag", changed([](auto os) { set_union_tag(os.getKernelVersion(), 2); }),
         "family=0 archi=0 version=2 kernel=-"},
        {"no patch record", changed([](auto os) { os.getKernelVersion().getSome().disownPatch(); }),
         "family=0 archi=0 version=2 kernel=10.0.- 'nt'"},
        {"patch none", changed([](auto os) { os.getKernelVersion().getSome().getPatch().setNone(); }),
         "family=0 archi=0 version=2 kernel=10.0.- 'nt'"},
        {"patch of an undeclared tag",
         changed([](auto os) { set_union_tag(os.getKernelVersion().getSome().getPatch(), 2); }),
         "family=0 archi=0 version=2 kernel=10.0.- 'nt'"},
        {"family 3", changed([](auto os) { os.setFamily(static_cast<WireOs::Family>(3)); }),
         "runtime_error: Unsupported OS family"},
        {"architecture 3", changed([](auto os) { os.setArchi(static_cast<WireOs::Archi>(3)); }),
         "runtime_error: Unsupported OS archi"},
        {"family and architecture 3: the family first",
         changed([](auto os) {
             os.setFamily(static_cast<WireOs::Family>(3));
             os.setArchi(static_cast<WireOs::Archi>(3));
         }),
         "runtime_error: Unsupported OS family"},
        {"version 5", changed([](auto os) { os.getVersion().setSome(static_cast<WireOs::Version>(5)); }),
         "runtime_error: Unsupported OS version"},
    };
    // Behaviours are cleared on every pass, so a canned answer from one case cannot reach the
    // next. A null fill leaves the server's own answer in place.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.control().clear_behaviours();
        if (c.fill) {
            server.control().set_canned_results("Ossi", "os", message_of<wire::Ossi::OsResults>(c.fill));
        }
        std::string got;
        // failure_of gives "nothing" when no exception is thrown, so each case compares either the
        // dumped OS or the failure text with one expected string.
        const std::string failure = failure_of([&] { got = dump(service.os()); });
        EXPECT_EQ(failure == "nothing" ? got : failure, c.os);
    }
}

// The explicit length 18 covers "/usr/bin/demo" (13), the NUL and ".old" (4). Constructing from a
// plain C string would stop at the NUL.
TEST_F(OssiTest, BinariesAndSymbolPagesAreSentExactlyAsGiven)
{
    // A path holding a NUL travels whole; the stand-in answers it back.
    const std::string odd_path("/usr/bin/demo\0.old", 18);
    EXPECT_EQ(service.binary(odd_path).path(), odd_path);
    ReadMessage sent_path(last_call("Ossi", "binary").params);
    const auto path = sent_path.root<wire::Ossi::BinaryParams>().getPath();
    // The sent path is rebuilt from its size, not as a C string, to prove that the part after the
    // NUL went over the wire.
    EXPECT_EQ(std::string(path.begin(), path.size()), odd_path);

    const ossi::Binary demo = service.binary("/usr/bin/demo");
    struct Case {
        std::uint64_t resume_index, fetch_count;
        std::string functions, data;
    };
    // Resume index and fetch count pairs: from 0 fetching all gives three of each kind; from 1
    // fetching 1 gives the second symbol only; a fetch count of 0, or a resume past the end, gives
    // nothing.
    const std::vector<Case> cases = {
        {0, all,
         "main/main@1000 'int main(void)' 0; compute/compute@1080 'long compute(long)' 0; fill/fill@10c0 'void "
         "fill(long)' 0; ",
         "greeting/greeting@2000 '' 1; counter/counter@3000 '' 1; buffer/buffer@4000 '' 1; "},
        {1, 1, "compute/compute@1080 'long compute(long)' 0; ", "counter/counter@3000 '' 1; "},
        {0, 0, "", ""},
        {all, all, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.resume_index) + ", " + std::to_string(c.fetch_count));
        // Both kinds are checked twice: once by their answer, and once by the recorded parameters,
        // which must carry the two numbers unchanged.
        EXPECT_EQ(dump(ossi::symbols_from_capnp(demo.all_function_symbols(c.resume_index, c.fetch_count).getSymbols())),
                  c.functions);
        ReadMessage functions(last_call("Ossi.Binary", "allFunctionSymbols").params);
        const auto function_params = functions.root<wire::Ossi::Binary::AllFunctionSymbolsParams>();
        EXPECT_EQ(function_params.getResumeIndex(), c.resume_index);
        EXPECT_EQ(function_params.getFetchCount(), c.fetch_count);

        EXPECT_EQ(dump(ossi::symbols_from_capnp(demo.all_data_symbols(c.resume_index, c.fetch_count).getSymbols())),
                  c.data);
        ReadMessage data(last_call("Ossi.Binary", "allDataSymbols").params);
        const auto data_params = data.root<wire::Ossi::Binary::AllDataSymbolsParams>();
        EXPECT_EQ(data_params.getResumeIndex(), c.resume_index);
        EXPECT_EQ(data_params.getFetchCount(), c.fetch_count);
        // The recorded object shows the call went to the Binary capability for this path.
        EXPECT_EQ(last_call("Ossi.Binary", "allDataSymbols").object, "binary /usr/bin/demo");
    }

    // The operations with a hint pass it and the case rule on.
    EXPECT_EQ(dump(ossi::symbols_from_capnp(demo.function_symbols("MA", false, 0, all).getSymbols())),
              "main/main@1000 'int main(void)' 0; ");
    // With case sensitivity set, "MA" matches no data symbol, while the insensitive function call
    // above found main. The recorded params confirm the hint, the flag and the fetch count.
    EXPECT_EQ(dump(ossi::symbols_from_capnp(demo.data_symbols("MA", true, 0, all).getSymbols())), "");
    ReadMessage hinted(last_call("Ossi.Binary", "dataSymbols").params);
    const auto hint_params = hinted.root<wire::Ossi::Binary::DataSymbolsParams>();
    EXPECT_EQ(std::string(hint_params.getHint().cStr()), "MA");
    EXPECT_TRUE(hint_params.getCaseSensitive());
    EXPECT_EQ(hint_params.getFetchCount(), all);
}

TEST_F(OssiTest, HintsAndPathsThatAreNotUtf8AreRefusedBeforeSending)
{
    const ossi::Binary demo = service.binary("/usr/bin/demo");
    // The expected error text says this path is not valid UTF-8, so each use of it must be refused
    // on the client.
    const std::string not_utf8 = "/usr/bin/d\xe9mo";
    const std::vector<std::pair<const char*, std::function<void()>>> refused = {
        {"A hint", [&] { service.executed_binaries(not_utf8); }},
        {"A binary path", [&] { service.binary(not_utf8); }},
        {"A hint", [&] { demo.function_symbols(not_utf8, true, 0, all); }},
        {"A hint", [&] { demo.data_symbols(not_utf8, true, 0, all); }},
    };
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_EQ(failure_of(refused[i].second),
                  std::string("invalid_argument: ") + refused[i].first + " must be valid UTF-8")
            << i;
    }
    EXPECT_TRUE(server.control().calls("Ossi", "executedBinaries").empty());
    EXPECT_EQ(server.control().calls("Ossi", "binary").size(), 1u);
    EXPECT_TRUE(server.control().calls("Ossi.Binary", "functionSymbols").empty());
    EXPECT_TRUE(server.control().calls("Ossi.Binary", "dataSymbols").empty());
}

TEST_F(OssiTest, ExecutedBinariesInTheServersOrder)
{
    const auto answer = service.all_executed_binaries();
    // The list keeps the server's order and its repeats of /usr/bin/demo. The hinted call gets
    // only the path matching "boot".
    EXPECT_EQ(ossi::executed_binaries_from_capnp(answer.getExecutedBinaries()),
              (std::vector<std::string>{"/usr/bin/demo", "/boot/vmlinuz", "/usr/bin/demo", "/usr/bin/demo"}));
    const auto hinted = service.executed_binaries("boot");
    EXPECT_EQ(ossi::executed_binaries_from_capnp(hinted.getExecutedBinaries()),
              (std::vector<std::string>{"/boot/vmlinuz"}));
}

TEST_F(OssiTest, TheThreadAndProcessOfAContext)
{
    struct Case {
        std::uint64_t context;
        std::uint64_t tid, pid, ppid, asid;
        std::string name;
    };
    // init runs first, then demo from context 93 and worker from 303.
    const std::vector<Case> cases = {
        {0, 1001, 1, 0, 0x1000, "init"},
        {150, 1042, 42, 1, 0x2000, "demo"},
        {400, 1043, 43, 42, 0x3000, "worker"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.context);
        const ossi::OssiContext view = traced.context(c.context).ossi();
        const extracted::Thread thread = ossi::thread_from_capnp(view.current_thread());
        EXPECT_TRUE(thread.valid);
        EXPECT_EQ(thread.tid, c.tid);
        EXPECT_EQ(thread.pid, c.pid);
        const extracted::Process process = ossi::process_from_capnp(view.owner_process_of_current_thread());
        EXPECT_EQ(process, (extracted::Process{true, c.asid, c.ppid, c.pid, c.name}));
        EXPECT_EQ(last_call("OssiContext", "ownerProcessOfCurrentThread").object,
                  "context " + std::to_string(c.context));
    }

    // Answers without a record give records that are not valid, numbers 0.
    server.control().set_behaviour("OssiContext", "currentThread", {Reply::null, ""});
    server.control().set_behaviour("OssiContext", "ownerProcessOfCurrentThread", {Reply::null, ""});
    const ossi::OssiContext view = traced.context(150).ossi();
    const extracted::Thread thread = ossi::thread_from_capnp(view.current_thread());
    EXPECT_FALSE(thread.valid);
    EXPECT_EQ(thread.tid + thread.pid, 0u);
    EXPECT_EQ(ossi::process_from_capnp(view.owner_process_of_current_thread()), extracted::Process{});

    // With a null ossi capability, getting the view still succeeds. Only the first call on it
    // fails.
    server.control().set_behaviour("Context", "ossi", {Reply::null, ""});
    const ossi::OssiContext null_view = traced.context(150).ossi();
    EXPECT_EQ(failure_of([&] { null_view.current_thread(); }), "kj:failed: Called null capability.");
}

TEST_F(OssiTest, FailuresPassUnchanged)
{
    server.control().set_behaviour("Ossi", "binary", {Reply::error, "std::exception: no such binary"});
    EXPECT_EQ(failure_of([&] { service.binary("/bin/none"); }),
              "kj:failed: remote exception: std::exception: no such binary");
    // A null Binary is handed back without error. The failure only appears when path() is called
    // on it.
    server.control().set_behaviour("Ossi", "binary", {Reply::null, ""});
    const ossi::Binary null_binary = service.binary("/bin/none");
    EXPECT_EQ(failure_of([&] { null_binary.path(); }), "kj:failed: Called null capability.");
}

// --- readers of hand-built answers ------------------------------------------------------------

TEST(OssiReaders, AnswersWhosePointersShareTheirTargetsAreRefused)
{
    BentMessage<wire::Ossi::AllExecutedBinariesResults> paths([](auto results) {
        auto list = results.initExecutedBinaries(3);
        for (unsigned int i = 0; i < 3; ++i) {
            list.set(i, "/usr/bin/demo");
        }
    });
    // Equal texts are not shared ones.
    EXPECT_EQ(ossi::executed_binaries_from_capnp(paths.root().getExecutedBinaries()).size(), 3u);
    // Elements of a list of pointers read as structs of one pointer.
    const auto elements =
        capnp::AnyList::Reader(paths.root().getExecutedBinaries()).as<capnp::List<capnp::AnyStruct>>();
    // Makes element 2 point at element 0's text, so two pointers share one target and the reader
    // must refuse the whole answer.
    paths.alias(elements[2], 0, elements[0], 0);
    EXPECT_EQ(failure_of([&] { ossi::executed_binaries_from_capnp(paths.root().getExecutedBinaries()); }),
              std::string("runtime_error: ") + network::AnswerBound::refusal);

    // The names of two symbols are one text.
    BentMessage<wire::Ossi::Binary::AllFunctionSymbolsResults> symbols([](auto results) {
        auto list = results.initSymbols(2);
        list[0].setName("main");
        list[1].setName("fill");
    });
    const auto list = symbols.root().getSymbols();
    // Only the names are set, so the source, prototype and rva read as empty or 0, and the kind as
    // 0.
    EXPECT_EQ(dump(ossi::symbols_from_capnp(list)), "/main@0 '' 0; /fill@0 '' 0; ");
    symbols.alias(list[1], 1, list[0], 1);  // name is the second pointer
    EXPECT_EQ(failure_of([&] { ossi::symbols_from_capnp(symbols.root().getSymbols()); }),
              std::string("runtime_error: ") + network::AnswerBound::refusal);
}

}  // namespace
}  // namespace kavel::test
