// The connection to the analysis server.
//
// This header stays free of Cap'n Proto and KJ: the Python binding units include it, and
// Boost.Python cannot bind classes whose destructors may throw (KJ style). Everything KJ lives
// in CapnpClientImpl (client_impl.hpp), which the service handles include.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "capnp/client/src/bookmark_edit.hpp"
#include "extracted/address.hpp"

namespace kavel::network {

class CapnpClientImpl;
class ConnectionSlot;

// The first handle of each service, made by the getters below; each has its own header
// (trace.hpp, ossi.hpp, prototypes_client.hpp, stack_events.hpp and stack_events/call_tree.hpp,
// memory_history.hpp, filter.hpp, search_in_memory.hpp, trace_debugger.hpp, vmi_debugger.hpp,
// memory_watcher.hpp).
namespace trace {
class Trace;
}
namespace ossi {
class Ossi;
}
namespace prototypes {
class Prototypes;
}
namespace stack_events {
class StackEvents;
class CallTree;
}  // namespace stack_events
namespace memhist {
class MemoryHistoryView;
}
namespace filter {
class View;
}
namespace search_in_memory {
class SearchView;
}
namespace debugger {
class TraceDebugger;
class VmiDebugger;
}  // namespace debugger
namespace watcher {
class MemoryWatchers;
}

// The callbacks of push notifications (push.hpp).
struct NetworkPushCallbacks;
struct SessionCallbacks;

// One bookmark of the server's shared list: a transition of the trace marked with a text.
struct Bookmark {
    std::uint64_t id = 0;  // given by the server, unique
    std::uint64_t transition_id = 0;
    std::string description;
};

// Bookmarks are the same bookmark when their ids are, whatever the other fields hold.
inline bool operator==(const Bookmark& a, const Bookmark& b) noexcept { return a.id == b.id; }
inline bool operator!=(const Bookmark& a, const Bookmark& b) noexcept { return !(a == b); }

// A named channel on the server that followers subscribe to.
struct Session {
    std::string name;
    std::uint64_t subscriber_count = 0;
};

inline bool operator==(const Session& a, const Session& b) noexcept
{
    return a.name == b.name && a.subscriber_count == b.subscriber_count;
}
inline bool operator!=(const Session& a, const Session& b) noexcept { return !(a == b); }

// The server connection was lost while waiting for an answer. what() is the description of the
// Cap'n Proto failure, unchanged. Thrown only by rethrow_kj_exception (wait.hpp).
class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Names the calling thread for the ownership checks. A std::thread::id does not do: a new thread
// may be given the id of one that has ended, and would then pass for the owner of a connection
// whose event loop it cannot run. No two threads of the process get the same serial.
//
// In a child process made by fork(), the forking thread (the child's only thread at first) gets a
// new serial: nothing made in the parent belongs to any thread of the child. The connections the
// child inherits share their sockets and event loops with the parent, which goes on using them;
// the child may only let go of them (see CapnpClient).
using ThreadSerial = std::uint64_t;
ThreadSerial this_thread_serial() noexcept;

// True when `owner` is a thread of a parent process: what it owns was made before the fork() that
// made this process (or one of its ancestors).
bool made_before_fork(ThreadSerial owner) noexcept;

// The text of the std::runtime_error thrown for a use of a connection off its thread.
extern const char* const wrong_thread_message;
// The text of the std::runtime_error thrown for a use of a connection inherited from the parent
// process, in a child made by fork().
extern const char* const forked_child_message;
// The text for a use off `owner`'s thread: forked_child_message for a thread of a parent process,
// else wrong_thread_message.
const char* off_owner_thread_message(ThreadSerial owner) noexcept;

// Run on the waiting thread while a call of the connection waits, every
// interrupt_check_interval (wait.hpp). Returning lets the call wait on; throwing cancels it
// (Cap'n Proto drops the call) and the exception leaves the call unchanged. It may use the
// connection (a nested call waits like any other) but not close it.
using InterruptCheck = std::function<void()>;

// Asks the wait in progress on the calling thread to run its interrupt check right after the
// current turn of the event loop, rather than at its next interval, and also when its answer came
// in that turn: for code run inside the wait (a server's callback) that has an interruption to
// hand to the waiting call but cannot throw through the event loop. Asked outside any wait (a
// callback run by poll()), the next wait of the thread runs its check first.
void request_interrupt_check() noexcept;

// One Cap'n Proto two-party connection to an analysis server, or none (disconnected).
//
// The connection, its event loop and every capability obtained from it belong to the thread
// that called connect(): the event loop only turns inside a wait on that thread. The event loop is
// the thread's one, which the program's own Cap'n Proto clients of the thread (capnp::EzRpcClient)
// share, whichever came first. Any operation
// that would send or wait from another thread throws std::runtime_error instead. A client
// destroyed on another thread still closes its connection at once (see the destructor).
//
// So do the handles, answers and requests it hands out (see the service getters): they may be
// destroyed on any thread. Destroyed on another thread, each is handed to the connection's
// thread, which destroys it after its next wait (a call of any of its connections, however it
// ends) or when it ends; if that thread has ended already, it is kept as it is, for good.
//
// A connection still open when its thread ends is closed there as it ends, as disconnect() closes
// it, wherever the client is by then: the client stays behind disconnected (is_connected() is
// false), and uses from other threads still get the wrong-thread error. Only an answer or unsent
// request kept past the thread's end keeps the thread's event loop then, for good.
//
// A child process made by fork() inherits the connections open at the fork, which share their
// sockets and event loops with the parent. In the child, every operation that would send or wait
// on one throws std::runtime_error forked_child_message before touching anything; disconnect(),
// the destruction and the end of the child close the child's copy of its socket and push pipe
// alone, never shutting either down, and keep the rest, untouched, for good: the parent's
// connection goes on as before. The event loop of the thread that forked is made the child's own
// in the fork handler (the child's copies of the sockets become dead ends; the loop's epoll
// instance and eventfd are replaced by the child's own), so that the child opens connections of
// its own as any process does; a wait that goes on in the child (a fork() from one of its
// callbacks) fails there with forked_child_message. When no descriptor is left for it at the
// fork, the loop is cut instead: that wait fails all the same, and connect() on that thread throws
// inherited_loop_message (other threads of the child open connections as usual).
class CapnpClient {
public:
    CapnpClient() noexcept;
    CapnpClient(CapnpClient&& other) noexcept;
    // Takes other's connection; the connection held before is closed afterwards.
    CapnpClient& operator=(CapnpClient&& other) noexcept;
    CapnpClient(const CapnpClient&) = delete;
    CapnpClient& operator=(const CapnpClient&) = delete;
    // Closes the connection. On another thread than the owner, the socket is shut down at once
    // (the server sees the close) and the KJ objects, which may only be destroyed on their own
    // thread, are handed to it: it destroys them after its next wait, or when it ends. If the
    // owner thread has ended already, its end closed the connection; only one that it left open
    // (see set_closed_at_thread_end) is left as it is, its socket and push thread's pipe closed
    // and its push thread stopped.
    // From inside one of the connection's own waits or callbacks (its interrupt check, a
    // listener of one of its searches), or inside an event callback of its thread (a listener of
    // another connection's search), the same on its own thread: the objects are destroyed after
    // a later wait, once that one is over, or when the thread ends. In a forked child, a
    // connection of the parent is closed for the child alone (see the class comment).
    ~CapnpClient();

