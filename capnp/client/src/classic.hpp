// The classic request channel: 46 operations that the server offers through the one remote
// method NetworkService.call, each under a fixed 16-bit service id. A request carries the
// operation's argument values written back to back in the classic byte format
// (util/serializer.hpp); the answer carries one value of the operation's reply type.
//
// Three families of functions, keyed by the service id, turn arguments into a payload and a
// reply into a value:
//
//     std::string payload = kavel::network::serialize_request<classic_id::run_get_sequence_range>(range);
//     std::string answer = client.call_service(classic_id::run_get_sequence_range, payload);
//     auto sequences = kavel::network::deserialize_reply<classic_id::run_get_sequence_range>(answer);
//
//     // or all three at once, the typed call:
//     std::uint64_t count = client.call<classic_id::run_get_transition_count>();
//
// Arguments are given in payload (wire) order, as constant references of the types that the
// table below declares; a reply too short for its value throws the reader's
// util::deserialize_error "I/O operation failed", and bytes after the value are ignored.
//
// Like client.hpp this header stays free of Cap'n Proto and KJ: the Python units include it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "capnp/client/src/client.hpp"
#include "extracted/address.hpp"
#include "extracted/execution.hpp"
#include "extracted/instruction.hpp"
#include "extracted/memory.hpp"
#include "extracted/ossi.hpp"
#include "extracted/paging.hpp"
#include "extracted/running_context.hpp"
#include "extracted/search.hpp"
#include "extracted/server_records.hpp"
#include "extracted/strings.hpp"
#include "extracted/taint.hpp"
#include "util/deserializer.hpp"
#include "util/serializer.hpp"

