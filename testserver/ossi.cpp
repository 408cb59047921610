// The OS-specific information service: the OS, the executed binaries with their symbols and
// debug types, and the OS view at one context.
//
// Conventions (a real server may differ; tests rely on these):
// - The OS is Linux on x64, without Windows version, kernel 6.1 patch 55 ("6.1.55-demo").
// - The executed binaries are listed in the order the trace first runs their code, once per
//   process for the program (each process runs its own copy: /usr/bin/demo comes three times)
//   and once for the kernel. executedBinaries keeps those whose path holds the hint.
// - Ossi.binary answers a binary for any path, kept byte for byte: Binary.path answers it back;
//   a path that names no binary of the trace has no symbols and no debug file.
// - Symbols: a binary's function (or data) symbols by ascending rva; a page holds at most
//   fetchCount of them from index resumeIndex. hint and caseSensitive of functionSymbols and
//   dataSymbols filter by a substring of the name, with or without regard to case.
// - Types (SyntheticTrace::debug_types, the kernel and the program only): parseTypes answers
//   couldNotOpenFile for a binary without them and timeout for a timeout of 0, else ok; findNamed
//   answers the types whose name holds the text, in the table's order (none for an unknown
//   one); resolve answers the type of exactly that name, else errorKind "Unknown type <name>".
//   Each description holds its fields' whole descriptions.
// - At context c the current thread is the one of the process whose asid is in cr3
//   (SyntheticTrace::process_at), and that process owns it.
#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "testserver/services.hpp"
#include "testserver/text.hpp"

namespace kavel::testserver {

namespace {

namespace types = gen::typeinfo;

// Every binary of the trace with that exact path, or nullptr.
const SyntheticBinary* binary_named(const SyntheticTrace& trace, const std::string& path)
{
    for (const auto* binaries : {&trace.user_binaries, &trace.kernel_binaries}) {
        for (const SyntheticBinary& binary : *binaries) {
            if (binary.path == path) {
                return &binary;
            }
        }
    }
    return nullptr;
}

std::vector<std::string> executed_binaries(const SyntheticTrace& trace)
{
    constexpr std::size_t kernel = static_cast<std::size_t>(-1);
    std::vector<std::string> paths;
    std::set<std::pair<std::size_t, std::string>> seen;  // (process, or kernel; path)
    for (const SyntheticSpan& span : trace.spans()) {
        if (span.begin >= trace.transition_count) {
            break;
        }
        const SyntheticBinary* binary = trace.binary_at(trace.pc(span.begin));
        if (binary == nullptr) {
            continue;
        }
        if (seen.emplace(span.ring == 0 ? kernel : span.process, binary->path).second) {
            paths.push_back(binary->path);
        }
    }
    return paths;
}

bool holds(std::string text, std::string part, bool case_sensitive)
{
    if (!case_sensitive) {
        const auto lower = [](std::string& s) {
            std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        };
        lower(text);
        lower(part);
    }
    return text.find(part) != std::string::npos;
}

// The symbols of one kind (0 function, 1 data) whose names hold `hint`, then one page of them.
std::vector<const SyntheticSymbol*> symbol_page(const SyntheticBinary* binary, std::uint32_t kind,
                                                const std::string& hint, bool case_sensitive,
                                                std::uint64_t resume_index, std::uint64_t fetch_count)
{
    std::vector<const SyntheticSymbol*> all;
    if (binary != nullptr) {
        for (const SyntheticSymbol& symbol : binary->symbols) {
            if (symbol.kind == kind && holds(symbol.name, hint, case_sensitive)) {
                all.push_back(&symbol);
            }
        }
    }
    const std::uint64_t begin = std::min<std::uint64_t>(resume_index, all.size());
    const std::uint64_t count = std::min<std::uint64_t>(fetch_count, all.size() - begin);
    return std::vector<const SyntheticSymbol*>(all.begin() + begin, all.begin() + begin + count);
}

template <typename Builder>
void fill_symbols(Builder symbols, const std::vector<const SyntheticSymbol*>& page)
{
    for (unsigned int i = 0; i < page.size(); ++i) {
        auto symbol = symbols[i];
        symbol.setSourceName(page[i]->name);
        symbol.setRva(page[i]->rva);
        symbol.setName(page[i]->name);
        if constexpr (std::is_same_v<Builder, capnp::List<gen::Ossi::FunctionSymbol>::Builder>) {
            symbol.setPrototype(page[i]->prototype);
        }
    }
}

// --- types -----------------------------------------------------------------------------------

const SyntheticType* type_named(const SyntheticTrace& trace, const std::string& binary, const std::string& name)
{
    for (const SyntheticType& type : trace.debug_types) {
        if (type.binary == binary && type.name == name) {
            return &type;
        }
    }
    return nullptr;
}

bool has_debug_types(const SyntheticTrace& trace, const std::string& binary)
{
    return std::any_of(trace.debug_types.begin(), trace.debug_types.end(),
                       [&](const SyntheticType& type) { return type.binary == binary; });
}

// The type's description with its fields' descriptions, recursively. Declarations have no
// fields, so the recursion ends.
void describe_type(const SyntheticTrace& trace, const SyntheticType& type, types::MaybeTypeDescription::Builder into)
{
    into.setTypeKind(static_cast<types::TypeDescriptionKind>(type.kind));
    into.setSize(type.size);
    into.setName(data_of(type.name));
    if (type.kind == SyntheticTypeKind::struct_type || type.kind == SyntheticTypeKind::enum_type) {
        into.setMangledName(data_of(std::to_string(type.name.size()) + type.name));
    }
    auto fields = into.initFields(static_cast<unsigned int>(type.fields.size()));
    for (unsigned int i = 0; i < type.fields.size(); ++i) {
        const SyntheticField& field = type.fields[i];
        auto wire = fields[i];
        if (const SyntheticType* nested = type_named(trace, type.binary, field.type)) {
            describe_type(trace, *nested, wire.initType());
        }
        wire.setName(data_of(field.name));
        wire.setOffset(field.offset);
        wire.setBitfieldPosition(field.bitfield_position);
        wire.setBitfieldLength(field.bitfield_length);
        wire.setItemValue(field.item_value);
    }
}

class RegistryImpl final : public Served<types::BinaryTypeRegistry> {
public:
    RegistryImpl(ContextPtr connection, std::string path) : Served(std::move(connection)), path_(std::move(path)) {}

