// The base of every served object: each call is recorded and may be replaced by the behaviour
// that the test set for its method (control.hpp), before the object's own method runs.
//
// Its release (by the client, or with its connection) is counted too (Control::releases).
//
// To serve an interface, derive from Served<Interface> and override the methods that the
// synthetic trace answers; methods left alone fail as Cap'n Proto's "Method not implemented.".
// Reach the server's setup (options(), the synthetic trace) and the call log through
// connection().
#pragma once

#include <capnp/any.h>
#include <capnp/capability.h>
#include <capnp/schema.h>
#include <kj/async-io.h>
#include <kj/function.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testserver/control.hpp"
#include "testserver/options.hpp"

namespace kavel::testserver {

class ServerState;

// What the served objects of one connection share: the server's setup, its control, the state
// shared with the other connections, and the means to shut the connection down. Lives as long
// as the last object that refers to it.
class ConnectionContext {
public:
    ConnectionContext(const Options& options, Control& control, std::uint64_t number,
                      kj::AsyncIoStream& stream, std::weak_ptr<ServerState> state);

    const Options& options;
    Control& control;
    const std::uint64_t number;  // 1 for the first connection the server accepted
    // Memory written through this connection's contexts; its replay reads see it.
    MemoryWrites memory_writes;

    // Shuts the socket down in both directions: the peer sees the connection end at once.
    // Does nothing once the connection is gone.
    void close();
    // Called when the connection's stream is about to be destroyed; drops what
    // before_next_call still holds.
    void detach()
    {
        stream_ = nullptr;
        next_call_actions_.clear();
    }

    // Runs `action` once, when the next call of the connection arrives, before that call is
    // recorded and served. For what a served object sends after its answer has left: it then
    // reaches the client during a wait that the client's next request fixes.
    void before_next_call(kj::Function<void()> action) { next_call_actions_.push_back(kj::mv(action)); }
    // Runs the actions of before_next_call in the order given, and forgets them.
    void run_before_next_call();

    // The bookmarks, memory watchers and sessions of the server (shared_state.hpp). Throws
    // std::runtime_error once the server has stopped (an object released after it).
    ServerState& state() const;
    // Null once the server has stopped: for objects that give something back as they go.
    std::shared_ptr<ServerState> state_if_running() const { return state_.lock(); }

private:
    kj::AsyncIoStream* stream_;
    // Owned by the server; the served objects may outlive it while their connection goes.
    std::weak_ptr<ServerState> state_;
    std::vector<kj::Function<void()>> next_call_actions_;
};

using ContextPtr = std::shared_ptr<ConnectionContext>;

using DispatchCallResult = capnp::Capability::Server::DispatchCallResult;
using AnyCallContext = capnp::CallContext<capnp::AnyPointer, capnp::AnyPointer>;
using CallDescriber = std::function<void(RecordedCall&, capnp::AnyPointer::Reader params)>;

// Records a call to an object serving `served` and applies the behaviour set for it. Returns
// the result that replaces the normal answer, or nothing when the object should answer.
// Calls that the interface cannot dispatch (unknown interface id or ordinal) are left to the
// generated dispatch and not recorded.
kj::Maybe<DispatchCallResult> intercept(ConnectionContext& connection,
                                        capnp::InterfaceSchema served,
                                        std::uint64_t interface_id, std::uint16_t method_id,
                                        AnyCallContext& context, const CallDescriber& describe);

// "Bookmarks.Edit" for the interface whose display name is "bookmark.capnp:Bookmarks.Edit".
std::string interface_name(capnp::Schema schema);

template <typename Interface>
class Served : public Interface::Server {
public:
    explicit Served(ContextPtr connection) : connection_(std::move(connection)) {}
    ~Served()
    {
        connection_->control.record_release(interface_name(capnp::Schema::from<Interface>()));
    }

    DispatchCallResult dispatchCall(std::uint64_t interface_id, std::uint16_t method_id,
                                    AnyCallContext context) override
    {
        KJ_IF_MAYBE (replaced,
                     intercept(*connection_, capnp::Schema::from<Interface>(), interface_id,
                               method_id, context,
                               [this](RecordedCall& call, capnp::AnyPointer::Reader params) {
                                   describe(call, params);
                               })) {
            return kj::mv(*replaced);
        }
        return Interface::Server::dispatchCall(interface_id, method_id, context);
    }

protected:
    // Adds the details of a call to its record; the classic channel adds its service id and
    // payload. Runs before any behaviour applies.
    virtual void describe(RecordedCall& call, capnp::AnyPointer::Reader params) {}

    ConnectionContext& connection() const { return *connection_; }
    const ContextPtr& connection_ptr() const { return connection_; }
    const Options& options() const { return connection_->options; }

private:
    ContextPtr connection_;
};

}  // namespace kavel::testserver
