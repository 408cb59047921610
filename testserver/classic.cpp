// NetworkService: the classic channel and its table of handlers.
#include "testserver/classic.hpp"

#include <kj/debug.h>
#include <kj/string.h>

#include "testserver/services.hpp"

namespace kavel::testserver {

const std::map<std::uint16_t, ClassicHandler>& classic_handlers()
{
    static const std::map<std::uint16_t, ClassicHandler> handlers = {};
    return handlers;
}

namespace {

class NetworkServiceImpl final : public Served<gen::NetworkService> {
public:
    using Served::Served;

    kj::Promise<void> call(CallContext context) override
    {
        const auto params = context.getParams();
        const auto& handlers = classic_handlers();
        const auto found = handlers.find(params.getServiceId());
        if (found == handlers.end()) {
            return KJ_EXCEPTION(FAILED, kj::str("Unknown classic service id ",
                                                params.getServiceId()));
        }
        // A throwing handler fails the call instead of escaping the dispatch.
        return kj::evalNow([&]() -> kj::Promise<void> {
            const std::vector<std::uint8_t> answer =
                found->second(connection(), params.getService());
            context.getResults().setResult(kj::arrayPtr(answer.data(), answer.size()));
            return kj::READY_NOW;
        });
    }

protected:
    void describe(RecordedCall& call, capnp::AnyPointer::Reader params) override
    {
        const auto call_params = params.getAs<gen::NetworkService::CallParams>();
        call.service_id = call_params.getServiceId();
        const auto payload = call_params.getService();
        call.payload.assign(payload.begin(), payload.end());
    }
};

}  // namespace

gen::NetworkService::Client serve_network_service(const ContextPtr& connection)
{
    return kj::heap<NetworkServiceImpl>(connection);
}

}  // namespace kavel::testserver
