// NetworkService: the classic channel and its table of handlers.
#include "testserver/classic.hpp"

#include <kj/debug.h>
#include <kj/string.h>

#include "testserver/services.hpp"

namespace kavel::testserver {

namespace {

// Serves NetworkService for one connection: each call finds the handler for its service id and
// runs it against this object's ClassicState. Annotations, the time-out and the taint analysis
// therefore persist between calls on the same connection only.
class NetworkServiceImpl final : public Served<gen::NetworkService> {
public:
    // The state starts as a copy of the configured trace's initial values. It never comes from
    // another connection.
    explicit NetworkServiceImpl(ContextPtr connection)
        : Served(std::move(connection)), state_(initial_classic_state(options().trace))
    {
    }

    kj::Promise<void> call(CallContext context) override
    {
        const auto params = context.getParams();
        const auto& handlers = classic_handlers();
        const auto found = handlers.find(params.getServiceId());
        if (found == handlers.end()) {
            // Returning the exception as the promise fails the call remotely, and no handler runs.
            return KJ_EXCEPTION(FAILED, kj::str("Unknown classic service id ",
                                                params.getServiceId()));
        }
        // A throwing handler fails the call instead of escaping the dispatch.
        return kj::evalNow([&]() -> kj::Promise<void> {
            // The ClassicCall only refers to the connection and to state_, so a handler's changes
            // land in this object's state.
            ClassicCall call{connection(), state_, params.getServiceId()};
            // A handler that throws a kj::Exception or std::exception is caught by kj::evalNow and
            // becomes a rejected promise.
            const std::string answer = found->second(call, params.getService());
            // setResult writes the bytes into the result message, so the local answer string need
            // not outlive the lambda.
            context.getResults().setResult(
                kj::arrayPtr(reinterpret_cast<const kj::byte*>(answer.data()), answer.size()));
            return kj::READY_NOW;
        });
    }

protected:
    void describe(RecordedCall& call, capnp::AnyPointer::Reader params) override
    {
        // The same parameters as in call are read here so that the recorded call keeps the service
        // id and the raw payload bytes.
        const auto call_params = params.getAs<gen::NetworkService::CallParams>();
        call.service_id = call_params.getServiceId();
        const auto payload = call_params.getService();
        call.payload.assign(payload.begin(), payload.end());
    }

private:
    ClassicState state_;
};

}  // namespace

gen::NetworkService::Client serve_network_service(const ContextPtr& connection)
{
    // Each client gets a new NetworkServiceImpl and so a fresh ClassicState.
    return kj::heap<NetworkServiceImpl>(connection);
}

}  // namespace kavel::testserver