    // Opens a new connection to host:port, bootstraps the server, and waits for its debugger
    // and bookmarks answers. The previous connection is replaced only once the new one is open;
    // if opening fails, the Cap'n Proto exception propagates unchanged and the client keeps the
    // connection it had (or stays disconnected). A port outside 0..65535 is refused with
    // std::invalid_argument before anything is opened, and a call on a push thread (from a push
    // callback) with std::runtime_error connect_from_push_callback_message, and one at the end
    // of the thread, once the thread's connections were closed, with
    // connect_at_thread_end_message. The waits of the opening run the interrupt check too.
    void connect(const char* host, std::int32_t port);

    // Closes the connection; does nothing when disconnected, or closed by the end of its thread.
    // Refused (see require_closable) off the connection's thread and while one of its calls waits.
    // In a forked child, a connection of the parent is closed for the child alone.
    void disconnect();

    // Throws the wrong-thread error off the connection's thread, and std::runtime_error
    // closing_while_waiting_message while a call of the connection waits (a nested call from
    // its interrupt check or a server callback). Does nothing when disconnected. In a forked
    // child, a connection of the parent is closable (for the child), but while a wait of it goes
    // on there (a fork() from one of its callbacks).
    void require_closable() const;

    // The check that the waits of this client's connections run from now on, this one's and
    // those connect() opens later; an empty function removes it. One function object serves
    // them all, so what it keeps carries over from one run to the next.
    void set_interrupt_check(InterruptCheck check);

