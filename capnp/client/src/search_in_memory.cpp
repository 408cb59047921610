#include "capnp/client/src/search_in_memory.hpp"

#include <stdexcept>
#include <utility>

#include "search_in_memory.capnp.h"

#include "capnp/client/src/address_conversion.hpp"
#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

namespace search_in_memory {

namespace wire = gen::search_in_memory;

namespace impl {
class OnEvent;
}  // namespace impl

// The search's capability, the callback capability that owns its listener, and the advance in
// flight whose wait ended early. Released in this order: the advance, the callback, the search.
class QueryImpl final : public HandleLink {
public:
    QueryImpl(wire::Query::Client search, wire::OnEvent::Client listener, impl::OnEvent& server,
              const HandleOrigin& origin)
        : HandleLink(origin.registry),
          client(kj::mv(search)),
          callback(kj::mv(listener)),
          callback_server(&server),
          wait_scope(origin.wait_scope)
    {
    }
    ~QueryImpl() noexcept override { release_capabilities(); }

    // Throws unless a request may be sent now (see HandleLink::check_usable).
    void check() const { check_usable(wait_scope); }

    // Both engaged until the connection releases them.
    kj::Maybe<wire::Query::Client> client;
    kj::Maybe<wire::OnEvent::Client> callback;
    // The object behind `callback`, which keeps it alive; null once released.
    impl::OnEvent* callback_server;
    WaitScope* wait_scope;
    KeptAnswer<capnp::Response<wire::Query::AdvanceResults>> advance;

private:
    void release_capabilities() noexcept override
    {
        wait_scope = nullptr;
        advance.drop();
        callback_server = nullptr;
        release_quietly(callback);
        release_quietly(client);
    }
};

namespace impl {

namespace {

event::New event_of(wire::NewEvent::Reader wire_event)
{
    return {wire_event.getMatchId(), wire_event.getTransitionId(), wire_event.getStartAddress(),
            trace::maybe_virtual_address_from_capnp(wire_event.getVirtualAddress())};
}

event::FirstAccess event_of(wire::FirstAccessEvent::Reader wire_event)
{
    return {wire_event.getMatchId(), wire_event.getTransitionId(), wire_event.getStartAddress(),
            trace::maybe_virtual_address_from_capnp(wire_event.getVirtualAddress())};
}

event::Access event_of(wire::AccessEvent::Reader wire_event)
{
    return {wire_event.getMatchId(), wire_event.getTransitionId(), wire_event.getOffset(), wire_event.getSize(),
            trace::maybe_virtual_address_from_capnp(wire_event.getVirtualAddress())};
}

event::Del event_of(wire::DelEvent::Reader wire_event)
{
    return {wire_event.getMatchId(), wire_event.getTransitionId(),
            trace::maybe_virtual_address_from_capnp(wire_event.getVirtualAddress())};
}

}  // namespace

// The callback server: turns each call of the server into an event record for the listener.
// A failed address conversion, or what the listener throws, fails that one call towards the
// server; nothing is caught here.
class OnEvent final : public wire::OnEvent::Server {
public:
    // `scope` is the connection's: the server's calls arrive only while it lives.
    OnEvent(std::unique_ptr<search_in_memory::OnEvent> listener, WaitScope& scope)
        : OnEvent(std::move(listener), scope, kj::newPromiseAndFulfiller<void>())
    {
    }

    // Resolves once the listener asked, after one of its events, that advances stop waiting
    // (for good: every later branch is resolved already).
    kj::Promise<void> stop_asked() { return stopped_.addBranch(); }

protected:
    kj::Promise<void> onNew(OnNewContext context) override
    {
        return deliver(event_of(context.getParams().getNewEvent()));
    }
    kj::Promise<void> onFirstAccess(OnFirstAccessContext context) override
    {
        return deliver(event_of(context.getParams().getFirstAccess()));
    }
    kj::Promise<void> onAccess(OnAccessContext context) override
    {
        return deliver(event_of(context.getParams().getAccess()));
    }
    kj::Promise<void> onDeletion(OnDeletionContext context) override
    {
        return deliver(event_of(context.getParams().getDeletion()));
    }

private:
    OnEvent(std::unique_ptr<search_in_memory::OnEvent> listener, WaitScope& scope, kj::PromiseFulfillerPair<void> stop)
        : listener_(std::move(listener)),
          scope_(scope),
          stop_(kj::mv(stop.fulfiller)),
          stopped_(stop.promise.fork())
    {
    }

    // The answer leaves as soon as the listener returns.
    template <typename Event>
    kj::Promise<void> deliver(const Event& event)
    {
        const ServingCallback serving(scope_);
        listener_->on_event(event);
        if (listener_->stop_waiting() && stop_->isWaiting()) {
            stop_->fulfill();
        }
        return kj::READY_NOW;
    }

    std::unique_ptr<search_in_memory::OnEvent> listener_;
    WaitScope& scope_;
    kj::Own<kj::PromiseFulfiller<void>> stop_;
    kj::ForkedPromise<void> stopped_;
};

}  // namespace impl

// --- SearchView -------------------------------------------------------------------------------

SearchView& SearchView::filter_by_transition(std::uint64_t begin, std::uint64_t end)
{
    auto& view = checked_impl();
    auto request = view.capability().filterByTransitionRequest();
    auto range = request.initRange();
    range.setBegin(begin);
    range.setEnd(end);
    view.client = request.send().getFilteredView();
    return *this;
}

Query SearchView::query(std::string_view pattern, std::unique_ptr<OnEvent> listener) const
{
    if (!listener) {
        throw std::invalid_argument("A search needs a listener");
    }
    auto& view = checked_impl();
    auto request = view.capability().queryRequest();
    request.setPattern(capnp::Data::Reader(reinterpret_cast<const kj::byte*>(pattern.data()),
                                           data_field_size(pattern.size())));
    auto search = request.send().getQuery();
    auto server = kj::heap<impl::OnEvent>(std::move(listener), *view.wait_scope);
    impl::OnEvent& callback_server = *server;
    wire::OnEvent::Client callback = kj::mv(server);
    return Query(std::make_unique<QueryImpl>(kj::mv(search), kj::mv(callback), callback_server, view.origin()));
}

// --- Query ------------------------------------------------------------------------------------

// Nothing of the handle is read after the wait: the listener may have dropped it meanwhile.
bool Query::advance(std::uint64_t milliseconds)
{
    auto& search = checked_impl();
    if (!search.advance.kept()) {
        auto request = KJ_ASSERT_NONNULL(search.client).advanceRequest();
        request.setOnEvent(KJ_ASSERT_NONNULL(search.callback));
        request.setMilliseconds(milliseconds);
        search.advance.keep(request.send());
    }
    kj::Maybe<capnp::Response<wire::Query::AdvanceResults>> answer;
    try {
        answer = search.advance.take(*search.wait_scope, search.callback_server->stop_asked());
    } catch (const kj::Exception& failure) {
        rethrow_kj_exception(failure);
    }
    KJ_IF_MAYBE (answered, answer) {
        return answered->getFinished();
    }
    return false;
}

std::uint64_t Query::progress() const
{
    auto& search = checked_impl();
    const auto answer = wait(KJ_ASSERT_NONNULL(search.client).progressRequest().send(), *search.wait_scope);
    return answer.getProgress().getCurrentTransitionId();
}

}  // namespace search_in_memory

template class ServiceHandle<ServiceHandleImpl<gen::search_in_memory::SearchView>>;
template class ServiceHandle<search_in_memory::QueryImpl>;

}  // namespace kavel::network
