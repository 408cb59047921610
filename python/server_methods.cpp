// Sequence annotations, analysis and server methods, the execution point of a time stamp counter,
// bookmarks and sessions: one group, one fixed order.
#include "python/pch.hpp"

#include "capnp/client/src/classic.hpp"
#include "python/enums.hpp"
#include "python/method_registration.hpp"
#include "python/records.hpp"

namespace kavel::python {

namespace {

namespace id = network::classic_id;
using extracted::mini_sequence;
using extracted::sequence_in_run;
using extracted::server_summary;
using MiniSequences = std::vector<mini_sequence>;

// Annotations are kept by the server and handed to every client as text: each must be valid
// UTF-8 (ValueError before anything is sent).
void require_valid_annotations(const mini_sequence& sequence)
{
    // Stops at the first invalid annotation with its error; a sequence with no annotations passes.
    for (const std::string& annotation : sequence.annotations) {
        network::require_valid_text(annotation, "An annotation");
    }
}

void require_valid_annotations(const MiniSequences& sequences)
{
    // Checks every sequence before any call is made, so one bad annotation anywhere keeps the
    // whole list off the server.
    for (const mini_sequence& sequence : sequences) {
        require_valid_annotations(sequence);
    }
}

// The parameter is a whole list of sequences, sent in one call once all of them are checked.
void sequence_set_static_annotations(const KavelConnection& connection, const MiniSequences& sequence)
{
    require_valid_annotations(sequence);
    connection.client().call<id::sequence_set_static_annotations>(sequence);
}

// Both lists are checked, the old one too, since it travels to the server for comparison. The bool
// is the server's answer: True when the update took place, per the docs.
bool sequence_test_and_set_static_annotations(const KavelConnection& connection, const MiniSequences& new_sequence,
                                              const MiniSequences& old_sequence)
{
    require_valid_annotations(new_sequence);
    require_valid_annotations(old_sequence);
    return connection.client().call<id::sequence_test_and_set_static_annotations>(new_sequence, old_sequence);
}

// Three checks come before the single call: the run name, the annotations of the inner
// mini_sequence, and each trace info value. Keys are not checked.
void sequence_set_dynamic_annotations(const KavelConnection& connection, const std::string& run_name,
                                      const sequence_in_run& sequence)
{
    network::require_valid_text(run_name, "A run name");
    require_valid_annotations(sequence.sequence);
    for (const auto& [key, info] : sequence.trace_infos) {
        network::require_valid_text(info, "A trace info");
    }
    connection.client().call<id::sequence_set_dynamic_annotations>(run_name, sequence);
}

// This and the next two functions take nothing beyond the connection and return the server's
// answer unchanged.
MiniSequences sequence_get_all_static_annotations(const KavelConnection& connection)
{
    return connection.client().call<id::sequence_get_all_static_annotations>();
}

std::vector<extracted::log> analysis_get_logs(const KavelConnection& connection)
{
    return connection.client().call<id::analysis_get_logs>();
}

extracted::framebuffer analysis_get_framebuffer_information(const KavelConnection& connection)
{
    return connection.client().call<id::analysis_get_framebuffer_information>();
}

// The value travels unchanged: what 0 and negative values mean is the server's.
std::int64_t server_set_service_timeout(const KavelConnection& connection, std::int64_t timeout)
{
    return connection.client().call<id::server_set_service_timeout>(timeout);
}

// The summary reaches Python read-only; its types are registered by register_server_types.
server_summary server_get_info(const KavelConnection& connection)
{
    return connection.client().call<id::server_get_info>();
}

// The tsc goes out unchanged. Per the docs, the server picks the first execution point at or after
// it.
extracted::execution_point run_get_execution_point_by_tsc(const KavelConnection& connection, std::uint64_t tsc)
{
    return connection.client().call<id::run_get_execution_point_by_tsc>(tsc);
}

// Through the trace service, not the classic channel; on a closed connection trace() throws
// std::bad_optional_access.
network::trace::TransitionData transition_data(const KavelConnection& connection, std::uint64_t transition_id)
{
    return connection.trace().transition_data(transition_id);
}

// Docstring of analysis_get_framebuffer_information. Its example reads total_size bytes at the
// framebuffer address only after checking info.address.valid, using replay_read_physical_buffer
// with a first argument of 0.
constexpr const char* framebuffer_doc =
    "Retrieve the framebuffer information.\n"
    "\n"
    "When it is valid, the information gives a view of the framebuffer: where it lies in physical memory and "
    "how its pixels are laid out.\n"
    "\n"
    "### Get the framebuffer contents ###\n"
    "\n"
    "~~~{.py}\n"
    "import kavel_api\n"
    "\n"
    "connection = kavel_api.kavel_connection(\"localhost\", 13370)\n"
    "info = connection.analysis_get_framebuffer_information()\n"
    "if not info.address.valid:\n"
    "    print(\"Framebuffer not available.\")\n"
    "else:\n"
    "    # The context before the first transition of the run \"Execution run\" (sequence 0, instruction 0).\n"
    "    pixels = connection.replay_read_physical_buffer(0, info.address, info.total_size)\n"
    "    with open(\"framebuffer.raw\", \"wb\") as raw:\n"
    "        raw.write(bytes(pixels))\n"
    "~~~";

// Registers the server's mode and architecture enums and ServerSummary, the return type of
// server_get_info; register_server_methods calls it once.
void register_server_types()
{
    namespace bp = boost::python;
    using Mode = server_summary::ServerMode;
    using Arch = server_summary::ServerArch;

    // The values held by ServerSummary.server_mode and server_arch.
    checked_enum<Mode>("ServerMode", "The mode of the server").value("Vmi", Mode::Vmi).value("Trace", Mode::Trace);
    checked_enum<Arch>("ServerArch", "The architecture of the server")
        .value("Amd64", Arch::Amd64)
        .value("AArch32", Arch::AArch32)
        .value("AArch64", Arch::AArch64);

    // Read-only: what the server said of itself. Shown by str() only.
    bp::class_<server_summary>("ServerSummary")
        .def(read_only("project", &server_summary::project))
        .def(read_only("trace_path", &server_summary::trace_path))
        .def(read_only("version", &server_summary::version))
        .def(read_only("server_mode", &server_summary::server_mode))
        .def(read_only("server_arch", &server_summary::server_arch))
        .def(str_text());
}

}  // namespace

// Adds every method of the group to the connection class in one fixed order. The server types are
// registered between server_get_info and the tsc lookup, and the session and bookmark methods come
// before transition_data. Each def_service_method call ends with a DuringExecution flag:
// not_allowed for the annotation, log and tsc methods, allowed for the framebuffer, timeout and
// info methods.
void register_server_methods(ConnectionClass& cls)
{
    // Short names for the two flag values used below.
    constexpr DuringExecution not_allowed = DuringExecution::not_allowed;
    constexpr DuringExecution allowed = DuringExecution::allowed;

    // The single name string after the function pointer names the list parameter as sequence.
    def_service_method(cls, "sequence_set_static_annotations",
                       "Modify the annotations for a static sequence.\n"
                       "\n"
                       "@param sequence The sequence to update. The annotations are stored inside the sequence.\n",
                       &sequence_set_static_annotations, "sequence", not_allowed);
    // The names follow the C++ parameter order: new_sequence, then old_sequence.
    def_service_method(cls, "sequence_test_and_set_static_annotations",
                       "Modify atomically the annotations for a static sequence.\n"
                       "The modification takes place only if the client knows the current value of the "
                       "annotations.This prevents accidental losses of data.\n"
                       "\n"
                       "@param new_sequence The sequences to update. The annotations are stored inside the "
                       "sequences.\n"
                       "@param old_sequence What the client thinks the current annotations are.\n"
                       "@return True if the update took place, False if not.\n",
                       &sequence_test_and_set_static_annotations, "new_sequence", "old_sequence", not_allowed);
    // run_name first, then the sequence_in_run, as in the C++ function.
    def_service_method(cls, "sequence_set_dynamic_annotations",
                       "Modify the annotations for a dynamic sequence (sequence_in_run).\n"
                       "\n"
                       "@param run_name The run to update.\n"
                       "@param sequence The sequence in run to update. The annotations are stored inside the "
                       "sequence.\n",
                       &sequence_set_dynamic_annotations, "run_name", "sequence", not_allowed);
    // No argument names are given, since the function takes only the connection.
    def_service_method(cls, "sequence_get_all_static_annotations",
                       "Find all the static sequences containing an annotation.", &sequence_get_all_static_annotations,
                       not_allowed);
    def_service_method(cls, "analysis_get_logs", "Get the logs raised during an analysis.", &analysis_get_logs,
                       not_allowed);
    def_service_method(cls, "analysis_get_framebuffer_information", framebuffer_doc,
                       &analysis_get_framebuffer_information, allowed);
    def_service_method(cls, "server_set_service_timeout",
                       "Defines the timeout for all services.\n"
                       "\n"
                       "@param timeout The new timeout. Not changed if 0; a negative value means no timeout.\n"
                       "@returns The old timeout.\n"
                       "\n"
                       "Calling it with 0 reads the timeout without changing it.\n",
                       &server_set_service_timeout, "timeout", allowed);
    def_service_method(cls, "server_get_info",
                       "Retrieve information on current server instance.\n"
                       "\n"
                       "@returns The ServerSummary of the server.\n",
                       &server_get_info, allowed);

    // Registers the return type of server_get_info and its enums as part of this group.
    register_server_types();

    def_service_method(cls, "run_get_execution_point_by_tsc",
                       "Return the first execution point with tsc greater than or equal to the given tsc.\n"
                       "\n"
                       "@param tsc Timestamp counter to search\n",
                       &run_get_execution_point_by_tsc, "tsc", not_allowed);

    // Adds the publish, session and bookmark methods of session_bookmark_methods.cpp to the same
    // class.
    register_session_and_bookmark_methods(cls);

    // Registered with def_method rather than def_service_method, so it takes no DuringExecution
    // flag; it goes through the trace service, not the classic channel.
    def_method(cls, "transition_data",
               "Get the transition data at the specified id\n"
               "\n"
               "@param transition_id Unique id of the transition in the trace\n",
               &transition_data, "transition_id");
}

}  // namespace kavel::python