    // Whether the connections this client opens from now on are closed by the end of their
    // thread (the default). Turned off by an owner that closes them itself as the thread ends: a
    // connection it leaves open then stays, with the thread's event loop, for good.
    void set_closed_at_thread_end(bool closed) noexcept { closed_at_thread_end_ = closed; }

    // True from connect() until disconnect(), the destruction, or the end of the connection's
    // thread.
    bool is_connected() const noexcept;

    // Turns the event loop without blocking until no work is left, so that releases of
    // capabilities leave at once. Does nothing when disconnected.
    void poll();

    // True when the server answers KavelServer.ping; false when that request fails for any
    // reason, including a lost connection.
    bool ping() const;

    // Server kind from a fresh KavelServer.serverInfo request; an answer without a record
    // counts as a trace server. Failures pass unchanged as Cap'n Proto exceptions.
    bool is_trace_server() const;
    bool is_vmi_server() const;

    // Sends one classic request (service id and payload in the classic byte format) and
    // returns the bytes of the answer, empty when the answer holds none. Waits through the
    // wait helper: a lost connection throws ConnectionError, a failure reported by the server
    // std::runtime_error with its description. When disconnected, throws std::runtime_error
    // "Attempt to call service on disconnected client" before anything is sent.
    std::string call_service(std::uint16_t service_id, std::string payload) const;

    // call_service, but the answer's bytes are handed to `read` in place, while the answer is
    // still held, instead of copied out; what `read` throws passes unchanged. The typed call
    // reads its replies this way.
    using AnswerReader = void (*)(const char* data, std::size_t size, void* context);
    void call_service(std::uint16_t service_id, std::string payload, AnswerReader read,
                      void* context) const;

    // The typed classic operation Id: writes the arguments (given in payload order), calls
    // call_service and reads the reply, which it returns (nothing for the three operations
    // whose reply is not read). Defined in capnp/client/src/classic.hpp, which callers include.
    template <std::uint16_t Id, class... Args>
    auto call(const Args&... args) const;

    // Service getters. Each sends its own request(s) on the bootstrap capability and wraps the
    // capability answered in a new handle; nothing is cached. On a disconnected client each
    // throws std::runtime_error with its own text before anything is sent, and off the
    // connection's thread the wrong-thread error. An optional result is empty when the server
    // lacks the service (a null capability, which is never wrapped).
    //
    // Handles hold a capability of this connection. Destroy them before disconnecting: a
    // handle that outlives its connection is safe to destroy, but its operations then throw
    // "Attempt to call service on disconnected client". The whole answers (capnp::Response)
    // and unsent requests (capnp::Request) that handles hand out may outlive the connection
    // too, in any order: an answer stays readable, and a request given to its operation then
    // throws as above. Like the connection, they belong to its thread: fill a request and take
    // capabilities out of an answer there. They may be destroyed on any thread (see the class
    // comment).

