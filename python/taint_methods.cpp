// Taint analysis methods: start an analysis on the server, follow its progress, cancel it, and
// query its states, changes and warnings.
//
// Each is one classic request. The query goes out as the script built it (its type is not
// matched against the method) and the answer comes back as the server sent it.
#include "python/pch.hpp"

#include "capnp/client/src/classic.hpp"
#include "python/method_registration.hpp"

namespace kavel::python {

namespace {

namespace id = network::classic_id;
using namespace kavel::extracted;

std::vector<std::string> taint_start_taint(const KavelConnection& connection, const TaintBuilder& builder)
{
    return connection.client().call<id::taint_start_taint>(builder);
}

// The answer is not read.
void taint_cancel_taint(const KavelConnection& connection)
{
    connection.client().call<id::taint_cancel_taint>();
}

std::vector<TaintState> taint_query_taint_states(const KavelConnection& connection, const TaintQuery& query)
{
    return connection.client().call<id::taint_query_taint_states>(query);
}

std::vector<TaintChange> taint_query_taint_changes(const KavelConnection& connection, const TaintQuery& query)
{
    return connection.client().call<id::taint_query_taint_changes>(query);
}

std::vector<TaintWarningState> taint_query_taint_warnings(const KavelConnection& connection,
                                                          const TaintQuery& query)
{
    return connection.client().call<id::taint_query_taint_warnings>(query);
}

TaintProgress taint_query_taint_progress(const KavelConnection& connection)
{
    return connection.client().call<id::taint_query_taint_progress>();
}

}  // namespace

void register_taint_methods(ConnectionClass& cls)
{
    constexpr DuringExecution not_allowed = DuringExecution::not_allowed;
    def_service_method(cls, "taint_start_taint",
                       "Start tainting the requested data.\n\n@param taint_builder The taint initialization\n",
                       &taint_start_taint, "taint_builder", not_allowed);
    def_service_method(cls, "taint_cancel_taint", "Cancel current taint.\n\n", &taint_cancel_taint, not_allowed);
    def_service_method(cls, "taint_query_taint_states",
                       "Request a list of taint states\n\n@param taint_query The taint query constraints \n",
                       &taint_query_taint_states, "taint_query", not_allowed);
    def_service_method(cls, "taint_query_taint_changes",
                       "Request a list of taint changes\n\n@param taint_query The taint query constraints \n",
                       &taint_query_taint_changes, "taint_query", not_allowed);
    def_service_method(cls, "taint_query_taint_warnings",
                       "Request a list of taint warnings\n\n@param taint_query The taint query constraints \n",
                       &taint_query_taint_warnings, "taint_query", not_allowed);
    def_service_method(cls, "taint_query_taint_progress", "Request the taint progress\n\n",
                       &taint_query_taint_progress, not_allowed);
}

}  // namespace kavel::python
