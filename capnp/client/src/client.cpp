#include "capnp/client/src/client.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "capnp/client/src/client_impl.hpp"
#include "capnp/client/src/filter.hpp"
#include "capnp/client/src/memory_history.hpp"
#include "capnp/client/src/memory_watcher_impl.hpp"
#include "capnp/client/src/ossi.hpp"
#include "capnp/client/src/prototypes_client.hpp"
#include "capnp/client/src/search_in_memory.hpp"
#include "capnp/client/src/stack_events.hpp"
#include "capnp/client/src/trace.hpp"
#include "capnp/client/src/trace_debugger.hpp"
#include "capnp/client/src/vmi_debugger.hpp"

namespace kavel::network {

namespace {

// Implementations given up by a thread that did not own them. They stay reachable from here,
// never destroyed: their KJ objects may only be destroyed on their own thread, and that thread
// may be gone.
void park(CapnpClientImpl* impl)
{
    static std::mutex mutex;
    static auto* parked = new std::vector<CapnpClientImpl*>();
    const std::lock_guard<std::mutex> lock(mutex);
    parked->push_back(impl);
}

}  // namespace

// The opening sequence. networkService and sessions travel pipelined ahead of debugger and
// bookmarks; their pending answers are dropped at once and the pipelined capabilities stay
// usable. The connection itself is made during the first wait, so an unresolvable host, a
// refused connection and a failure of `debugger` all surface there, unchanged.
CapnpClientImpl::CapnpClientImpl(const char* host_text, std::int32_t port_number)
    : host(host_text),
      port(port_number),
      rpc_client(host, static_cast<unsigned>(port), reader_options()),
      scope_mark(rpc_client.getWaitScope()),
      server(rpc_client.getMain<gen::KavelServer>()),
      network_service(server.networkServiceRequest().send().getResult()),
      sessions(server.sessionsRequest().send().getResult()),
      bookmarks(nullptr),
      debugger_answer(wait_direct(server.debuggerRequest().send(), rpc_client.getWaitScope()))
{
    auto answer = wait_direct(server.bookmarksRequest().send(), wait_scope());
    if (answer.hasResult()) {
        bookmarks = answer.getResult();
    }
}

CapnpClientImpl::~CapnpClientImpl()
{
    handles->close();
}

CapnpClient::CapnpClient() noexcept = default;

CapnpClient::CapnpClient(CapnpClient&& other) noexcept = default;

CapnpClient& CapnpClient::operator=(CapnpClient&& other) noexcept
{
    if (this != &other) {
        std::unique_ptr<CapnpClientImpl> previous = std::move(impl_);
        impl_ = std::move(other.impl_);
        dispose(std::move(previous));
    }
    return *this;
}

CapnpClient::~CapnpClient()
{
    dispose(std::move(impl_));
}

void CapnpClient::dispose(std::unique_ptr<CapnpClientImpl> impl) noexcept
{
    if (!impl) {
        return;
    }
    if (!impl->on_owner_thread()) {
        park(impl.release());
        return;
    }
    try {
        // Deleted directly: unique_ptr::reset is noexcept and would terminate on a throwing
        // KJ destructor.
        delete impl.release();
    } catch (...) {
        // The connection is gone either way; a failure to close it cleanly is not the
        // caller's concern here.
    }
}

CapnpClientImpl& CapnpClient::checked_impl(const char* disconnected_text) const
{
    if (!impl_) {
        throw std::runtime_error(disconnected_text);
    }
    if (!impl_->on_owner_thread()) {
        throw std::runtime_error(wrong_thread_message);
    }
    return *impl_;
}

void CapnpClient::connect(const char* host, std::int32_t port)
{
    if (host == nullptr) {
        throw std::invalid_argument("Host must not be null");
    }
    // Cap'n Proto keeps 16 bits of the port without a word; refuse rather than connect to
    // another port.
    if (port < 0 || port > 65535) {
        throw std::invalid_argument("Port out of range: " + std::to_string(port));
    }
    if (impl_ && !impl_->on_owner_thread()) {
        throw std::runtime_error(wrong_thread_message);
    }
    auto fresh = std::make_unique<CapnpClientImpl>(host, port);
    std::swap(impl_, fresh);
    dispose(std::move(fresh));
}

void CapnpClient::disconnect()
{
    if (!impl_) {
        return;
    }
    if (!impl_->on_owner_thread()) {
        throw std::runtime_error(wrong_thread_message);
    }
    CapnpClientImpl* previous = impl_.release();
    delete previous;
}

void CapnpClient::poll()
{
    if (!impl_) {
        return;
    }
    checked_impl("").wait_scope().poll();
}

bool CapnpClient::ping() const
{
    CapnpClientImpl& impl = checked_impl("Attempt to ping on already disconnected client");
    auto answered = impl.server.pingRequest().send().then(
        [](capnp::Response<gen::KavelServer::PingResults>&&) { return true; },
        [](kj::Exception&&) { return false; });
    return wait_direct(std::move(answered), impl.wait_scope());
}

namespace {

gen::KavelServer::ServerInfo::Which server_kind(CapnpClientImpl& impl)
{
    auto answer = wait_direct(impl.server.serverInfoRequest().send(), impl.wait_scope());
    // A missing record reads as the default, whose tag 0 is a trace server.
    return answer.getResult().which();
}

}  // namespace

bool CapnpClient::is_trace_server() const
{
    CapnpClientImpl& impl = checked_impl("Attempt to get server info on disconnected client");
    return server_kind(impl) == gen::KavelServer::ServerInfo::TRACE;
}

bool CapnpClient::is_vmi_server() const
{
    CapnpClientImpl& impl = checked_impl("Attempt to get server info on disconnected client");
    return server_kind(impl) == gen::KavelServer::ServerInfo::VMI;
}

// --- service getters ---------------------------------------------------------------------

namespace {

// The text of the getters that have none of their own: that of the classic channel.
const char* const call_service_text = "Attempt to call service on disconnected client";

}  // namespace

trace::Trace CapnpClient::trace() const
{
    CapnpClientImpl& impl = checked_impl("Attempt to get trace service on disconnected client");
    auto answer = wait(impl.server.traceRequest().send(), impl.wait_scope());
    if (!answer.hasResult()) {
        throw std::runtime_error("Could not get trace object. Is the server recent enough?");
    }
    return make_handle<trace::Trace>(answer.getResult(), impl.handle_origin());
}

std::optional<ossi::Ossi> CapnpClient::ossi() const
{
    CapnpClientImpl& impl = checked_impl("Attempt to get ossi service on disconnected client");
    auto answer = wait_direct(impl.server.ossiRequest().send(), impl.wait_scope());
    if (!answer.hasResult()) {
        return std::nullopt;
    }
    return make_handle<ossi::Ossi>(answer.getResult(), impl.handle_origin());
}

std::optional<prototypes::Prototypes> CapnpClient::prototypes() const
{
    CapnpClientImpl& impl =
        checked_impl("Attempt to get prototypes service on disconnected client");
    auto answer = wait_direct(impl.server.prototypesRequest().send(), impl.wait_scope());
    if (!answer.hasResult()) {
        return std::nullopt;
    }
    return make_handle<prototypes::Prototypes>(answer.getResult(), impl.handle_origin());
}

std::optional<stack_events::StackEvents> CapnpClient::stack_events() const
{
    CapnpClientImpl& impl =
        checked_impl("Attempt to get stack_events service on disconnected client");
    auto answer = wait(impl.server.stackEventsRequest().send(), impl.wait_scope());
    if (!answer.hasResult()) {
        return std::nullopt;
    }
    return make_handle<stack_events::StackEvents>(answer.getResult(), impl.handle_origin());
}

std::optional<stack_events::CallTree> CapnpClient::call_tree() const
{
    CapnpClientImpl& impl = checked_impl(call_service_text);
    auto events = wait_direct(impl.server.stackEventsRequest().send(), impl.wait_scope());
    if (!events.hasResult()) {
        return std::nullopt;
    }
    auto tree = wait_direct(events.getResult().calltreeRequest().send(), impl.wait_scope());
    if (!tree.hasCalltree()) {
        return std::nullopt;
    }
    return make_handle<stack_events::CallTree>(tree.getCalltree(), impl.handle_origin());
}

std::optional<memhist::MemoryHistoryView> CapnpClient::memory_history_view() const
{
    CapnpClientImpl& impl = checked_impl(call_service_text);
    auto answer = wait_direct(impl.server.memoryHistoryRequest().send(), impl.wait_scope());
    if (!answer.hasResult()) {
        return std::nullopt;
    }
    return make_handle<memhist::MemoryHistoryView>(answer.getResult(), impl.handle_origin());
}

std::optional<filter::View> CapnpClient::default_filter_view() const
{
    CapnpClientImpl& impl = checked_impl(call_service_text);
    auto filters = wait_direct(impl.server.filtersRequest().send(), impl.wait_scope());
    if (!filters.hasResult()) {
        return std::nullopt;
    }
    auto all = wait_direct(filters.getResult().allRequest().send(), impl.wait_scope());
    if (!all.hasView()) {
        return std::nullopt;
    }
    return make_handle<filter::View>(all.getView(), impl.handle_origin());
}

search_in_memory::SearchView CapnpClient::search_view() const
{
    CapnpClientImpl& impl = checked_impl(call_service_text);
    auto promised = impl.server.searchInMemoryRequest().send().getResult();
    return make_handle<search_in_memory::SearchView>(kj::mv(promised), impl.handle_origin());
}

std::optional<debugger::TraceDebugger> CapnpClient::trace_debugger() const
{
    CapnpClientImpl& impl =
        checked_impl("Attempt to get debugger service on disconnected client");
    if (!impl.debugger_answer.hasResult()) {
        return std::nullopt;
    }
    const auto answer = impl.debugger_answer.getResult();
    if (answer.which() != gen::Debugger::TRACE || !answer.hasTrace()) {
        return std::nullopt;
    }
    return make_handle<debugger::TraceDebugger>(answer.getTrace(), impl.handle_origin());
}

std::optional<debugger::VmiDebugger> CapnpClient::vmi_debugger() const
{
    CapnpClientImpl& impl =
        checked_impl("Attempt to get debugger service on disconnected client");
    if (!impl.debugger_answer.hasResult()) {
        return std::nullopt;
    }
    const auto answer = impl.debugger_answer.getResult();
    if (answer.which() != gen::Debugger::VMI || !answer.hasVmi()) {
        return std::nullopt;
    }
    return make_handle<debugger::VmiDebugger>(answer.getVmi(), impl.handle_origin());
}

std::optional<watcher::MemoryWatchers> CapnpClient::memory_watcher() const
{
    CapnpClientImpl& impl = checked_impl(call_service_text);
    auto answer = wait_direct(impl.server.memoryWatchersRequest().send(), impl.wait_scope());
    if (!answer.hasResult()) {
        return std::nullopt;
    }
    // The getter is const, but the handle's edit locks later poll this connection.
    auto* owner = const_cast<CapnpClient*>(this);
    return watcher::MemoryWatchers(std::make_unique<watcher::MemoryWatchersImpl>(
        owner, answer.getResult(), impl.handle_origin()));
}

}  // namespace kavel::network