    // KavelServer.trace, through the wait helper (failures translated). A null answer throws
    // "Could not get trace object. Is the server recent enough?".
    trace::Trace trace() const;
    // KavelServer.ossi; failures pass unchanged.
    std::optional<ossi::Ossi> ossi() const;
    // KavelServer.prototypes; failures pass unchanged.
    std::optional<prototypes::Prototypes> prototypes() const;
    // KavelServer.stackEvents, through the wait helper (failures translated).
    std::optional<stack_events::StackEvents> stack_events() const;
    // KavelServer.stackEvents, then StackEvents.calltree; failures pass unchanged.
    std::optional<stack_events::CallTree> call_tree() const;
    // KavelServer.memoryHistory, the unfiltered view; failures pass unchanged.
    std::optional<memhist::MemoryHistoryView> memory_history_view() const;
    // KavelServer.filters, then Filters.all, the unfiltered view; failures pass unchanged.
    std::optional<filter::View> default_filter_view() const;
    // KavelServer.searchInMemory, pipelined: never waits and never empty; a failure of the
    // request shows at the first wait of the search.
    search_in_memory::SearchView search_view() const;
    // From the debugger answer kept at connect (no request): the debugger of the kind the
    // server offers; empty for the other kind.
    std::optional<debugger::TraceDebugger> trace_debugger() const;
    std::optional<debugger::VmiDebugger> vmi_debugger() const;
    // KavelServer.memoryWatchers; failures pass unchanged.
    std::optional<watcher::MemoryWatchers> memory_watcher() const;

    // --- bookmarks: the server's shared list (bookmarks.cpp) ---------------------------------
    // Each sends one request and waits through the wait helper (failures translated). On a
    // disconnected client each throws std::runtime_error with its own text ("Attempt to add
    // bookmark on disconnected client", "Attempt to get a bookmark ...", "Attempt to get
    // bookmarks ...", "Attempt to edit bookmark ..."), and then, on a server that offered no
    // bookmark service at connect, "Bookmark feature disabled"; nothing is sent then.

    // Bookmarks.add; the new bookmark with the id the server gave it. A description that is not
    // UTF-8 is refused then (require_valid_description, bookmark_edit.hpp).
    Bookmark add_bookmark(std::uint64_t transition_id, std::string_view description);
    // Bookmarks.bookmark; empty when the server has no bookmark with that id.
    std::optional<Bookmark> bookmark(std::uint64_t id);
    // Bookmarks.bookmarks, in the server's order.
    std::vector<Bookmark> bookmarks();
    // Bookmarks.edit: takes the edit lock of a bookmark (bookmark_edit.hpp), which the result
    // holds until it is destroyed.
    BookmarkEditResult edit_bookmark(std::uint64_t id);

    // --- sessions of the graphical client (sessions.cpp) -------------------------------------
    // Each sends one request and waits through the wait helper (failures translated). On a
    // disconnected client each throws std::runtime_error "Attempt to call service on
    // disconnected client"; a session or address name holding a NUL character (the server
    // reads names up to their first NUL) or that is not UTF-8 is refused with
    // std::invalid_argument; nothing is sent then.

    // Sessions.publishTransition; whether a follower of the session was notified.
    bool publish_transition(std::string_view session_name, std::uint64_t transition);
    // Sessions.publishAddress, the address always sent as a virtual one; whether a follower was
    // notified. An address the conversion refuses throws "Unexpected segment register".
    bool publish_address(std::string_view session_name, const extracted::VirtualAddress& address,
                         std::uint64_t size, std::string_view address_name);
    // Sessions.pingSession: reminds the server of the session; its number of subscribers.
    std::uint64_t ping_session(std::string_view session_name) const;
    // Sessions.listSessions, in the server's order.
    std::vector<Session> list_sessions() const;