namespace kavel::network {

// A parameter that an operation takes as From and sends as To. The value is checked: one that
// To cannot hold is refused with std::out_of_range before anything is written.
template <class From, class To>
struct sent_as {};

// The operations, one row each: service id, name, reply type (void: the reply is not read),
// and the parameter types in wire order. Written once here; the id constants, the name table
// and the traits below are all produced from it.
#define KAVEL_CLASSIC_OPERATIONS(X)                                                                              \
    X(39036, analysis_get_framebuffer_information, extracted::framebuffer, ())                                  \
    X(4010, analysis_get_logs, std::vector<extracted::log>, ())                                                 \
    X(43828, hardware_analysing_dump_file, std::uint64_t, (std::string, std::string))                           \
    X(9204, memory_get_history_between, std::vector<extracted::memory_access>,                                  \
      (extracted::PhysicalAddress, extracted::PhysicalAddress))                                                  \
    X(47310, memory_get_history_between_partial, extracted::MemoryHistoryResult,                                \
      (extracted::MemoryHistoryQuery, extracted::Range<extracted::PhysicalAddress>))                             \
    X(19567, memory_get_history_instruction, std::vector<extracted::memory_access>,                             \
      (extracted::execution_point))                                                                              \
    X(24488, memory_get_physical_address, extracted::PhysicalAddress,                                           \
      (extracted::VirtualAddress, extracted::execution_point))                                                   \
    X(47825, memory_get_physical_memory_range, std::vector<extracted::Range<unsigned long long>>,               \
      (std::uint64_t, extracted::logical_address_range))                                                         \
    X(65250, memory_search_buffer, std::vector<extracted::VirtualAddress>,                                      \
      (extracted::execution_point, extracted::VirtualAddress, extracted::VirtualAddress, std::string))           \
    X(36913, ossi_query_current_process, extracted::Process, (std::uint64_t))                                   \
    X(52268, ossi_query_current_process_mapping, std::vector<extracted::MappedBinary>, (std::uint64_t))         \
    X(48348, ossi_query_current_symbol_context, extracted::SymbolContext, (std::uint64_t))                      \
    X(28226, ossi_query_kernel_mapping, std::vector<extracted::MappedBinary>, (std::uint64_t))                  \
    X(45990, ossi_query_symbol_context, extracted::SymbolContext, (std::uint64_t, std::uint64_t))               \
    X(11868, replay_available_physical_memory, std::vector<extracted::PhysicalMemoryRegion>, ())                \
    X(55442, replay_read_cpu_context, extracted::Context, (std::uint64_t))                                      \
    X(48716, replay_read_physical_buffer, std::vector<unsigned char>,                                           \
      (std::uint64_t, extracted::PhysicalAddress, std::uint64_t))                                                \
    X(19402, replay_read_virtual_buffer, std::vector<unsigned char>,                                            \
      (std::uint64_t, extracted::VirtualAddress, std::uint64_t))                                                 \
    X(7304, run_get_execution_point_by_tsc, extracted::execution_point, (std::uint64_t))                        \
    X(56863, run_get_instructions_range, std::vector<extracted::sequence_instructions>,                         \
      (std::string, std::uint64_t, sent_as<std::uint64_t, std::uint32_t>))                                       \
    X(15901, run_get_running_context, extracted::running_context,                                               \
      (extracted::execution_point, std::vector<extracted::logical_address_range>))                               \
    X(6870, run_get_running_context_between, extracted::running_context_range,                                  \
      (extracted::execution_range, std::vector<extracted::logical_address_range>))                               \
    X(43076, run_get_sequence_range, std::vector<extracted::sequence_in_run>, (extracted::execution_range))     \
    X(50857, run_get_transition_count, std::uint64_t, ())                                                       \
    X(65242, run_search_next_memory_use, extracted::execution_point,                                            \
      (extracted::execution_point, bool, bool, bool, extracted::VirtualAddress, std::uint64_t))                  \
    X(51322, run_search_next_memory_use_physical, extracted::execution_point,                                   \
      (extracted::execution_point, bool, bool, bool, extracted::PhysicalAddress, std::uint64_t))                 \
    X(2784, run_search_next_register_use, extracted::execution_point,                                           \
      (extracted::execution_point, bool, bool, bool, std::string, extracted::execution_point))                   \
    X(6778, run_search_operand, extracted::symbolic,                                                            \
      (extracted::execution_point, sent_as<std::int32_t, std::int64_t>))                                         \
    X(55484, run_search_sequences, extracted::search_result,                                                    \
      (extracted::execution_range, extracted::search_request))                                                   \
    X(35692, sequence_get_all_static_annotations, std::vector<extracted::mini_sequence>, ())                    \
    X(39413, sequence_set_dynamic_annotations, void, (std::string, extracted::sequence_in_run))                 \
    X(52273, sequence_set_static_annotations, void, (std::vector<extracted::mini_sequence>))                    \
    X(6093, sequence_test_and_set_static_annotations, bool,                                                     \
      (std::vector<extracted::mini_sequence>, std::vector<extracted::mini_sequence>))                            \
    X(13334, server_get_info, extracted::server_summary, ())                                                    \
    X(13969, server_set_service_timeout, std::int64_t, (std::int64_t))                                          \
    X(13433, stack_query_next_stack_switch, std::optional<std::uint64_t>, (std::uint64_t))                      \
    X(4177, stack_query_previous_stack_switch, std::optional<std::uint64_t>, (std::uint64_t))                   \
    X(1589, string_get_history, extracted::dereferenced_string_accesses, (std::uint64_t, bool, std::uint64_t))  \
    X(39484, string_search_by_content, extracted::StringsResult, (extracted::StringsContainQuery))              \
    X(45876, string_search_in_range, extracted::StringsResult, (extracted::StringsRangeQuery))                  \
    X(37554, taint_cancel_taint, void, ())                                                                      \
    X(33580, taint_query_taint_changes, std::vector<extracted::TaintChange>, (extracted::TaintQuery))           \
    X(49228, taint_query_taint_progress, extracted::TaintProgress, ())                                          \
    X(6869, taint_query_taint_states, std::vector<extracted::TaintState>, (extracted::TaintQuery))              \
    X(63090, taint_query_taint_warnings, std::vector<extracted::TaintWarningState>, (extracted::TaintQuery))    \
    X(49822, taint_start_taint, std::vector<std::string>, (extracted::TaintBuilder))

// The service id of each operation, by name: classic_id::run_get_transition_count is 50857.
namespace classic_id {
#define KAVEL_CLASSIC_ID(id, name, reply, parameters) inline constexpr std::uint16_t name = id;
KAVEL_CLASSIC_OPERATIONS(KAVEL_CLASSIC_ID)
#undef KAVEL_CLASSIC_ID
}  // namespace classic_id

struct ClassicOperation {
    std::uint16_t id;
    const char* name;
};

// Every operation, in the order of the table above.
inline constexpr ClassicOperation classic_operations[] = {
#define KAVEL_CLASSIC_ROW(id, name, reply, parameters) {id, #name},
    KAVEL_CLASSIC_OPERATIONS(KAVEL_CLASSIC_ROW)
#undef KAVEL_CLASSIC_ROW
};

// The name of the operation with service id `id`, or nullptr.
constexpr const char* classic_operation_name(std::uint16_t id) noexcept
{
    for (const ClassicOperation& operation : classic_operations) {
        if (operation.id == id) {
            return operation.name;
        }
    }
    return nullptr;
}

// What an operation is: name, reply type and parameters (std::tuple of the parameter types
// of the table, sent_as included). Defined for the 46 service ids only.
template <std::uint16_t Id>
struct classic_traits;

#define KAVEL_CLASSIC_UNPAREN(...) __VA_ARGS__
#define KAVEL_CLASSIC_TRAITS(id, operation_name, reply_type, parameter_list) \
    template <>                                                               \
    struct classic_traits<id> {                                               \
        static constexpr const char* name = #operation_name;                  \
        using reply = reply_type;                                             \
        using parameters = std::tuple<KAVEL_CLASSIC_UNPAREN parameter_list>;  \
    };
KAVEL_CLASSIC_OPERATIONS(KAVEL_CLASSIC_TRAITS)
#undef KAVEL_CLASSIC_TRAITS
#undef KAVEL_CLASSIC_UNPAREN

namespace classic_detail {

// The type a function takes for a parameter of the table, and the type it is sent as.
template <class P>
struct parameter {
    using type = P;
    using wire = P;
};
template <class From, class To>
struct parameter<sent_as<From, To>> {
    using type = From;
    using wire = To;
};

// Whether `value` keeps its value as a To (integers of any width and sign).
template <class To, class From>
constexpr bool fits(From value) noexcept
{
    static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
    if constexpr (std::is_signed_v<From> && !std::is_signed_v<To>) {
        if (value < 0) {
            return false;
        }
    }
    if constexpr (!std::is_signed_v<From> && std::is_signed_v<To>) {
        if (value > static_cast<std::make_unsigned_t<To>>(std::numeric_limits<To>::max())) {
            return false;
        }
    }
    return static_cast<From>(static_cast<To>(value)) == value;
}

[[noreturn]] void throw_does_not_fit(const char* operation, std::size_t position, const std::string& value,
                                     std::size_t wire_bits);

// Refuses an argument that its wire field cannot hold.
template <std::uint16_t Id, std::size_t Position, class P>
void check_argument(const typename parameter<P>::type& value)
{
    using wire = typename parameter<P>::wire;
    if constexpr (!std::is_same_v<wire, typename parameter<P>::type>) {
        if (!fits<wire>(value)) {
            throw_does_not_fit(classic_traits<Id>::name, Position + 1, std::to_string(value), 8 * sizeof(wire));
        }
    }
}

// The argument as it goes on the wire: itself, or its checked conversion.
template <class P>
decltype(auto) wire_value(const typename parameter<P>::type& value)
{
    using wire = typename parameter<P>::wire;
    if constexpr (std::is_same_v<wire, typename parameter<P>::type>) {
        return (value);
    } else {
        return static_cast<wire>(value);
    }
}

template <std::uint16_t Id, class Parameters = typename classic_traits<Id>::parameters,
          class Positions = std::make_index_sequence<std::tuple_size_v<Parameters>>>
struct operation;

// The three steps of operation Id. Their definitions lie in classic.cpp, which instantiates
// every operation of the table once: a unit that calls an operation compiles no writer or
// reader.
template <std::uint16_t Id, class... P, std::size_t... Position>
struct operation<Id, std::tuple<P...>, std::index_sequence<Position...>> {
    using reply = typename classic_traits<Id>::reply;