    kj::Promise<void> parseTypes(ParseTypesContext call) override
    {
        auto result = call.getResults().initResult();
        if (!has_debug_types(trace(), path_)) {
            result.setKind(types::OpenTypeResultKind::COULD_NOT_OPEN_FILE);
            result.setErrorMsg(text_of("No debug file for " + path_));
        } else if (call.getParams().getTimeout() == 0) {
            result.setKind(types::OpenTypeResultKind::TIMEOUT);
            result.setErrorMsg(text_of("Parsing the debug file of " + path_ + " timed out after 0 ms"));
        } else {
            result.setKind(types::OpenTypeResultKind::OK);
        }
        return kj::READY_NOW;
    }

    kj::Promise<void> findNamed(FindNamedContext call) override
    {
        const std::string name = string_of(call.getParams().getName());
        std::vector<const SyntheticType*> found;
        for (const SyntheticType& type : trace().debug_types) {
            if (type.binary == path_ && type.name.find(name) != std::string::npos) {
                found.push_back(&type);
            }
        }
        auto results = call.getResults().initResults(static_cast<unsigned int>(found.size()));
        for (unsigned int i = 0; i < found.size(); ++i) {
            describe_type(trace(), *found[i], results[i]);
        }
        return kj::READY_NOW;
    }

    kj::Promise<void> resolve(ResolveContext call) override
    {
        const std::string name = string_of(call.getParams().getName());
        auto result = call.getResults().initResult();
        if (const SyntheticType* type = type_named(trace(), path_, name)) {
            describe_type(trace(), *type, result);
        } else {
            result.setTypeKind(types::TypeDescriptionKind::ERROR_KIND);
            result.setErrorMsg(text_of("Unknown type " + name));
        }
        return kj::READY_NOW;
    }

protected:
    void describe(RecordedCall& call, capnp::AnyPointer::Reader) override { call.object = "registry " + path_; }

private:
    const SyntheticTrace& trace() const { return options().trace; }

    std::string path_;
};

class BinaryImpl final : public Served<gen::Ossi::Binary> {
public:
    BinaryImpl(ContextPtr connection, std::string path) : Served(std::move(connection)), path_(std::move(path)) {}

    kj::Promise<void> path(PathContext call) override
    {
        call.getResults().setPath(text_of(path_));
        return kj::READY_NOW;
    }

    kj::Promise<void> functionSymbols(FunctionSymbolsContext call) override
    {
        const auto params = call.getParams();
        answer(call, 0, string_of(params.getHint()), params.getCaseSensitive(), params.getResumeIndex(),
               params.getFetchCount());
        return kj::READY_NOW;
    }

    kj::Promise<void> allFunctionSymbols(AllFunctionSymbolsContext call) override
    {
        const auto params = call.getParams();
        answer(call, 0, "", true, params.getResumeIndex(), params.getFetchCount());
        return kj::READY_NOW;
    }

