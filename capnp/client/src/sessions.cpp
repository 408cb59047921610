// The session operations of the connection: publishing to the sessions of the graphical client,
// reminding the server of one, listing them.
#include "session.capnp.h"

#include "capnp/client/src/address_conversion.hpp"
#include "capnp/client/src/answer_reading.hpp"
#include "capnp/client/src/client_impl.hpp"

namespace kavel::network {

namespace {

// The text that each operation passes to checked_impl, for a call made while the client is
// disconnected.
const char* const disconnected_text = "Attempt to call service on disconnected client";

}  // namespace

bool CapnpClient::publish_transition(std::string_view session_name, std::uint64_t transition)
{
    // The connection is checked before the name, so a disconnected client fails on the connection
    // even when the name is also invalid.
    CapnpClientImpl& impl = checked_impl(disconnected_text);
    require_valid_name(session_name, "A session name");
    auto request = impl.sessions.publishTransitionRequest();
    request.setSession_name(wire_text(session_name));
    request.setTransition(transition);
    // The call blocks on the connection's wait scope. The result is the server's wasNotified flag
    // for the published transition.
    return wait(request.send(), impl.wait_scope()).getWasNotified();
}

bool CapnpClient::publish_address(std::string_view session_name, const extracted::VirtualAddress& address,
                                  std::uint64_t size, std::string_view address_name)
{
    CapnpClientImpl& impl = checked_impl(disconnected_text);
    require_valid_name(session_name, "A session name");
    require_valid_name(address_name, "An address name");
    auto request = impl.sessions.publishAddressRequest();
    request.setSession_name(wire_text(session_name));
    // initAddress().initVirtual() selects the virtual member of the wire address and fills it in
    // place. The conversion may throw before anything is sent.
    trace::virtual_address_to_capnp(address, request.initAddress().initVirtual());
    request.setSize(size);
    request.setAddressName(wire_text(address_name));
    return wait(request.send(), impl.wait_scope()).getWasNotified();
}

std::uint64_t CapnpClient::ping_session(std::string_view session_name) const
{
    CapnpClientImpl& impl = checked_impl(disconnected_text);
    require_valid_name(session_name, "A session name");
    auto request = impl.sessions.pingSessionRequest();
    request.setSession_name(wire_text(session_name));
    // The count of subscribers the server reports for that session. It is returned as a plain
    // 64-bit number.
    return wait(request.send(), impl.wait_scope()).getSubscriberCount();
}

std::vector<Session> CapnpClient::list_sessions() const
{
    CapnpClientImpl& impl = checked_impl(disconnected_text);
    auto answer = wait(impl.sessions.listSessionsRequest().send(), impl.wait_scope());
    // The lambda captures the same bound that records_of receives, so every element's name is read
    // through it before being copied into a std::string.
    AnswerBound bound;
    return records_of(bound, answer.getSessions(), [&bound](auto element) {
        return Session{string_of(bound(element.getName())), element.getSubscriberCount()};
    });
}

}  // namespace kavel::network