    static std::string serialize_request(const typename parameter<P>::type&... args);
    // Reads the reply into *into (a reply) from `size` bytes at `data`, in place: a reply may be
    // large.
    static void read_reply(const char* data, std::size_t size, void* into);
    static reply deserialize_reply(const std::string& bytes);
    static reply call(const CapnpClient& client, const typename parameter<P>::type&... args);
};

#define KAVEL_CLASSIC_EXTERN(id, name, reply, parameters) extern template struct operation<id>;
KAVEL_CLASSIC_OPERATIONS(KAVEL_CLASSIC_EXTERN)
#undef KAVEL_CLASSIC_EXTERN

}  // namespace classic_detail

// The reply type of operation Id (void when the reply is not read).
template <std::uint16_t Id>
using classic_reply_t = typename classic_traits<Id>::reply;

// The payload of operation Id for the given arguments, in wire order. Throws std::out_of_range
// for a value that its wire field cannot hold (the range count of run_get_instructions_range
// is sent in 32 bits).
template <std::uint16_t Id, class... Args>
std::string serialize_request(const Args&... args)
{
    return classic_detail::operation<Id>::serialize_request(args...);
}

// The reply value of operation Id read from `bytes`; bytes after it are ignored. Throws
// util::deserialize_error "I/O operation failed" when the bytes end before the value does,
// and std::out_of_range for a register id beyond the register catalogue.
template <std::uint16_t Id>
classic_reply_t<Id> deserialize_reply(std::string bytes)
{
    return classic_detail::operation<Id>::deserialize_reply(bytes);
}

template <std::uint16_t Id, class... Args>
auto CapnpClient::call(const Args&... args) const
{
    return classic_detail::operation<Id>::call(*this, args...);
}

}  // namespace kavel::network
