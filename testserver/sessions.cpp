// Sessions: a registry of names with their subscribers, one per server, shared by every
// connection.
//
// Conventions (tests rely on these):
// - a session is known from its first subscription or ping on, and stays known (listSessions
//   lists the known ones by name, with their subscriber counts);
// - publishTransition and publishAddress send the publication to every subscriber of the
//   session, and answer wasNotified when it has one; the address is passed on as it came;
// - the call log tells, for each session method, the session and what was published, the
//   address in its wire form ("session=s address=virtual.logical.register:fs:0x10 size=16
//   name=n"; forms: virtual.linear:<offset>, virtual.logical.register:<register>:<offset>,
//   virtual.logical.index:<index>:<offset>, physical:<address>).
#include <capnp/schema.h>

#include "testserver/services.hpp"
#include "testserver/shared_state.hpp"
#include "testserver/text.hpp"

namespace kavel::testserver {

namespace {

using Sessions = gen::Sessions;

std::string register_name(gen::trace::Register reg)
{
    const auto enumerants = capnp::Schema::from<gen::trace::Register>().getEnumerants();
    const auto value = static_cast<std::uint16_t>(reg);
    return value < enumerants.size() ? std::string(enumerants[value].getProto().getName().cStr())
                                     : std::to_string(value);
}

// The wire form of an address, tags this server does not know included ("virtual.tag3").
std::string address_form(gen::trace::Address::Reader address)
{
    using Address = gen::trace::Address;
    using Virtual = gen::trace::VirtualAddress;
    switch (address.which()) {
    case Address::PHYSICAL:
        return "physical:" + hex(address.getPhysical());
    case Address::VIRTUAL:
        break;
    default:
        return "tag" + std::to_string(static_cast<unsigned>(address.which()));
    }
    const auto virtual_address = address.getVirtual();
    switch (virtual_address.which()) {
    case Virtual::LINEAR:
        return "virtual.linear:" + hex(virtual_address.getLinear());
    case Virtual::LOGICAL:
        break;
    default:
        return "virtual.tag" + std::to_string(static_cast<unsigned>(virtual_address.which()));
    }
    const auto logical = virtual_address.getLogical();
    const auto segment = logical.getSegment();
    const std::string offset = ":" + hex(logical.getOffset());
    switch (segment.which()) {
    case gen::trace::LogicalAddress::Segment::REGISTER:
        return "virtual.logical.register:" + register_name(segment.getRegister()) + offset;
    case gen::trace::LogicalAddress::Segment::INDEX:
        return "virtual.logical.index:" + hex(segment.getIndex()) + offset;
    default:
        return "virtual.logical.tag" + std::to_string(static_cast<unsigned>(segment.which())) + offset;
    }
}

class SessionsImpl final : public Served<Sessions> {
public:
    using Served::Served;

    kj::Promise<void> subscribe(SubscribeContext call) override
    {
        const auto params = call.getParams();
        std::string name = string_of(params.getSession_name());
        const std::uint64_t token = connection().state().sessions.session(name).add(params.getSubscriber());
        call.getResults().setSubscription(kj::heap<Releasing<Sessions::Subscription>>(
            connection_ptr(),
            [name = std::move(name), token](ServerState& state) { state.sessions.session(name).remove(token); }));
        return kj::READY_NOW;
    }

    kj::Promise<void> publishTransition(PublishTransitionContext call) override
    {
        const auto params = call.getParams();
        const std::size_t notified =
            publish(params.getSession_name(), [](auto& subscriber) { return subscriber.onPublishTransitionRequest(); },
                    [&](auto& request) { request.setTransition(params.getTransition()); });
        call.getResults().setWasNotified(notified != 0);
        return kj::READY_NOW;
    }

    kj::Promise<void> publishAddress(PublishAddressContext call) override
    {
        const auto params = call.getParams();
        const std::size_t notified =
            publish(params.getSession_name(), [](auto& subscriber) { return subscriber.onPublishAddressRequest(); },
                    [&](auto& request) {
                        request.setAddress(params.getAddress());
                        request.setSize(params.getSize());
                        request.setAddressName(params.getAddressName());
                    });
        call.getResults().setWasNotified(notified != 0);
        return kj::READY_NOW;
    }

    kj::Promise<void> listSessions(ListSessionsContext call) override
    {
        const SessionRegistry& registry = connection().state().sessions;
        auto list = call.getResults().initSessions(static_cast<unsigned>(registry.sessions.size()));
        unsigned index = 0;
        for (const auto& [name, subscribers] : registry.sessions) {
            list[index].setName(text_of(name));
            list[index].setSubscriberCount(subscribers.size());
            ++index;
        }
        return kj::READY_NOW;
    }

    kj::Promise<void> pingSession(PingSessionContext call) override
    {
        const std::string name = string_of(call.getParams().getSession_name());
        call.getResults().setSubscriberCount(connection().state().sessions.session(name).size());
        return kj::READY_NOW;
    }

protected:
    void describe(RecordedCall& call, capnp::AnyPointer::Reader params) override
    {
        if (call.method == "listSessions") {
            return;
        }
        // Every other method names its session first, in the same place.
        const auto named = params.getAs<Sessions::PingSessionParams>();
        call.detail = "session=" + string_of(named.getSession_name());
        if (call.method == "publishTransition") {
            call.detail += " transition=" + std::to_string(params.getAs<Sessions::PublishTransitionParams>().getTransition());
        } else if (call.method == "publishAddress") {
            const auto published = params.getAs<Sessions::PublishAddressParams>();
            call.detail += " address=" + address_form(published.getAddress()) +
                           " size=" + std::to_string(published.getSize()) +
                           " name=" + string_of(published.getAddressName());
        }
    }

private:
    // Sends a publication to the followers of a session; how many there were. Publishing does
    // not make a session known.
    template <typename Make, typename Fill>
    std::size_t publish(capnp::Text::Reader name, Make&& make, Fill&& fill)
    {
        SessionRegistry& registry = connection().state().sessions;
        const auto found = registry.sessions.find(string_of(name));
        return found == registry.sessions.end() ? 0 : found->second.notify(make, fill);
    }
};

}  // namespace

gen::Sessions::Client serve_sessions(const ContextPtr& connection)
{
    return kj::heap<SessionsImpl>(connection);
}

}  // namespace kavel::testserver