    kj::Promise<void> dataSymbols(DataSymbolsContext call) override
    {
        const auto params = call.getParams();
        answer(call, 1, string_of(params.getHint()), params.getCaseSensitive(), params.getResumeIndex(),
               params.getFetchCount());
        return kj::READY_NOW;
    }

    kj::Promise<void> allDataSymbols(AllDataSymbolsContext call) override
    {
        const auto params = call.getParams();
        answer(call, 1, "", true, params.getResumeIndex(), params.getFetchCount());
        return kj::READY_NOW;
    }

    kj::Promise<void> typeRegistry(TypeRegistryContext call) override
    {
        call.getResults().setResult(kj::heap<RegistryImpl>(connection_ptr(), path_));
        return kj::READY_NOW;
    }

protected:
    void describe(RecordedCall& call, capnp::AnyPointer::Reader) override { call.object = "binary " + path_; }

private:
    template <typename Call>
    void answer(Call& call, std::uint32_t kind, const std::string& hint, bool case_sensitive,
                std::uint64_t resume_index, std::uint64_t fetch_count)
    {
        const auto page = symbol_page(binary_named(options().trace, path_), kind, hint, case_sensitive,
                                      resume_index, fetch_count);
        fill_symbols(call.getResults().initSymbols(static_cast<unsigned int>(page.size())), page);
    }

    std::string path_;
};

class OssiImpl final : public Served<gen::Ossi> {
public:
    using Served::Served;

    kj::Promise<void> os(OsContext call) override
    {
        auto os = call.getResults().initOs().initSome();
        os.setFamily(gen::Ossi::OS::Family::LINUX);
        os.setArchi(gen::Ossi::OS::Archi::X64);
        os.initVersion().setNone();
        auto kernel = os.initKernelVersion().initSome();
        kernel.setMajor(6);
        kernel.setMinor(1);
        kernel.initPatch().setSome(55);
        kernel.setVersionString("6.1.55-demo");
        return kj::READY_NOW;
    }

    kj::Promise<void> allExecutedBinaries(AllExecutedBinariesContext call) override
    {
        fill(call.getResults(), executed_binaries(options().trace));
        return kj::READY_NOW;
    }

    kj::Promise<void> executedBinaries(ExecutedBinariesContext call) override
    {
        const std::string hint = string_of(call.getParams().getHint());
        std::vector<std::string> paths;
        for (std::string& path : executed_binaries(options().trace)) {
            if (path.find(hint) != std::string::npos) {
                paths.push_back(std::move(path));
            }
        }
        fill(call.getResults(), paths);
        return kj::READY_NOW;
    }

    kj::Promise<void> binary(BinaryContext call) override
    {
        call.getResults().setBinary(kj::heap<BinaryImpl>(connection_ptr(), string_of(call.getParams().getPath())));
        return kj::READY_NOW;
    }

private:
    template <typename Results>
    static void fill(Results results, const std::vector<std::string>& paths)
    {
        auto list = results.initExecutedBinaries(static_cast<unsigned int>(paths.size()));
        for (unsigned int i = 0; i < paths.size(); ++i) {
            list.set(i, text_of(paths[i]));
        }
    }
};

class OssiContextImpl final : public Served<gen::OssiContext> {
public:
    OssiContextImpl(ContextPtr connection, std::uint64_t id) : Served(std::move(connection)), id_(id) {}

    kj::Promise<void> currentThread(CurrentThreadContext call) override
    {
        const SyntheticProcess& process = options().trace.process_at(id_);
        auto thread = call.getResults().initThread();
        thread.setTid(process.tid);
        thread.setPid(process.pid);
        return kj::READY_NOW;
    }

    kj::Promise<void> ownerProcessOfCurrentThread(OwnerProcessOfCurrentThreadContext call) override
    {
        const SyntheticProcess& process = options().trace.process_at(id_);
        auto owner = call.getResults().initProcess();
        owner.setName(process.name);
        owner.setPid(process.pid);
        owner.setPpid(process.ppid);
        owner.setAsid(process.asid);
        return kj::READY_NOW;
    }

protected:
    void describe(RecordedCall& call, capnp::AnyPointer::Reader) override
    {
        call.object = "context " + std::to_string(id_);
    }

private:
    std::uint64_t id_;
};

}  // namespace

gen::Ossi::Client serve_ossi(const ContextPtr& connection)
{
    return kj::heap<OssiImpl>(connection);
}

gen::OssiContext::Client serve_ossi_context(const ContextPtr& connection, std::uint64_t context)
{
    return kj::heap<OssiContextImpl>(connection, context);
}

}  // namespace kavel::testserver
