// Sequence annotations, analysis and server methods, the execution point of a time stamp counter,
// bookmarks and sessions: one group, one fixed order.
#include "python/pch.hpp"

#include "capnp/client/src/classic.hpp"
#include "python/method_registration.hpp"

namespace kavel::python {

namespace {

namespace id = network::classic_id;

extracted::execution_point run_get_execution_point_by_tsc(const KavelConnection& connection, std::uint64_t tsc)
{
    return connection.client().call<id::run_get_execution_point_by_tsc>(tsc);
}

}  // namespace

void register_server_methods(ConnectionClass& cls)
{
    constexpr DuringExecution not_allowed = DuringExecution::not_allowed;

    // HERE: the annotation, analysis and server-information methods, then ServerMode,
    // ServerArch and ServerSummary.

    def_service_method(cls, "run_get_execution_point_by_tsc",
                       "Return the first execution point with tsc greater than or equal to the given tsc.\n"
                       "\n"
                       "@param tsc Timestamp counter to search\n",
                       &run_get_execution_point_by_tsc, "tsc", not_allowed);

    register_session_and_bookmark_methods(cls);

    // HERE: transition_data.
}

}  // namespace kavel::python
