/*
 * Client side of the OS-specific information services, plus converters from their answers to the
 * library's records. Ossi, Binary and OssiContext each send one request per operation and block on
 * it through their handle's wait scope. Ossi::binary and Binary::type_registry return new handles
 * built from the answer's capability and the parent's origin. Only the OS answer is converted
 * here: each wire enumeration is mapped onto the library's own, and values outside them throw. The
 * other answers go back whole to the caller, who later passes them to the reader functions at the
 * end; these pass every text of one answer through a single AnswerBound.
 */
#include "capnp/client/src/ossi.hpp"

#include <kj/exception.h>

#include <stdexcept>
#include <type_traits>

#include "capnp/client/src/answer_reading.hpp"
#include "capnp/client/src/client_impl.hpp"
#include "capnp/client/src/typeinfo.hpp"

namespace kavel::network {

// Explicit instantiations of the three handle types used here, so their members are compiled in
// this unit for other units.
template class ServiceHandle<ServiceHandleImpl<gen::Ossi>>;
template class ServiceHandle<ServiceHandleImpl<gen::Ossi::Binary>>;
template class ServiceHandle<ServiceHandleImpl<gen::OssiContext>>;

namespace ossi {

namespace {

using WireOs = gen::Ossi::OS;

// Each known wire family has its own case. A value outside them leaves the switch and throws
// instead of falling back to a default.
Family family_from_capnp(WireOs::Family family)
{
    switch (family) {
    case WireOs::Family::WINDOWS:
        return Family::Windows;
    case WireOs::Family::LINUX:
        return Family::Linux;
    case WireOs::Family::ANDROID:
        return Family::Android;
    }
    throw std::runtime_error("Unsupported OS family");
}

// Mapped by name, not by number, because the library's architecture numbering is its own.
Archi archi_from_capnp(WireOs::Archi archi)
{
    switch (archi) {
    case WireOs::Archi::X64:
        return Archi::x64;
    case WireOs::Archi::X86:
        return Archi::x86;
    case WireOs::Archi::AARCH64:
        return Archi::AArch64;
    }
    throw std::runtime_error("Unsupported OS archi");
}

VersionStruct version_from_capnp(WireOs::Version version)
{
    // The wire number is taken directly as the library's version. For example, 3 becomes
    // Windows10, while anything above Windows11's 4, such as 5, throws. The unsigned cast rules
    // out negatives.
    const auto number = static_cast<std::uint16_t>(version);
    if (number > static_cast<std::uint16_t>(Version::Windows11)) {
        throw std::runtime_error("Unsupported OS version");
    }
    return VersionStruct{static_cast<Version>(number)};
}

KernelVersion kernel_version_from_capnp(WireOs::KernelVersion::Reader kernel)
{
    KernelVersion version;
    version.major = kernel.getMajor();
    version.minor = kernel.getMinor();
    // The patch goes through read_maybe with hasPatch, so whether the optional is filled follows
    // whether the wire record reports a patch.
    version.patch = read_maybe(kernel.hasPatch(), kernel.getPatch());
    version.version_string = string_of(kernel.getVersionString());
    return version;
}

Os os_from_capnp(WireOs::Reader wire)
{
    Os os;
    // Family is converted before architecture, so a record with both out of range throws the
    // family error.
    os.family = family_from_capnp(wire.getFamily());
    os.archi = archi_from_capnp(wire.getArchi());
    // Version and kernel records are converted only through read_maybe with their has flags. An
    // unsupported version still throws from version_from_capnp.
    os.version = read_maybe(wire.hasVersion(), wire.getVersion(), version_from_capnp);
    os.kernel_version = read_maybe(wire.hasKernelVersion(), wire.getKernelVersion(), kernel_version_from_capnp);
    return os;
}

// A symbol of either kind; the data symbols have no prototype.
template <typename Reader>
extracted::Symbol symbol_from_capnp(Reader wire, AnswerBound& bound)
{
    extracted::Symbol symbol;
    symbol.valid = true;
    // Every text passes through the shared bound before it is copied, so all symbols of one list
    // are measured against a single AnswerBound.
    symbol.source_name = string_of(bound(wire.getSourceName()));
    symbol.rva = wire.getRva();
    symbol.name = string_of(bound(wire.getName()));
    // Chosen at compile time from the reader type. Function symbols get their prototype and kind
    // 0; data symbols leave the prototype unset and take kind 1.
    if constexpr (std::is_same_v<Reader, gen::Ossi::FunctionSymbol::Reader>) {
        symbol.prototype = string_of(bound(wire.getPrototype()));
        symbol.symbol_kind = 0;
    } else {
        symbol.symbol_kind = 1;
    }
    return symbol;
}

template <typename List>
std::vector<extracted::Symbol> symbols_of(List wire)
{
    // One bound per list, captured by reference so that each symbol's texts count against the same
    // one.
    AnswerBound bound;
    return records_of(bound, wire, [&bound](auto symbol) { return symbol_from_capnp(symbol, bound); });
}

}  // namespace

// --- Ossi ------------------------------------------------------------------------------------

capnp::Response<gen::Ossi::ExecutedBinariesResults> Ossi::executed_binaries(const std::string& hint) const
{
    auto& impl = checked_impl();
    // The handle is checked before the hint, and the hint before the request is built, so a hint
    // that is not UTF-8 never reaches the server.
    require_valid_text(hint, "A hint");
    auto request = impl.capability().executedBinariesRequest();
    request.setHint(wire_text(hint));
    return wait_direct(request.send(), *impl.wait_scope);
}

capnp::Response<gen::Ossi::AllExecutedBinariesResults> Ossi::all_executed_binaries() const
{
    auto& impl = checked_impl();
    return wait_direct(impl.capability().allExecutedBinariesRequest().send(), *impl.wait_scope);
}

std::optional<Os> Ossi::os() const
{
    auto& impl = checked_impl();
    const auto answer = wait_direct(impl.capability().osRequest().send(), *impl.wait_scope);
    // Every tag but `none` holds an OS, a tag the record does not declare included.
    return read_maybe_unless_none(answer.hasOs(), answer.getOs(), os_from_capnp);
}

Binary Ossi::binary(const std::string& path) const
{
    auto& impl = checked_impl();
    require_valid_text(path, "A binary path");
    auto request = impl.capability().binaryRequest();
    request.setPath(wire_text(path));
    auto answer = wait_direct(request.send(), *impl.wait_scope);
    // The Binary wraps the answer's capability as it is, together with this handle's origin; the
    // capability is not tested here.
    return make_handle<Binary>(answer.getBinary(), impl.origin());
}

// --- Binary ----------------------------------------------------------------------------------

std::string Binary::path() const
{
    auto& impl = checked_impl();
    const auto answer = wait_direct(impl.capability().pathRequest().send(), *impl.wait_scope);
    return string_of(answer.getPath());
}

capnp::Response<gen::Ossi::Binary::FunctionSymbolsResults> Binary::function_symbols(
    const std::string& hint, bool case_sensitive, std::uint64_t resume_index, std::uint64_t fetch_count) const
{
    auto& impl = checked_impl();
    require_valid_text(hint, "A hint");
    auto request = impl.capability().functionSymbolsRequest();
    request.setHint(wire_text(hint));
    request.setCaseSensitive(case_sensitive);
    // Resume index and fetch count go out unchanged; any paging across calls is left to the
    // caller.
    request.setResumeIndex(resume_index);
    request.setFetchCount(fetch_count);
    return wait_direct(request.send(), *impl.wait_scope);
}

capnp::Response<gen::Ossi::Binary::AllFunctionSymbolsResults> Binary::all_function_symbols(
    std::uint64_t resume_index, std::uint64_t fetch_count) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().allFunctionSymbolsRequest();
    request.setResumeIndex(resume_index);
    request.setFetchCount(fetch_count);
    return wait_direct(request.send(), *impl.wait_scope);
}

capnp::Response<gen::Ossi::Binary::DataSymbolsResults> Binary::data_symbols(
    const std::string& hint, bool case_sensitive, std::uint64_t resume_index, std::uint64_t fetch_count) const
{
    auto& impl = checked_impl();
    require_valid_text(hint, "A hint");
    auto request = impl.capability().dataSymbolsRequest();
    request.setHint(wire_text(hint));
    request.setCaseSensitive(case_sensitive);
    request.setResumeIndex(resume_index);
    request.setFetchCount(fetch_count);
    return wait_direct(request.send(), *impl.wait_scope);
}

capnp::Response<gen::Ossi::Binary::AllDataSymbolsResults> Binary::all_data_symbols(std::uint64_t resume_index,
                                                                                   std::uint64_t fetch_count) const
{
    auto& impl = checked_impl();
    auto request = impl.capability().allDataSymbolsRequest();
    request.setResumeIndex(resume_index);
    request.setFetchCount(fetch_count);
    return wait_direct(request.send(), *impl.wait_scope);
}

typeinfo::BinaryTypeRegistry Binary::type_registry() const
{
    auto& impl = checked_impl();
    auto answer = wait_direct(impl.capability().typeRegistryRequest().send(), *impl.wait_scope);
    // Built the same way as Ossi::binary, from the answer's result capability and this handle's
    // origin.
    return make_handle<typeinfo::BinaryTypeRegistry>(answer.getResult(), impl.origin());
}

// --- OssiContext -----------------------------------------------------------------------------

capnp::Response<gen::OssiContext::CurrentThreadResults> OssiContext::current_thread() const
{
    auto& impl = checked_impl();
    return wait_direct(impl.capability().currentThreadRequest().send(), *impl.wait_scope);
}

capnp::Response<gen::OssiContext::OwnerProcessOfCurrentThreadResults> OssiContext::owner_process_of_current_thread()
    const
{
    auto& impl = checked_impl();
    return wait_direct(impl.capability().ownerProcessOfCurrentThreadRequest().send(), *impl.wait_scope);
}

// --- Readers ---------------------------------------------------------------------------------

std::vector<std::string> executed_binaries_from_capnp(capnp::List<capnp::Text>::Reader paths)
{
    // One bound covers the whole path list; each path is checked against it while being copied.
    AnswerBound bound;
    return strings_of(bound, paths);
}

std::vector<extracted::Symbol> symbols_from_capnp(capnp::List<gen::Ossi::FunctionSymbol>::Reader symbols)
{
    return symbols_of(symbols);
}

std::vector<extracted::Symbol> symbols_from_capnp(capnp::List<gen::Ossi::DataSymbol>::Reader symbols)
{
    return symbols_of(symbols);
}

extracted::Thread thread_from_capnp(gen::OssiContext::CurrentThreadResults::Reader answer)
{
    extracted::Thread thread;
    // Without a thread, the default-constructed record is returned before valid is ever set.
    if (!answer.hasThread()) {
        return thread;
    }
    // A kj::Exception raised while reading either field discards the partly filled record and
    // returns a fresh one, so a tid is never returned beside a pid from a failed read.
    try {
        const auto wire = answer.getThread();
        thread.tid = wire.getTid();
        thread.pid = wire.getPid();
    } catch (const kj::Exception&) {
        // A thread record that cannot be read is no thread.
        return extracted::Thread{};
    }
    // valid is set only after both fields were read.
    thread.valid = true;
    return thread;
}

extracted::Process process_from_capnp(gen::OssiContext::OwnerProcessOfCurrentThreadResults::Reader answer)
{
    extracted::Process process;
    // Here valid is set before the fields are read, and the reads are not guarded. Unlike
    // thread_from_capnp, a kj::Exception while reading reaches the caller instead of producing an
    // empty record.
    if (!answer.hasProcess()) {
        return process;
    }
    const auto wire = answer.getProcess();
    process.valid = true;
    process.pid = wire.getPid();
    process.ppid = wire.getPpid();
    process.asid = wire.getAsid();
    process.name = string_of(wire.getName());
    return process;
}

}  // namespace ossi
}  // namespace kavel::network
