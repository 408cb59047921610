// Strings database and hardware captures.
#include "python/pch.hpp"

#include "capnp/client/src/classic.hpp"
#include "python/method_registration.hpp"

namespace kavel::python {

namespace {

namespace id = network::classic_id;
using extracted::StringsResult;

// Sends the contain query to the server as one classic request and returns the StringsResult as
// received. Paging rides on the query's take and starting_key, and the result carries a resume_key
// for continuing.
StringsResult string_search_by_content(const KavelConnection& connection, const extracted::StringsContainQuery& query)
{
    return connection.client().call<id::string_search_by_content>(query);
}

// Same one-request pass-through as the content search, except that the query selects strings by a
// range of transitions instead of by text.
StringsResult string_search_in_range(const KavelConnection& connection, const extracted::StringsRangeQuery& query)
{
    return connection.client().call<id::string_search_in_range>(query);
}

// The time-out travels to the server; the client itself waits without one.
extracted::dereferenced_string_accesses string_get_history(const KavelConnection& connection, std::uint64_t id,
                                                           bool resolve_ossi, std::uint64_t timeout)
{
    // The three arguments go out in this order. The id is a String's id field, as the registered
    // docstring states.
    return connection.client().call<id::string_get_history>(id, resolve_ossi, timeout);
}

// The names travel whole (a NUL included); which devices can be dissected is the server's.
std::uint64_t hardware_analysing_dump_file(const KavelConnection& connection, const std::string& device_name,
                                           const std::string& subdevice_name)
{
    // The result is the server's packet count. The client does not compare the device name with
    // the two names listed in the docstring; any string goes out.
    return connection.client().call<id::hardware_analysing_dump_file>(device_name, subdevice_name);
}

}  // namespace

// Registers the four string and hardware requests as service methods, each marked not_allowed for
// DuringExecution. The argument names after each function pointer match, in order, that function's
// parameters after the connection.
void register_string_methods(ConnectionClass& cls)
{
    // Local alias only; all four registrations below pass this same value.
    constexpr DuringExecution not_allowed = DuringExecution::not_allowed;

    def_service_method(cls, "string_search_by_content",
                       "Search for all strings that contains a given string.\n"
                       "\n"
                       "@param query The query.\n",
                       &string_search_by_content, "query", not_allowed);
    def_service_method(cls, "string_search_in_range",
                       "Request the dereferenced strings\n"
                       "\n"
                       "@param query The query.\n",
                       &string_search_in_range, "query", not_allowed);
    // The docstring gives the timeout in seconds, and string_get_history forwards the number
    // unconverted, so the unit is whatever the server reads it as.
    def_service_method(cls, "string_get_history",
                       "Request a list of accesses for a string\n"
                       "\n"
                       "The identifier is the `id` field of a `String` object.\n"
                       "\n"
                       "@param id The string identifier.\n"
                       "@param resolve_ossi Whether to retrieve the symbols at each access.\n"
                       "@param timeout The maximum time, in seconds, to wait for the response.\n",
                       &string_get_history, "id", "resolve_ossi", "timeout", not_allowed);
    // The docstring places the output file in the project's /output directory on the server side;
    // nothing on the client writes or reads that file.
    def_service_method(cls, "hardware_analysing_dump_file",
                       "Request the generation of a pcap file by dissecting device accesses.\n"
                       "\n"
                       "The file is written on the server side, in the /output directory of the current project.\n"
                       "\n"
                       "Only devices with a dissection profile can be used.\n"
                       "\n"
                       "The returned value is the number of packets in the generated file.\n"
                       "\n"
                       "@param device_name The name of the device: '```e1000```' or '```usb-ohci```'.\n"
                       "@param subdevice_name _\n",
                       &hardware_analysing_dump_file, "device_name", "subdevice_name", not_allowed);
}

}  // namespace kavel::python
