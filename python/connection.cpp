#include "python/connection.hpp"

#include <atomic>
#include <stdexcept>
#include <utility>

namespace kavel::python {

namespace {

std::atomic<void (*)()> interrupt_check{nullptr};

// Service handles are move-only; every feature client is reached through this check. `Optional`
// is a member optional, const or not. The thread comes first: another thread, or a forked child,
// is refused alike whatever the server offers.
template <class Optional>
auto& require(const KavelConnection& connection, Optional& member, const char* missing_text)
{
    connection.require_owner_thread_while_open();
    if (!member) {
        throw std::runtime_error(missing_text);
    }
    return *member;
}

}  // namespace

KavelConnection::KavelConnection() : KavelConnection("localhost", 13370) {}

KavelConnection::KavelConnection(const std::string& host, std::uint16_t port)
{
    // The client takes the host as a C string: a NUL inside would silently name another host.
    if (host.find('\0') != std::string::npos) {
        throw std::invalid_argument("Host must not contain a NUL character");
    }
    if (void (*check)() = interrupt_check.load(std::memory_order_acquire)) {
        client_.set_interrupt_check(check);
    }
    client_.connect(host.c_str(), port);
    if (!client_.ping()) {
        throw std::runtime_error("Could not establish the connection to the server");
    }
    memory_history_view_ = client_.memory_history_view();
    if (client_.is_trace_server()) {
        trace_debugger_ = client_.trace_debugger();
    } else if (client_.is_vmi_server()) {
        vmi_debugger_ = client_.vmi_debugger();
    }
    trace_ = client_.trace();
    prototypes_ = client_.prototypes();
    ossi_ = client_.ossi();
    stack_events_ = client_.stack_events();
}

KavelConnection::~KavelConnection()
{
    try {
        disconnect();
    } catch (...) {
        // Off the connection's thread nothing was released: the members' own destructors then
        // hand the handles and the client's KJ objects over to that thread.
    }
}

void KavelConnection::set_interrupt_check(void (*check)()) { interrupt_check.store(check, std::memory_order_release); }

void KavelConnection::disconnect()
{
    // Refuses before anything is released: the handles and the client would otherwise be half
    // torn down.
    client_.require_closable();
    closed_ = true;
    closing_ = true;
    // Everything is closed before anything is released, since releasing a search drops its
    // callables, whose finalisers may run any Python code: no table takes a new entry, and the
    // client, whose registry releases the capabilities of every handle (feature clients and
    // entries) before the network connection closes, leaves every handle and itself refusing
    // round trips.
    search_requests_.refuse_new(network::disconnected_client_message);
    memory_history_queries_.refuse_new(network::disconnected_client_message);
    filter_queries_.refuse_new(network::disconnected_client_message);
    stack_events_iterators_.refuse_new(network::disconnected_client_message);
    try {
        client_.disconnect();
    } catch (...) {
        // A failure while closing leaves the client disconnected all the same; closing
        // reports nothing.
    }
    search_requests_.clear();
    memory_history_view_.reset();
    trace_debugger_.reset();
    vmi_debugger_.reset();
    trace_.reset();
    prototypes_.reset();
    ossi_.reset();
    stack_events_.reset();
    memory_history_queries_.clear();
    filter_queries_.clear();
    stack_events_iterators_.clear();
    closing_ = false;
}

network::memhist::MemoryHistoryView& KavelConnection::memory_history_view()
{
    return require(*this, memory_history_view_, missing_feature::memory_history);
}

void KavelConnection::require_owner_thread() const
{
    if (network::this_thread_serial() != owner_) {
        throw std::runtime_error(network::off_owner_thread_message(owner_));
    }
}

void KavelConnection::require_owner_thread_while_open() const
{
    if (!closed_) {
        require_owner_thread();
    }
}

void KavelConnection::reset_memory_history_view()
{
    if (closed_) {
        throw std::runtime_error(network::disconnected_client_message);
    }
    memory_history_view_ = client_.memory_history_view();
    require(*this, memory_history_view_, missing_feature::memory_history);
}

const network::debugger::TraceDebugger& KavelConnection::trace_debugger() const
{
    return require(*this, trace_debugger_, missing_feature::trace_debugger);
}

const network::debugger::VmiDebugger& KavelConnection::vmi_debugger() const
{
    return require(*this, vmi_debugger_, missing_feature::vmi_debugger);
}

const network::prototypes::Prototypes& KavelConnection::prototypes() const
{
    return require(*this, prototypes_, missing_feature::prototypes);
}

const network::ossi::Ossi& KavelConnection::ossi() const { return require(*this, ossi_, missing_feature::ossi); }

const network::stack_events::StackEvents& KavelConnection::stack_events() const
{
    return require(*this, stack_events_, missing_feature::stack_events);
}

const network::trace::Trace& KavelConnection::trace() const { return trace_.value(); }

network::filter::View KavelConnection::ossi_range_view() const
{
    std::optional<network::filter::View> view = client_.default_filter_view();
    return std::move(require(*this, view, missing_feature::ossi_range));
}

}  // namespace kavel::python
