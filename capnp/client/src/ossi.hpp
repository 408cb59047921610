// OS-specific information of the traced guest system: the operating system, the binaries the
// trace executed with their symbols, and the thread and process current at one context.
//
// Several operations return the server's whole answer for the caller (the Python layer) to read,
// so this header exposes the generated types of ossi.capnp; the readers at the end turn those
// answers into the library's records.
#pragma once

#include <capnp/capability.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ossi.capnp.h"

#include "capnp/client/src/service_handle.hpp"
#include "extracted/ossi.hpp"

namespace kavel::network {

namespace typeinfo {
class BinaryTypeRegistry;
}  // namespace typeinfo

namespace ossi {

// The library's own numbering, which differs from the wire's for the architecture.
enum class Family : std::int32_t { Windows = 0, Linux = 1, Android = 2 };
enum class Archi : std::int32_t { x86 = 0, x64 = 1, AArch64 = 2 };
enum class Version : std::int32_t { Windows7 = 0, Windows8 = 1, Windows8_1 = 2, Windows10 = 3, Windows11 = 4 };

struct VersionStruct {
    Version version = Version::Windows7;
};

struct KernelVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::optional<std::uint64_t> patch;  // when the server reports one
    std::string version_string;
};

// The operating system of the trace.
struct Os {
    Family family = Family::Windows;
    Archi archi = Archi::x86;
    std::optional<VersionStruct> version;  // when the server reports one
    std::optional<KernelVersion> kernel_version;
};

// Handle of one binary of the trace, made by Ossi::binary. Every operation sends one request and
// waits for it directly: failures reach the caller as the Cap'n Proto exception.
//
// Symbol pages: at most `fetch_count` symbols from index `resume_index` of the server's list,
// both sent exactly as given. One call fetches one page; nothing loops or remembers a position.
class Binary : public ServiceHandle<ServiceHandleImpl<gen::Ossi::Binary>> {
public:
    using ServiceHandle::ServiceHandle;

    // The binary's guest path as the server holds it; empty when the answer has none.
    std::string path() const;
    // The function symbols whose names match `hint` (the server decides how), by page. A hint
    // that is not UTF-8 is refused before sending: std::invalid_argument "A hint must be valid
    // UTF-8", here and in data_symbols and Ossi::executed_binaries.
    capnp::Response<gen::Ossi::Binary::FunctionSymbolsResults> function_symbols(
        const std::string& hint, bool case_sensitive, std::uint64_t resume_index, std::uint64_t fetch_count) const;
    capnp::Response<gen::Ossi::Binary::AllFunctionSymbolsResults> all_function_symbols(
        std::uint64_t resume_index, std::uint64_t fetch_count) const;
    capnp::Response<gen::Ossi::Binary::DataSymbolsResults> data_symbols(
        const std::string& hint, bool case_sensitive, std::uint64_t resume_index, std::uint64_t fetch_count) const;
    capnp::Response<gen::Ossi::Binary::AllDataSymbolsResults> all_data_symbols(std::uint64_t resume_index,
                                                                               std::uint64_t fetch_count) const;
    // The registry of the types of the binary's debug information (typeinfo.hpp). The
    // capability is not tested: a null one gives a registry whose first request fails.
    typeinfo::BinaryTypeRegistry type_registry() const;
};

// Handle of the OS-specific information service, made by CapnpClient::ossi. Every operation
// sends one request and waits for it directly: failures reach the caller as the Cap'n Proto
// exception.
class Ossi : public ServiceHandle<ServiceHandleImpl<gen::Ossi>> {
public:
    using ServiceHandle::ServiceHandle;

    // The paths of the executed binaries that match `hint` (the server decides how).
    capnp::Response<gen::Ossi::ExecutedBinariesResults> executed_binaries(const std::string& hint) const;
    // The paths of every binary executed during the trace, in the server's order.
    capnp::Response<gen::Ossi::AllExecutedBinariesResults> all_executed_binaries() const;
    // The operating system; empty when the server knows none, and also when the answer holds no
    // record at all (never a made-up Windows of zeros). A family, architecture or version
    // outside the enumerations throws std::runtime_error "Unsupported OS family", "Unsupported
    // OS archi" or "Unsupported OS version", tested in that order.
    std::optional<Os> os() const;
    // The binary whose guest path is exactly `path` (every byte of it; a path that is not UTF-8
    // is refused before sending: std::invalid_argument "A binary path must be valid UTF-8").
    // The capability is not tested: a null one gives a Binary whose first request fails.
    Binary binary(const std::string& path) const;
};

// Handle of the OS view at one context of the trace, made by trace::Context::ossi. Both
// operations wait directly, as above.
class OssiContext : public ServiceHandle<ServiceHandleImpl<gen::OssiContext>> {
public:
    using ServiceHandle::ServiceHandle;

    capnp::Response<gen::OssiContext::CurrentThreadResults> current_thread() const;
    capnp::Response<gen::OssiContext::OwnerProcessOfCurrentThreadResults> owner_process_of_current_thread() const;
};

// --- Readers of the whole answers ---------------------------------------------------------
//
// Each converts one answer at a cost in proportion to its size: an answer whose pointers share
// their targets is refused with std::runtime_error (AnswerBound, answer_reading.hpp).

// The paths, in the answer's order, duplicates included.
std::vector<std::string> executed_binaries_from_capnp(capnp::List<capnp::Text>::Reader paths);
// The symbols, valid, in the answer's order: function symbols with their prototype and kind 0,
// data symbols with an empty prototype and kind 1.
std::vector<extracted::Symbol> symbols_from_capnp(capnp::List<gen::Ossi::FunctionSymbol>::Reader symbols);
std::vector<extracted::Symbol> symbols_from_capnp(capnp::List<gen::Ossi::DataSymbol>::Reader symbols);
// The current thread, valid; not valid (numbers 0) when the answer holds no thread or it
// cannot be read.
extracted::Thread thread_from_capnp(gen::OssiContext::CurrentThreadResults::Reader answer);
// The owner process, valid; not valid (numbers 0, no name) when the answer holds no process.
extracted::Process process_from_capnp(gen::OssiContext::OwnerProcessOfCurrentThreadResults::Reader answer);

}  // namespace ossi
}  // namespace kavel::network
