// Memory methods: address translation, memory-access history, searches of byte patterns. Each
// is one classic request; values travel as given (no checks, no reordering of the answer).
#include "python/pch.hpp"

#include "capnp/client/src/classic.hpp"
#include "python/method_registration.hpp"

namespace kavel::python {

namespace {

namespace id = network::classic_id;
using extracted::execution_point;
using extracted::memory_access;
using extracted::PhysicalAddress;
using extracted::VirtualAddress;

// Registered below with the names start and end. Two names make the keyword list on their own,
// aligned to the last two parameters, and every_position_named then names the leading connection
// position. ConnectionClass::def adds move_results because this is a plain function pointer given
// only keywords and a docstring, so the returned vector is handed to Python by move when its type
// converts through the class registry.
std::vector<memory_access> memory_get_history_between(const KavelConnection& connection, const PhysicalAddress& start,
                                                      const PhysicalAddress& end)
{
    return connection.client().call<id::memory_get_history_between>(start, end);
}

// The query is taken by value and forwarded with the address range in the same order. The answer
// is a plain MemoryHistoryResult, not a HandOut, so moved_result_converter picks the moved or
// default path and no last signal check runs before it reaches Python.
extracted::MemoryHistoryResult memory_get_history_between_partial(const KavelConnection& connection,
                                                                  extracted::MemoryHistoryQuery query,
                                                                  extracted::Range<PhysicalAddress> addresses)
{
    return connection.client().call<id::memory_get_history_between_partial>(query, addresses);
}

// One name gives the keyword list (self, point), which Boost.Python aligns with the connection and
// the execution point, so both positions are named.
std::vector<memory_access> memory_get_history_instruction(const KavelConnection& connection,
                                                          const execution_point& point)
{
    return connection.client().call<id::memory_get_history_instruction>(point);
}

// The pattern is raw bytes: a str gives its UTF-8 encoding, bytes themselves; NULs included.
std::vector<VirtualAddress> memory_search_buffer(const KavelConnection& connection, const execution_point& point,
                                                 const VirtualAddress& first_address,
                                                 const VirtualAddress& last_address, const std::string& pattern)
{
    return connection.client().call<id::memory_search_buffer>(point, first_address, last_address, pattern);
}

// The service takes the address before the point.
PhysicalAddress memory_get_physical_address(const KavelConnection& connection, const execution_point& point,
                                            const VirtualAddress& address)
{
    // The keywords registered below follow this function's parameter order (point, address), so
    // Python callers see point first although the request gets it second.
    return connection.client().call<id::memory_get_physical_address>(address, point);
}

// context_id comes before the logical range both in the Python order and in the request, so,
// unlike the translation above, nothing is swapped here.
std::vector<extracted::Range<unsigned long long>> memory_get_physical_memory_range(
    const KavelConnection& connection, std::uint64_t context_id, extracted::logical_address_range logical_range)
{
    return connection.client().call<id::memory_get_physical_memory_range>(context_id, logical_range);
}

}  // namespace

// Each docstring becomes its own text followed by the not_allowed sentence and the RuntimeError
// sentence, joined by service_docstring. The suffix kind must be the last argument of every call,
// which def_service_method checks at compile time.
void register_memory_methods(ConnectionClass& cls)
{
    // A local alias shortens the last argument of each registration. All six methods here use this
    // kind, so every docstring ends with the ServiceNotAllowedDuringExecutionError sentence.
    constexpr DuringExecution not_allowed = DuringExecution::not_allowed;

    def_service_method(cls, "memory_get_history_between",
                       "Request the RAM history for a range of physical addresses\n"
                       "\n"
                       "It will return all the memory accesses for the requested memories (in physical form).\n"
                       "\n"
                       "Since we require physical address, logical addresses cannot be used here. See the "
                       "[memory_get_physical_address] service if needed.\n"
                       "\n"
                       "@param start First memory to search\n"
                       "@param end Last memory to search (excluded)\n",
                       &memory_get_history_between, "start", "end", not_allowed);
    // The docstring states that this needs the memory_history database. The wrapper does not check
    // for it, so a missing database can only surface as the server's error, which the RuntimeError
    // suffix covers.
    def_service_method(cls, "memory_get_history_between_partial",
                       "Request the RAM history for a range of physical addresses\n"
                       "\n"
                       "This service requires the generation of the memory_history database.\n"
                       "\n"
                       "It will return a slice of the memory accesses for the requested memories (in physical "
                       "form).\n"
                       "\n"
                       "Since we require physical addresses, logical addresses cannot be used here. See the "
                       "[memory_get_physical_address] service if needed.\n"
                       "\n"
                       "@param query Where to start the request, and how many results to fetch\n"
                       "@param addresses Range of physical addresses in the query\n",
                       &memory_get_history_between_partial, "query", "addresses", not_allowed);
    def_service_method(cls, "memory_get_history_instruction",
                       "Request the memory accesses for a specified execution point\n"
                       "\n"
                       "It will return all the memory accesses that occurred of a specific instruction.\n"
                       "\n"
                       "@param point Execution point when to search the memory accesses",
                       &memory_get_history_instruction, "point", not_allowed);
    // Four names exceed the one-name case, so method_keywords returns them alone and they cover
    // the last four parameters. The connection comes first and takes its name from
    // every_position_named.
    def_service_method(cls, "memory_search_buffer",
                       "Search in an arbitrary buffer from a memory segment at the specified point in time.\n"
                       "\n"
                       "@param point Point in time where to search data\n"
                       "@param first_address First address to search (included)\n"
                       "@param last_address Last address to search (included)\n"
                       "@param pattern Raw string of the pattern to search. See binascii.unhexify if you need "
                       "binary data.\n",
                       &memory_search_buffer, "point", "first_address", "last_address", "pattern", not_allowed);
    // Per the docstring, an unmapped address still yields a value rather than raising, so a caller
    // cannot tell a failed translation from the result alone.
    def_service_method(cls, "memory_get_physical_address",
                       "Get the physical address of a logical one at a specific timestamp.\n"
                       "\n"
                       "**Warning**: This service will not execute page fault exceptions. If the specified address "
                       "is not mapped, it will return an unmapped physical address.\n"
                       "\n"
                       "@param point Execution point when to translate\n"
                       "@param address Address to translate\n",
                       &memory_get_physical_address, "point", "address", not_allowed);
    // Unlike the translation above, the docstring says a range that is not fully mapped raises,
    // which reaches Python as the server's error.
    def_service_method(cls, "memory_get_physical_memory_range",
                       "Get the physical memory ranges corresponding to a logical range at a specific context.\n"
                       "\n"
                       "If the specified address is not fully mapped, it will throw.\n"
                       "\n"
                       "@param context_id id of the context\n"
                       "@param logical_range Logical range",
                       &memory_get_physical_memory_range, "context_id", "logical_range", not_allowed);
}

}  // namespace kavel::python
