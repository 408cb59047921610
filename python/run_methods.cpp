// Methods over the recorded run: transition count, running contexts, sequences and instructions,
// searches of sequences and of the next use of a register, of memory or of an operand.
//
// Each is one classic request: the arguments in wire order, the answer read as it comes (never
// checked, sorted or filtered here).
#include "python/pch.hpp"

#include <limits>

#include "capnp/client/src/classic.hpp"
#include "python/method_registration.hpp"

namespace kavel::python {

namespace {

namespace bp = boost::python;
namespace id = network::classic_id;
using namespace kavel::extracted;
using MemoryRanges = std::vector<logical_address_range>;

// Sends the execution range and then the memory ranges as one request. The answer is returned
// unchanged, with whatever memory the server sends for each range.
running_context_range run_get_running_context_between(const KavelConnection& connection,
                                                      const execution_range& range, const MemoryRanges& memory_ranges)
{
    // Nothing here checks the memory ranges. The page alignment that the docstring asks for is
    // left to the caller.
    return connection.client().call<id::run_get_running_context_between>(range, memory_ranges);
}

// Registers only: a count of 0 and no ranges.
running_context_range run_get_running_context_between_registers(const KavelConnection& connection,
                                                                const execution_range& range)
{
    // Delegates to the full overload with an empty vector, so both Python overloads build the same
    // request and differ only in the ranges.
    return run_get_running_context_between(connection, range, {});
}

// The single-point counterpart of run_get_running_context_between: it takes a point instead of a
// range, followed by the same memory ranges.
running_context run_get_running_context(const KavelConnection& connection, const execution_point& point,
                                        const MemoryRanges& memory_ranges)
{
    return connection.client().call<id::run_get_running_context>(point, memory_ranges);
}

// Registers-only overload of run_get_running_context.
running_context run_get_running_context_registers(const KavelConnection& connection, const execution_point& point)
{
    // As with the between variant, an empty list asks for registers only.
    return run_get_running_context(connection, point, {});
}

// Returns the server's list of sequences for the range without checking its length or order.
std::vector<sequence_in_run> run_get_sequence_range(const KavelConnection& connection, const execution_range& range)
{
    return connection.client().call<id::run_get_sequence_range>(range);
}

// The request counts sequences in 32 bits: a larger count is refused before anything is sent
// rather than cut to its low bits (2^32 would ask for nothing). The instruction index is not
// sent.
std::vector<sequence_instructions> run_get_instructions_range(const KavelConnection& connection,
                                                              const execution_range& range)
{
    // The largest count that one request can carry: 4294967295.
    constexpr std::uint64_t largest = std::numeric_limits<std::uint32_t>::max();
    // A range of 4294967295 sequences passes. A range of 4294967296 is refused here, before the
    // connection is used.
    if (range.range > largest) {
        // The message gives both the requested count and the limit, so a caller can see by how
        // much to split the range.
        const std::string text = "run_get_instructions_range: the range holds " + std::to_string(range.range) +
                                 " sequences, more than the " + std::to_string(largest) +
                                 " that one request can ask for";
        // Raising through the Python error indicator and then throw_error_already_set makes Python
        // see an OverflowError, rather than whatever a C++ exception would be translated to.
        PyErr_SetString(PyExc_OverflowError, text.c_str());
        bp::throw_error_already_set();
    }
    // Only three fields of the range are sent: run name, starting sequence and count. The check
    // above guarantees the count fits in 32 bits.
    return connection.client().call<id::run_get_instructions_range>(range.run_name, range.sequence_identifier,
                                                                    range.range);
}

// One call covers only the range it is given. The third docstring example covers a longer span by
// calling again with the result's remaining_range.
search_result run_search_sequences(const KavelConnection& connection, const execution_range& range,
                                   const search_request& search)
{
    // The range and the search request go out exactly as built in Python.
    return connection.client().call<id::run_search_sequences>(range, search);
}

std::uint64_t run_get_transition_count(const KavelConnection& connection)
{
    // Takes no argument besides the connection: the count covers the whole trace.
    return connection.client().call<id::run_get_transition_count>();
}

// register_name is taken by value and passed on as is; its spelling is not checked here.
execution_point run_search_next_register_use(const KavelConnection& connection, const execution_point& point,
                                             bool forward, bool read, bool write, std::string register_name,
                                             const execution_point& stop)
{
    // Wire order: start point, direction, read, write, register name, stop point.
    return connection.client().call<id::run_search_next_register_use>(point, forward, read, write, register_name,
                                                                      stop);
}

execution_point run_search_next_memory_use(const KavelConnection& connection, const execution_point& point,
                                           bool forward, bool read, bool write, const VirtualAddress& address,
                                           std::uint64_t size)
{
    // The virtual address travels together with the size, in bytes, of the buffer searched.
    return connection.client().call<id::run_search_next_memory_use>(point, forward, read, write, address, size);
}

execution_point run_search_next_memory_use_physical(const KavelConnection& connection, const execution_point& point,
                                                    bool forward, bool read, bool write,
                                                    const PhysicalAddress& address, std::uint64_t size)
{
    // Same request shape as the virtual search, with a physical address in place of the virtual
    // one.
    return connection.client().call<id::run_search_next_memory_use_physical>(point, forward, read, write, address,
                                                                             size);
}

// The index travels sign-extended to 64 bits.
symbolic run_search_operand(const KavelConnection& connection, const execution_point& point,
                            std::int32_t operand_index)
{
    return connection.client().call<id::run_search_operand>(point, operand_index);
}

// Passed to def_service_method as it stands, unlike the texts below that service_docstring builds
// for methods defined through cls.def.
constexpr const char* search_sequences_doc =
    "Search sequences matching the specified set of criteria.\n"
    "\n"
    "@param range Range of sequences where to restrict the search. This range can be (0, 0xffffffff) to search "
    "the entire run\n"
    "@param search Search request object with the specified criteria\n"
    "\n"
    "### Example: Simple search by address\n"
    "\n"
    "~~~{.py}\n"
    "import kavel_api\n"
    "\n"
    "connection = kavel_api.kavel_connection(\"localhost\", 13370)\n"
    "sequences = kavel_api.execution_range(0, 20000)  # 20000 sequences from sequence 0\n"
    "\n"
    "by_address = kavel_api.criterion()\n"
    "by_address.type = kavel_api.criterion_type.address\n"
    "by_address.address = 0x401000\n"
    "\n"
    "result = connection.run_search_sequences(sequences, kavel_api.search_request(by_address))\n"
    "for item in result.content:\n"
    "    print(\"sequence at transition\", item.transition_id)\n"
    "~~~\n"
    "\n"
    "### Example: Search sequences contained in binary test or binary kernel\n"
    "\n"
    "~~~{.py}\n"
    "criteria = kavel_api.vector_of_criterion()\n"
    "for name in (\"test\", \"kernel\"):\n"
    "    in_binary = kavel_api.criterion()\n"
    "    in_binary.type = kavel_api.criterion_type.binary\n"
    "    in_binary.accuracy = kavel_api.criterion_accuracy.contains\n"
    "    in_binary.case_sensitive = False\n"
    "    in_binary.pattern = name\n"
    "    criteria.append(in_binary)\n"
    "\n"
    "result = connection.run_search_sequences(sequences, kavel_api.search_request(criteria, False))\n"
    "~~~\n"
    "\n"
    "### Example: Find the first result incrementally search\n"
    "\n"
    "~~~{.py}\n"
    "import sys\n"
    "\n"
    "request = kavel_api.search_request(by_address)\n"
    "request.max_results = 1\n"
    "request.max_sequences = 1000\n"
    "\n"
    "remaining = kavel_api.execution_range(0, 20000)\n"
    "while remaining.begin() != remaining.end():\n"
    "    result = connection.run_search_sequences(remaining, request)\n"
    "    if len(result.content) > 0:\n"
    "        print(\"found at transition\", result.content[0].transition_id)\n"
    "        break\n"
    "    remaining = result.remaining_range\n"
    "    done = 40 * (20000 - remaining.range) // 20000\n"
    "    sys.stdout.write(\"[\" + \"#\" * done + \" \" * (40 - done) + \"]\\r\")\n"
    "~~~";

}  // namespace

// Adds the run methods to the connection class. Two names get a pair of overloads, one with memory
// ranges and one without.
void register_run_methods(ConnectionClass& cls)
{
    // Every method here receives this value: through def_service_method, or through
    // service_docstring for methods defined directly with cls.def.
    constexpr DuringExecution not_allowed = DuringExecution::not_allowed;

    // Two overloads each, with and without memory ranges, both with the same docstring.
    const std::string between_doc = service_docstring(
        "Compute the running context between two points in time.\n"
        "\n"
        "Since the memory is potentially huge, the memory is not fully returned. You can request as many "
        "memory_ranges as required, though.\n"
        "\n"
        "**Warning:** Each range must be page-aligned.\n"
        "\n"
        "@param execution_range Starting and stopping point of the context.\n"
        "@param memory_ranges Memory ranges to fetch. Each range must be page aligned.\n",
        not_allowed);
    // Boost.Python tries overloads from the last registered to the first. A call with only
    // execution_range therefore matches the overload below, and a call with two arguments falls
    // back to this one.
    cls.def("run_get_running_context_between", &run_get_running_context_between,
            every_position_named(&run_get_running_context_between, bp::args("execution_range", "memory_ranges")),
            between_doc.c_str());
    // Registered second, so it is tried first; a second argument makes it fail to match.
    cls.def("run_get_running_context_between", &run_get_running_context_between_registers,
            every_position_named(&run_get_running_context_between_registers, bp::args("execution_range")),
            between_doc.c_str());

    // Built with service_docstring like between_doc, with the same not_allowed value.
    const std::string at_doc = service_docstring(
        "Compute the running context at a point in time.Since the memory is potentially huge, the memory is not "
        "fully returned. You can request as many memory_ranges as required, though.\n"
        "\n"
        "**Warning:** Each range must be page-aligned.\n"
        "\n"
        "@param execution_point Starting and stopping point of the context.\n"
        "@param memory_ranges Memory ranges to fetch. Each range must be page aligned.\n"
        "@see run_get_running_context_between if you need values before and after a point\n",
        not_allowed);
    // Registered first, so the one-argument overload below is tried before it.
    cls.def("run_get_running_context", &run_get_running_context,
            every_position_named(&run_get_running_context, bp::args("execution_point", "memory_ranges")),
            at_doc.c_str());
    // Tried before the overload above because it was registered later. A memory_ranges argument
    // makes it fail to match, and the call passes to the two-argument overload.
    cls.def("run_get_running_context", &run_get_running_context_registers,
            every_position_named(&run_get_running_context_registers, bp::args("execution_point")), at_doc.c_str());

    // Returns one sequence_in_run for each sequence the server lists for the range.
    def_service_method(cls, "run_get_sequence_range",
                       "Retrieve the sequences of a run for a specific a range.\n"
                       "\n"
                       "@param range Range of sequences to retrieve\n",
                       &run_get_sequence_range, "range", not_allowed);
    // Calls through this name are subject to the 32-bit count check in run_get_instructions_range.
    def_service_method(cls, "run_get_instructions_range",
                       "Get a range of instructions for one run, starting at a specific sequence timestamp.\n"
                       "\n"
                       "@param range Range of instructions to get (in sequences).\n",
                       &run_get_instructions_range, "range", not_allowed);
    def_service_method(cls, "run_search_sequences", search_sequences_doc, &run_search_sequences, "range", "search",
                       not_allowed);
    def_service_method(cls, "run_get_transition_count", "Get the number of transitions in the trace.\n",
                       &run_get_transition_count, not_allowed);

    // The default stop point is converted once, here; every call without `stop` sends it.
    const std::string register_use_doc = service_docstring(
        "Find the next use of the specified register, before or after the specified point.\n"
        "\n"
        "This service returns either when a result is found or stop if no result is found.\n"
        "@param execution_point Where to start the search\n"
        "@param forward True to search forward in time, false to search backward\n"
        "@param read True to search read registers\n"
        "@param write True to search written registers\n"
        "@param register_name Register name to search\n"
        "@param stop Stop searching when this point is reached\n",
        not_allowed);
    // The bp::arg list gives stop its default. stop is the only argument with a default, so it
    // must stay last.
    cls.def("run_search_next_register_use", &run_search_next_register_use,
            every_position_named(&run_search_next_register_use,
                                 (bp::arg("execution_point"), bp::arg("forward"), bp::arg("read"), bp::arg("write"),
                                  bp::arg("register_name"), bp::arg("stop") = execution_point())),
            register_use_doc.c_str());

    // Six named arguments, in the order the function takes them after the connection.
    def_service_method(cls, "run_search_next_memory_use",
                       "Find the next use of the specified logical memory, before or after the specified point.\n"
                       "\n"
                       "@param execution_point Where to start the search\n"
                       "@param forward True to search forward in time, false to search backward\n"
                       "@param read True to search read memories\n"
                       "@param write True to search written memories\n"
                       "@param address Address to search\n"
                       "@param size Size in bytes of the buffer to search\n",
                       &run_search_next_memory_use, "execution_point", "forward", "read", "write", "address", "size",
                       not_allowed);
    // Takes the same argument names as its virtual counterpart, so a script can switch between
    // them by changing only the method and the address type.
    def_service_method(cls, "run_search_next_memory_use_physical",
                       "Find the next use of the specified physical memory, before or after the specified point.\n"
                       "\n"
                       "@param execution_point Where to start the search\n"
                       "@param forward True to search forward in time, false to search backward\n"
                       "@param read True to search read memories\n"
                       "@param write True to search written memories\n"
                       "@param address Address to search\n"
                       "@param size Size in bytes of the buffer to search\n",
                       &run_search_next_memory_use_physical, "execution_point", "forward", "read", "write", "address",
                       "size", not_allowed);
    // operand_index reaches run_search_operand as a 32-bit signed integer.
    def_service_method(cls, "run_search_operand",
                       "Find the next use of the specified symbolic value, at the specified point\n"
                       "\n"
                       "@param execution_point The point where to search the operand\n"
                       "@param operand_index Number of operand to search (0, 1 or 2 on x86)\n",
                       &run_search_operand, "execution_point", "operand_index", not_allowed);
}

}  // namespace kavel::python