    // --- push notifications (push.cpp, callbacks in push.hpp) --------------------------------
    // A second connection to the same server, on a thread of its own (the push thread), that
    // subscribes to the bookmark and memory-watcher changes and to one session, and runs the
    // callbacks there, on the push thread. The caller's thread controls it through a pipe and
    // never waits on the server for it. The push thread reports its own failures (a server it
    // cannot reach, a refused subscription) on the standard error stream and ends. It has an
    // event loop of its own, but no connection can be opened there: connect() refuses.

    // Starts the push thread, stopping the one running first; it holds no session subscription
    // until the next subscribe. "Attempt to enable push on disconnected client" when
    // disconnected.
    void enable_push(NetworkPushCallbacks callbacks);
    // Stops and joins the push thread; does nothing without one. It always ends, also while the
    // push thread still waits on a server that does not answer. "Attempt to disable push on
    // disconnected client" when disconnected. Destroying the connection does the same first.
    void disable_push();
    // Subscribes the push thread to `session_name` with these callbacks (copied), replacing its
    // previous session subscription once the new one is held. Returns at once: the push thread
    // subscribes on its own, making every change handed over in the order given, also those
    // handed over while a callback holds it. Does nothing without a push thread. A name holding
    // a NUL character or that is not UTF-8 is refused with std::invalid_argument. A change that
    // cannot be handed over is refused with std::runtime_error "Could not hand the command to
    // the push thread: " and the reason ("the push thread has ended" once it failed, see above).
    void subscribe(std::string_view session_name, const SessionCallbacks& callbacks);
    // Ends the push thread's session subscription; otherwise as subscribe.
    void unsubscribe();

    // The implementation for service getters and handles, after the checks every remote
    // operation makes: throws std::runtime_error(disconnected_text) when disconnected, and the
    // wrong-thread error when called off the connection's thread.
    CapnpClientImpl& checked_impl(const char* disconnected_text) const;

private:
    // Closes a connection, or hands it to its owner thread when the caller is another, or runs
    // inside an event callback or one of the connection's own waits.
    static void dispose(std::shared_ptr<ConnectionSlot> slot) noexcept;

    // Null when disconnected.
    std::shared_ptr<ConnectionSlot> slot_;
    // Shared with the connections it opens; null for none.
    std::shared_ptr<InterruptCheck> interrupt_check_;
    bool closed_at_thread_end_ = true;
};

// The check of the text arguments that the server keeps or matches (client.cpp; the callers of
// classic requests that carry such text check it too). Throws std::invalid_argument "<what> must
// be valid UTF-8" for text that is not: the server would hand it on as text that no client can
// decode (Python decodes strictly). Called before the request is built, so that nothing is sent.
void require_valid_text(std::string_view text, const char* what);
// As require_valid_text, and first "<what> must not contain a NUL character" for a name that
// the server, reading it up to its first NUL, would take for another.
void require_valid_name(std::string_view name, const char* what);

// The text of the error of closing a connection while one of its calls waits.
extern const char* const closing_while_waiting_message;

// The text of the error of connect() called on a push thread (from a push notification callback).
extern const char* const connect_from_push_callback_message;

// The text of the error of connect() in a child process made by fork(), on the thread that forked,
// while that thread's event loop is the parent's: the library's own, which the child could not make
// its own at the fork (no descriptor was left), or one of the program's own Cap'n Proto clients
// (capnp::EzRpcClient) that the thread had at the fork.
extern const char* const inherited_loop_message;

// The text of the error of connect() called on a thread whose end has closed its connections
// already: from the destructor of a thread-local object destroyed after the library's own
// (thread-local objects go in the reverse order of their construction).
extern const char* const connect_at_thread_end_message;

// The text of the std::runtime_error of a service used on a closed connection.
inline constexpr const char* disconnected_client_message = "Attempt to call service on disconnected client";

}  // namespace kavel::network
