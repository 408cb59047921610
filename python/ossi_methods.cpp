// OS-specific information: processes, threads, mappings and symbols at a context, then the
// binaries with their symbols and types. One group, one fixed order.
//
// Three roads: the mappings, the current process and the symbol contexts are classic requests
// (no feature client needed); the current thread and its owner go through the trace service to
// the OS view of the context; the OS and the binaries through the OSSI service, whose handles
// live for one call. The executed processes come from the server's default filter view.
#include "python/pch.hpp"

#include "capnp/client/src/classic.hpp"
#include "capnp/client/src/filter.hpp"
#include "capnp/client/src/ossi.hpp"
#include "capnp/client/src/trace/context.hpp"
#include "capnp/client/src/typeinfo.hpp"
#include "python/method_registration.hpp"

namespace kavel::python {

namespace {

namespace id = network::classic_id;
namespace ossi = network::ossi;
namespace typeinfo = network::typeinfo;
using extracted::MappedBinary;
using extracted::Process;
using extracted::SymbolContext;

// --- at a context --------------------------------------------------------------------------

extracted::Thread ossi_query_current_thread(const KavelConnection& connection, const std::uint64_t& ctx_id)
{
    // The context is looked up by id on the trace service, and its OS view is asked for the
    // current thread. thread_from_capnp turns the reply into the Thread record that Python
    // receives. The context handle is a local, so each call builds a fresh one from ctx_id.
    const ossi::OssiContext context = connection.trace().context(ctx_id).ossi();
    return ossi::thread_from_capnp(context.current_thread());
}

Process ossi_query_owner_process_of_current_thread(const KavelConnection& connection, const std::uint64_t& ctx_id)
{
    // This takes the same road as the current thread but is a separate request. The owner process
    // is asked of the OS view directly, so the thread's pid is not used to look it up. The reply
    // becomes a Process record through process_from_capnp.
    const ossi::OssiContext context = connection.trace().context(ctx_id).ossi();
    return ossi::process_from_capnp(context.owner_process_of_current_thread());
}

Process ossi_query_current_process(const KavelConnection& connection, const std::uint64_t& ctx_id)
{
    // This is a classic request named by its id in classic_id. ctx_id is its only argument and the
    // reply arrives already as a Process, so nothing converts here. It is a different road from
    // the owner-process query above, though both return Process.
    return connection.client().call<id::ossi_query_current_process>(ctx_id);
}

std::vector<MappedBinary> ossi_query_current_process_mapping(const KavelConnection& connection,
                                                             const std::uint64_t& ctx_id)
{
    // This is the same classic call shape as the current process, with a list of MappedBinary as
    // the reply. Python gets it as vector_of_MappedBinary.
    return connection.client().call<id::ossi_query_current_process_mapping>(ctx_id);
}

std::vector<MappedBinary> ossi_query_kernel_mapping(const KavelConnection& connection, const std::uint64_t& ctx_id)
{
    // This differs from the current process mapping only in the request id. The reply is also a
    // list of MappedBinary.
    return connection.client().call<id::ossi_query_kernel_mapping>(ctx_id);
}

// The server takes the program counter of the context as the address.
SymbolContext ossi_query_current_symbol_context(const KavelConnection& connection, const std::uint64_t& ctx_id)
{
    // Only ctx_id goes out, so the caller has no way to pass the address.
    return connection.client().call<id::ossi_query_current_symbol_context>(ctx_id);
}

SymbolContext ossi_query_symbol_context(const KavelConnection& connection, const std::uint64_t& ctx_id,
                                        std::uint64_t address)
{
    // The address travels unchanged next to ctx_id, with no translation on this side.
    return connection.client().call<id::ossi_query_symbol_context>(ctx_id, address);
}

// The optional from the OSSI service is returned as it is. Python receives a new OptionalOs
// instance, whose value is None when the answer holds no OS.
std::optional<ossi::Os> ossi_query_os(const KavelConnection& connection) { return connection.ossi().os(); }

// --- binaries --------------------------------------------------------------------------------

extracted::Binary ossi_query_binary_info(const KavelConnection& connection, const std::string& binary_id)
{
    // binary_id selects the binary on the OSSI service. Only its path is kept, and it becomes the
    // single field of the Binary record.
    return extracted::Binary{connection.ossi().binary(binary_id).path()};
}

std::vector<std::string> ossi_query_executed_binaries(const KavelConnection& connection)
{
    // answer is kept in a named local because the list read from it is a view into that reply. The
    // conversion on the next line must run while answer is still alive.
    const auto answer = connection.ossi().all_executed_binaries();
    return ossi::executed_binaries_from_capnp(answer.getExecutedBinaries());
}

// One page: the numbers go out exactly as given.
std::vector<extracted::Symbol> ossi_query_binary_function_symbols(const KavelConnection& connection,
                                                                  const std::string& binary_id,
                                                                  std::uint64_t resume_index, std::uint64_t fetch_count)
{
    // resume_index and fetch_count pass straight to the binary handle. The symbol list is
    // converted while answer still holds the reply.
    const auto answer = connection.ossi().binary(binary_id).all_function_symbols(resume_index, fetch_count);
    return ossi::symbols_from_capnp(answer.getSymbols());
}

std::vector<extracted::Symbol> ossi_query_binary_data_symbols(const KavelConnection& connection,
                                                              const std::string& binary_id, std::uint64_t resume_index,
                                                              std::uint64_t fetch_count)
{
    // This is the same path as the function symbols, through all_data_symbols instead. The page
    // numbers are passed through in the same way.
    const auto answer = connection.ossi().binary(binary_id).all_data_symbols(resume_index, fetch_count);
    return ossi::symbols_from_capnp(answer.getSymbols());
}

// The outcome travels in the record's kind, never as an exception.
typeinfo::OpenTypeResult ossi_query_binary_parse_types(const KavelConnection& connection,
                                                       const std::string& binary_id, std::uint64_t timeout)
{
    // timeout goes to parse_types unchanged; the docstring below gives it in milliseconds. The
    // binary handle leads to its type registry, which does the parsing.
    const auto answer = connection.ossi().binary(binary_id).type_registry().parse_types(timeout);
    return typeinfo::open_type_result_from_capnp(answer.getResult());
}

std::vector<typeinfo::MaybeTypeDescription> ossi_query_binary_find_named_types(const KavelConnection& connection,
                                                                               const std::string& binary_id,
                                                                               const std::string& name)
{
    // find_named can match several types, so a list of MaybeTypeDescription comes back, one per
    // entry of the reply.
    const auto answer = connection.ossi().binary(binary_id).type_registry().find_named(name);
    return typeinfo::maybe_type_descriptions_from_capnp(answer.getResults());
}

typeinfo::MaybeTypeDescription ossi_query_binary_resolve_type(const KavelConnection& connection,
                                                              const std::string& binary_id, const std::string& name)
{
    // resolve returns a single result through the same type registry. That result is converted as
    // one MaybeTypeDescription.
    const auto answer = connection.ossi().binary(binary_id).type_registry().resolve(name);
    return typeinfo::maybe_type_description_from_capnp(answer.getResult());
}

// Needs no OSSI service: the processes are those of the filter view's policies.
std::vector<Process> ossi_query_executed_processes(const KavelConnection& connection)
{
    // The policies come from the connection's default filter view and are read in the order that
    // view gives.
    const std::vector<network::filter::ProcessPolicy> policies = connection.ossi_range_view().process_policies();
    std::vector<Process> processes;
    // One Process is built per policy, so the reservation is exact. Two policies naming the same
    // process give two entries.
    processes.reserve(policies.size());
    for (const network::filter::ProcessPolicy& policy : policies) {
        // valid is always true here. The rest is positional aggregate initialization in Process's
        // field order: valid, asid, ppid, pid, name. Reordering those fields would put values into
        // the wrong members without an error.
        processes.push_back(Process{true, policy.process.asid, policy.process.ppid, policy.process.pid,
                                    policy.process.name});
    }
    return processes;
}

}  // namespace

// Each function above is registered as a method of the connection class. Every def_method or
// def_service_method call names each parameter after the connection, in order, as the Python
// parameter names.
void register_ossi_methods(ConnectionClass& cls)
{
    // Six methods receive this constant: the three classic queries, binary_info and the two
    // symbol-context queries. Every def_service_method call in this function passes it as its last
    // argument.
    constexpr DuringExecution not_allowed = DuringExecution::not_allowed;

    // The thread and owner-process queries go through def_method, with no execution setting, even
    // though they take a ctx_id.
    def_method(cls, "ossi_query_current_thread",
               "Resolve the current thread at a point in time.\n"
               "\n"
               "@param ctx_id Context ID where to resolve the current thread.\n",
               &ossi_query_current_thread, "ctx_id");
    def_method(cls, "ossi_query_owner_process_of_current_thread",
               "Resolve the owner process of the current thread at a point in time.\n"
               "\n"
               "@param ctx_id Context ID where to resolve the owner process.\n",
               &ossi_query_owner_process_of_current_thread, "ctx_id");
    def_service_method(cls, "ossi_query_current_process",
                       "Resolve the current process at a point in time.\n"
                       "\n"
                       "@param ctx_id Context ID where to resolve the current process.\n",
                       &ossi_query_current_process, "ctx_id", not_allowed);
    def_service_method(cls, "ossi_query_current_process_mapping",
                       "Resolve the current process mapping at a point in time.\n"
                       "\n"
                       "@param ctx_id Context ID where to resolve the current process mapping.\n",
                       &ossi_query_current_process_mapping, "ctx_id", not_allowed);
    def_service_method(cls, "ossi_query_kernel_mapping",
                       "Resolve the kernel mapping at a point in time.\n"
                       "\n"
                       "@param ctx_id Context ID where to resolve the kernel mapping.\n",
                       &ossi_query_kernel_mapping, "ctx_id", not_allowed);
    def_service_method(cls, "ossi_query_binary_info",
                       "Get binary information.\n"
                       "\n"
                       "@param binary_id The binary ID, currently is the exact guest path.\n",
                       &ossi_query_binary_info, "binary_id", not_allowed);
    // This method has no parameter names because the function takes only the connection.
    def_method(cls, "ossi_query_executed_binaries", "Get all the binaries that were executed during the trace.",
               &ossi_query_executed_binaries);
    // No names are given here either, since only the connection is taken. The optional result
    // becomes an OptionalOs.
    def_method(cls, "ossi_query_os", "Get the OS of the trace.", &ossi_query_os);
    // resume_index and fetch_count are listed in the function's parameter order, so Python
    // positional calls map one for one.
    def_method(cls, "ossi_query_binary_function_symbols",
               "Get function symbols of a binary.\n"
               "\n"
               "@param binary_id The binary ID, currently is the exact guest path.\n"
               "@param resume_index The index where to resume the fetch.\n"
               "@param fetch_count The max number of symbols to fetch.\n",
               &ossi_query_binary_function_symbols, "binary_id", "resume_index", "fetch_count");
    def_method(cls, "ossi_query_binary_data_symbols",
               "Get data symbols of a binary.\n"
               "\n"
               "@param binary_id The binary ID, currently is the exact guest path.\n"
               "@param resume_index The index where to resume the fetch.\n"
               "@param fetch_count The max number of symbols to fetch.\n",
               &ossi_query_binary_data_symbols, "binary_id", "resume_index", "fetch_count");
    // The outcome of parsing is not raised but read from the returned record's kind.
    def_method(cls, "ossi_query_binary_parse_types",
               "Parse binary debug file to get types.\n"
               "\n"
               "@param binary_id The binary ID, currently is the exact guest path.\n"
               "@param timeout Timeout in MS.\n",
               &ossi_query_binary_parse_types, "binary_id", "timeout");
    def_method(cls, "ossi_query_binary_find_named_types",
               "Get binary types that match the given name.\n"
               "\n"
               "@param binary_id The binary ID, currently is the exact guest path.\n"
               "@param name Name type to match.\n",
               &ossi_query_binary_find_named_types, "binary_id", "name");
    def_method(cls, "ossi_query_binary_resolve_type",
               "Get binary the resolve type that match name.\n"
               "\n"
               "@param binary_id The binary ID, currently is the exact guest path.\n"
               "@param name Name of the type to match.\n",
               &ossi_query_binary_resolve_type, "binary_id", "name");
    // This is a service method registered with not_allowed like the other classic requests. Its
    // docstring carries the memory_areas warning also given for ossi_query_symbol_context.
    def_service_method(cls, "ossi_query_current_symbol_context",
                       "Resolve the current symbol context. \n"
                       "\n"
                       "The value stored in the PC register is used as the address.\n"
                       "\n"
                       "**warning:** Due to missing information server side, the returned `SymbolContext` object "
                       "have the field `binary.memory_areas` uninitialized.\n"
                       "@param ctx_id The context ID where to resolve the symbol context.\n",
                       &ossi_query_current_symbol_context, "ctx_id", not_allowed);
    def_service_method(cls, "ossi_query_symbol_context",
                       "Resolve the symbol context.\n"
                       "\n"
                       "**warning:** Due to missing information server side, the returned `SymbolContext` object "
                       "have the field `binary.memory_areas` uninitialized.\n"
                       "@param ctx_id The context ID where to resolve the symbol context.\n"
                       "@param address The address to resolve.\n",
                       &ossi_query_symbol_context, "ctx_id", "address", not_allowed);
    // The last registration is the only method built from the filter view rather than a request.
    def_method(cls, "ossi_query_executed_processes", "Get all the processes that were executed during the trace.",
               &ossi_query_executed_processes);
}

}  // namespace kavel::python
