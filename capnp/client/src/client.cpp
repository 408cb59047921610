#include "capnp/client/src/client.hpp"

#include <capnp/ez-rpc.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capnp/client/src/client_impl.hpp"
#include "capnp/client/src/filter.hpp"
#include "capnp/client/src/loop_descriptors.hpp"
#include "capnp/client/src/memory_history.hpp"
#include "capnp/client/src/memory_watcher_impl.hpp"
#include "capnp/client/src/ossi.hpp"
#include "capnp/client/src/prototypes_client.hpp"
#include "capnp/client/src/search_in_memory.hpp"
#include "capnp/client/src/stack_events.hpp"
#include "capnp/client/src/stack_events/call_tree.hpp"
#include "capnp/client/src/trace.hpp"
#include "capnp/client/src/trace_debugger.hpp"
#include "capnp/client/src/vmi_debugger.hpp"

namespace kavel::network {

// --- objects handed back to their thread ----------------------------------------------------

bool DroppedObjects::hand_over(DroppedObject* object) noexcept
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) {
        return false;
    }
    hand_over_locked(object);
    return true;
}

void DroppedObjects::hand_over_locked(DroppedObject* object) noexcept
{
    object->next_dropped_ = first_;
    first_ = object;
    pending_.store(true, std::memory_order_release);
}

void DroppedObjects::release() noexcept
{
    if (!pending_.load(std::memory_order_acquire)) {
        return;
    }
    DroppedObject* object = take(false);
    while (object != nullptr) {
        DroppedObject* next = std::exchange(object->next_dropped_, nullptr);
        if (object->in_use()) {
            hand_over(object);
        } else {
            object->destroy();
        }
        object = next;
    }
}

void DroppedObjects::opened(const std::shared_ptr<ConnectionSlot>& slot)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    open_.emplace(slot.get(), slot);
}

void DroppedObjects::closing(const ConnectionSlot& slot) noexcept
{
    const std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(&slot);
}

bool DroppedObjects::hand_over_connection(ConnectionSlot& slot) noexcept
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || slot.ending) {
        return false;
    }
    open_.erase(&slot);
    if (CapnpClientImpl* given = slot.impl.release()) {
        given->shut_down();
        hand_over_locked(given);
    }
    return true;
}

void DroppedObjects::end_of_thread() noexcept
{
    // Closing a connection may run code (a listener's destructor, an event callback of another
    // connection) that opens or lets go of others: until none is left open, the thread still takes
    // what is handed to it.
    for (;;) {
        std::vector<std::shared_ptr<ConnectionSlot>> to_close;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& [key, slot] : open_) {
                if (slot->closed_at_thread_end && !slot->ending) {
                    slot->ending = true;
                    to_close.push_back(slot);
                }
            }
        }
        if (to_close.empty()) {
            break;
        }
        for (const std::shared_ptr<ConnectionSlot>& slot : to_close) {
            // The slot's CapnpClient may have closed it meanwhile, on this thread.
            if (std::unique_ptr<CapnpClientImpl> connection = std::move(slot->impl)) {
                closing(*slot);
                connection.release()->destroy();
            }
            slot->closed_by_thread_end.store(true, std::memory_order_release);
        }
    }
    std::unordered_map<const ConnectionSlot*, std::shared_ptr<ConnectionSlot>> left_open;
    {
        // Only those whose owner closes them itself are left: they stay as they are.
        const std::lock_guard<std::mutex> lock(mutex_);
        left_open.swap(open_);
    }
    DroppedObject* object = take(true);
    while (object != nullptr) {
        DroppedObject* next = std::exchange(object->next_dropped_, nullptr);
        object->destroy();
        object = next;
    }
}

void DroppedObjects::left_in_forked_child(std::shared_ptr<DroppedObjects> heir) noexcept
{
    heir_ = std::move(heir);
    forked_here_ = true;
}

DroppedObjects::InForkedChild DroppedObjects::in_forked_child(const std::shared_ptr<DroppedObjects>& thread) noexcept
{
    std::shared_ptr<DroppedObjects> list = thread;
    while (made_before_fork(list->owner())) {
        if (!list->heir_) {
            return {nullptr, list->forked_here_};
        }
        list = list->heir_;
    }
    return {std::move(list), true};
}

DroppedObject* DroppedObjects::take(bool ending) noexcept
{
    const std::lock_guard<std::mutex> lock(mutex_);
    ended_ = ended_ || ending;
    pending_.store(false, std::memory_order_relaxed);
    return std::exchange(first_, nullptr);
}

void keep_for_good(DroppedObject* object) noexcept
{
    // Without a lock: a forked child keeps what it inherited here, and a lock that a thread of the
    // parent held at the fork would stay taken in the child for good.
    static std::atomic<DroppedObject*> kept{nullptr};
    DroppedObject* first = kept.load(std::memory_order_relaxed);
    do {
        object->next_dropped_ = first;
    } while (!kept.compare_exchange_weak(first, object, std::memory_order_release, std::memory_order_relaxed));
}

namespace {

// Destroys `object` now on the thread of `thread`, else hands it over, else keeps it for good.
// `thread` is a copy: `object` may hold the last other reference to the list, and the owner thread
// may destroy `object` as soon as it has been handed over.
void let_go(DroppedObject* object, const std::shared_ptr<DroppedObjects> thread) noexcept
{
    if (this_thread_serial() == thread->owner()) {
        object->destroy();
    } else if (made_before_fork(thread->owner()) || !thread->hand_over(object)) {
        // Its thread has ended, or is a thread of the parent process, which is not in this one
        // (and may have held the list's lock at the fork).
        keep_for_good(object);
    }
}

}  // namespace

// The event loop of one thread, shared by all its connections and by the thread's own Cap'n Proto
// clients. KJ allows one loop per thread, and capnp::EzRpcClient keeps one per thread in its own
// thread-local context, shared by every EzRpcClient of the thread and destroyed with the last: so
// the library takes the thread's loop from there too. An idle client of its own, over a dead end
// that never carries a message, keeps that loop for as long as this object lives: while a
// connection of the thread is open, and while an answer or request that one handed out lives
// (wait.hpp), whatever the order in which the caller lets them go, and on whatever thread. It also
// lends the loop to the opening of each connection.
//
// For a child process made by fork(), it knows the loop's epoll instance (read from the loop as
// it is made) and the peers of its connections, so that the fork handler can make the loop the
// child's own without allocating anything (loop_descriptors.hpp).
class ThreadLoop {
public:
    explicit ThreadLoop(std::shared_ptr<DroppedObjects> thread)
        : thread_(std::move(thread)), parts_(new Parts)
    {
    }
    ThreadLoop(const ThreadLoop&) = delete;
    ThreadLoop& operator=(const ThreadLoop&) = delete;

    // Its holders go on the loop's thread (an answer's, let go of elsewhere, is handed back
    // there); the idle client is handed there too should the last go elsewhere, and in a forked
    // child, where the thread is the parent's, kept for good.
    ~ThreadLoop() { let_go(parts_, thread_); }

    kj::AsyncIoProvider& io() { return parts_->lender->getIoProvider(); }
    kj::LowLevelAsyncIoProvider& low_level_io() { return parts_->lender->getLowLevelIoProvider(); }
    kj::WaitScope& wait_scope() { return parts_->lender->getWaitScope(); }

    // The loop's thread's list of dropped objects.
    const std::shared_ptr<DroppedObjects>& thread() const { return thread_; }

    // On the loop's thread: a descriptor of a connection opened on the loop that leads to its
    // server (a socket, a push thread's pipe), until it closes.
    void add_peer(int fd) { peers_.push_back({fd, inode_of(fd)}); }
    void remove_peer(int fd) noexcept
    {
        peers_.erase(std::remove_if(peers_.begin(), peers_.end(), [fd](const PeerDescriptor& peer) { return peer.fd == fd; }),
                     peers_.end());
    }

    // In a child process made by fork(), on the thread that forked (the loop's in the parent),
    // from the fork handler: the peers become dead ends and the loop the child's own, or else is
    // cut (loop_descriptors.hpp); true when it was made the child's own. Allocates nothing.
    bool make_own_in_forked_child() noexcept
    {
        return make_loop_own_in_forked_child(parts_->epoll, parts_->idle.get(), peers_.data(), peers_.size());
    }

private:
    // The idle client, its dead end, and the loop's epoll instance.
    class Parts final : public DroppedObject {
    public:
        Parts()
            : idle(make_dead_end()),
              lender(std::make_unique<capnp::EzRpcClient>(idle.get())),
              epoll(this_threads_epoll())
        {
        }

        void destroy() noexcept override
        {
            try {
                // What the closed connections and their answers left in the queue runs now: the
                // loop must be empty when it goes, with the last client of the thread.
                turning_loop([this] { lender->getWaitScope().poll(); });
            } catch (...) {
            }
            try {
                delete lender.release();
            } catch (...) {
                // The client is gone either way.
            }
            try {
                delete this;
            } catch (...) {
            }
        }

        // Declared first: the client uses the descriptor without owning it.
        kj::AutoCloseFd idle;
        std::unique_ptr<capnp::EzRpcClient> lender;
        // Owned by the loop.
        const int epoll;
    };

    const std::shared_ptr<DroppedObjects> thread_;
    Parts* const parts_;
    std::vector<PeerDescriptor> peers_;
};

namespace {

// What an answer or an unsent request handed out by a connection holds of KJ, with the thread's
// loop, which that needs until it is gone.
template <typename Hook>
class HeldHook final : public DroppedObject {
public:
    HeldHook(kj::Own<Hook> inner, std::shared_ptr<ThreadLoop> kept) : loop(std::move(kept)), hook(kj::mv(inner)) {}

    void destroy() noexcept override
    {
        try {
            delete this;
        } catch (...) {
            // Released either way; nobody is waiting for a report.
        }
    }

    // Declared first: goes last.
    const std::shared_ptr<ThreadLoop> loop;
    kj::Own<Hook> hook;
};

// Wraps the hook of an answer, or of an unsent request, whose message and capabilities belong to
// the loop's thread: let go of anywhere, what it holds goes back there.
template <typename Hook, typename Bound>
kj::Own<Hook> bound(kj::Own<Hook> inner, std::shared_ptr<ThreadLoop> loop)
{
    std::unique_ptr<HeldHook<Hook>> held(new HeldHook<Hook>(kj::mv(inner), std::move(loop)));
    kj::Own<Hook> wrapped = kj::heap<Bound>(*held);
    held.release();
    return wrapped;
}

class ThreadBoundAnswer final : public capnp::ResponseHook {
public:
    explicit ThreadBoundAnswer(HeldHook<capnp::ResponseHook>& held) : held_(held) {}
    ~ThreadBoundAnswer() noexcept(false) override { let_go(&held_, held_.loop->thread()); }

private:
    HeldHook<capnp::ResponseHook>& held_;
};

class ThreadBoundRequest final : public capnp::RequestHook {
public:
    explicit ThreadBoundRequest(HeldHook<capnp::RequestHook>& held) : held_(held) {}
    ~ThreadBoundRequest() { let_go(&held_, held_.loop->thread()); }

    capnp::RemotePromise<capnp::AnyPointer> send() override { return held_.hook->send(); }
    kj::Promise<void> sendStreaming() override { return held_.hook->sendStreaming(); }
    // Not the inner request's brand: an RPC system that recognised its own would take this hook
    // for one of its requests (a tail call casts it). As a request of no RPC system, it is sent
    // like any other.
    const void* getBrand() override { return nullptr; }

private:
    HeldHook<capnp::RequestHook>& held_;
};

}  // namespace

kj::Own<capnp::ResponseHook> bound_to_thread(kj::Own<capnp::ResponseHook> hook, std::shared_ptr<ThreadLoop> loop)
{
    return bound<capnp::ResponseHook, ThreadBoundAnswer>(kj::mv(hook), std::move(loop));
}

kj::Own<capnp::RequestHook> bound_to_thread(kj::Own<capnp::RequestHook> hook, std::shared_ptr<ThreadLoop> loop)
{
    return bound<capnp::RequestHook, ThreadBoundRequest>(kj::mv(hook), std::move(loop));
}

const char* const connect_at_thread_end_message =
    "Attempt to open a connection at the end of its thread, after the thread's connections were closed";

namespace {

// What a forked child keeps, untouched and for good, of the state that the forking thread had in
// the parent: the parent's list of the thread's dropped objects and open connections, and its loop.
class InheritedThreadState final : public DroppedObject {
public:
    InheritedThreadState(std::shared_ptr<DroppedObjects> thread, std::shared_ptr<ThreadLoop> loop) noexcept
        : dropped(std::move(thread)), thread_loop(std::move(loop))
    {
    }

    void destroy() noexcept override {}

    const std::shared_ptr<DroppedObjects> dropped;
    const std::shared_ptr<ThreadLoop> thread_loop;
};

void start_forked_child() noexcept;

// In a child process made by fork(), on the thread that forked: the KJ loop the thread had at the
// fork, when it is not this process's own. Descriptors that this process adds to that loop's epoll
// set would be reported to the parent, and what it reads there would be the parent's: no
// connection opens on it (inherited_loop_message).
enum class InheritedLoop : unsigned char {
    none,
    // The library's loop of the thread, which the fork handler could not make the child's own and
    // cut instead (loop_descriptors.hpp).
    lost,
    // The thread had no loop of the library's at the fork; it may have had one of the program's own
    // clients, which stays the thread's loop while they live.
    maybe_program_own,
};
thread_local InheritedLoop inherited_loop = InheritedLoop::none;

// Whether the calling thread has a KJ event loop (of the program's own Cap'n Proto clients, say).
bool thread_has_event_loop() noexcept
{
    try {
        kj::getCurrentThreadExecutor();
        return true;
    } catch (...) {
        return false;
    }
}

// Where the calling thread is in the life of its ThisThreadsConnections.
enum class ConnectionsStage : unsigned char { unmade, alive, ended };
thread_local ConnectionsStage connections_stage = ConnectionsStage::unmade;

// The calling thread's list of dropped objects and open connections, whose destruction at the end
// of the thread closes the connections still open and destroys the objects still listed
// (thread-local objects are destroyed on their own thread), and its event loop while anything
// keeps it. For a Python thread that is after the interpreter let go of it: nothing a connection
// closed there may need the interpreter lock (the Python layer closes its own before, as its
// thread state ends; this closes only one it could not reach).
class ThisThreadsConnections {
public:
    ThisThreadsConnections()
    {
        // Before any connection exists: a child made by fork() then never takes the parent's
        // connections for its own.
        static const int fork_handler = ::pthread_atfork(nullptr, nullptr, &start_forked_child);
        static_cast<void>(fork_handler);
        connections_stage = ConnectionsStage::alive;
    }
    ThisThreadsConnections(const ThisThreadsConnections&) = delete;
    ThisThreadsConnections& operator=(const ThisThreadsConnections&) = delete;

    ~ThisThreadsConnections()
    {
        dropped->end_of_thread();
        connections_stage = ConnectionsStage::ended;
    }

    // The thread's loop: the one kept, or a new one.
    std::shared_ptr<ThreadLoop> loop()
    {
        std::shared_ptr<ThreadLoop> kept = loop_.lock();
        if (!kept) {
            if (inherited_loop == InheritedLoop::maybe_program_own && !thread_has_event_loop()) {
                inherited_loop = InheritedLoop::none;
            }
            if (inherited_loop != InheritedLoop::none) {
                throw std::runtime_error(inherited_loop_message);
            }
            // The last idle client of the thread goes first if it was handed back here.
            if (!inside_event_callback()) {
                dropped->release();
            }
            kept = std::make_shared<ThreadLoop>(dropped);
            loop_ = kept;
        }
        return kept;
    }

    // In a child process made by fork(), on the forking thread, from the fork handler: what the
    // thread held is the parent's (its connections, their sockets, its loop), and is kept for good,
    // never destroyed here; the thread starts afresh, and its end closes only what it opens from
    // now on. Its loop, the thread's KJ loop still, is made the child's own at once (or cut), before
    // a wait that a callback forked from goes on, and before the program's own clients of the
    // thread use it; that wait is asked to end.
    void start_afresh_in_forked_child() noexcept
    {
        std::shared_ptr<ThreadLoop> parents = loop_.lock();
        bool made_own = false;
        if (parents) {
            made_own = parents->make_own_in_forked_child();
            inherited_loop = made_own ? InheritedLoop::none : InheritedLoop::lost;
            if (inside_event_callback()) {
                request_interrupt_check();
            }
        }
        loop_.reset();
        std::shared_ptr<DroppedObjects> heir = std::make_shared<DroppedObjects>(this_thread_serial());
        // On a loop made the child's own, the thread's inherited connections end here, on the
        // thread (CapnpClient::dispose).
        dropped->left_in_forked_child(made_own ? heir : nullptr);
        keep_for_good(new InheritedThreadState(std::move(dropped), std::move(parents)));
        dropped = std::move(heir);
    }

    std::shared_ptr<DroppedObjects> dropped = std::make_shared<DroppedObjects>(this_thread_serial());

private:
    std::weak_ptr<ThreadLoop> loop_;
};

ThisThreadsConnections& this_threads_connections()
{
    // A thread-local object destroyed after this one (made before it) that opens a connection.
    if (connections_stage == ConnectionsStage::ended) {
        throw std::runtime_error(connect_at_thread_end_message);
    }
    thread_local ThisThreadsConnections connections;
    return connections;
}

// The fork handler, in the child, on the forking thread, before anything else runs there.
void start_forked_child() noexcept
{
    renew_thread_serial_in_forked_child();
    if (on_push_thread()) {
        push_thread_in_forked_child();
        return;
    }
    inherited_loop = InheritedLoop::maybe_program_own;
    if (connections_stage == ConnectionsStage::alive) {
        this_threads_connections().start_afresh_in_forked_child();
    }
}

// Connects to host:port as EzRpcClient would (the address parsed by KJ's network, its addresses
// tried in turn, every failure the Cap'n Proto exception) and returns a descriptor of the
// connected socket that KJ does not own: the connection may shut it down from any thread, and
// close it where its KJ objects are never destroyed (CapnpClientImpl::socket).
kj::AutoCloseFd open_socket(ThreadLoop& loop, const std::string& host, std::int32_t port,
                            const std::shared_ptr<InterruptCheck>& check)
{
    kj::AsyncIoProvider& io = loop.io();
    WaitScope waits(loop.wait_scope(), io.getTimer(), check);
    auto connected = io.getNetwork()
                         .parseAddress(host, static_cast<unsigned>(port))
                         .then([](kj::Own<kj::NetworkAddress>&& address) {
                             return address->connect().attach(kj::mv(address));
                         });
    const kj::Own<kj::AsyncIoStream> stream = wait_direct(kj::mv(connected), waits);
    kj::AutoCloseFd socket(::fcntl(KJ_ASSERT_NONNULL(stream->getFd()), F_DUPFD_CLOEXEC, 0));
    if (socket.get() < 0) {
        KJ_FAIL_SYSCALL("fcntl(F_DUPFD_CLOEXEC)", errno);
    }
    return socket;
}

}  // namespace

void release_dropped_connections() noexcept
{
    // Once the thread's list is gone (a wait in the destructor of a thread-local object destroyed
    // after it), nothing can be handed to the thread any more.
    if (connections_stage == ConnectionsStage::alive) {
        this_threads_connections().dropped->release();
    }
}

const char* const connect_from_push_callback_message = "Attempt to open a connection from a push notification callback";

const char* const inherited_loop_message =
    "Attempt to open a connection in a forked child on a thread whose event loop is the parent process's";

void add_loop_peer(ThreadLoop& loop, int fd) { loop.add_peer(fd); }

void remove_loop_peer(ThreadLoop& loop, int fd) noexcept { loop.remove_peer(fd); }

const char* const closing_while_waiting_message =
    "Attempt to close the connection while one of its calls waits";

namespace {

// The server's main interface, as EzRpcClient::getMain asks for it.
gen::KavelServer::Client bootstrap(capnp::RpcSystem<capnp::rpc::twoparty::VatId>& rpc_system)
{
    capnp::word scratch[4] = {};
    capnp::MallocMessageBuilder message(scratch);
    auto server_id = message.getRoot<capnp::rpc::twoparty::VatId>();
    server_id.setSide(capnp::rpc::twoparty::Side::SERVER);
    return rpc_system.bootstrap(server_id).castAs<gen::KavelServer>();
}

}  // namespace

kj::AsyncIoProvider& CapnpClientImpl::io() { return thread_loop->io(); }

// The opening sequence. networkService and sessions travel pipelined ahead of debugger and
// bookmarks; their pending answers are dropped at once and the pipelined capabilities stay
// usable. An unresolvable host and a refused connection surface in the wait of the connect, a
// failure of `debugger` in its own wait, all unchanged.
CapnpClientImpl::CapnpClientImpl(const char* host_text, std::int32_t port_number,
                                 std::shared_ptr<InterruptCheck> check)
    : dropped(this_threads_connections().dropped),
      host(host_text),
      port(port_number),
      thread_loop(this_threads_connections().loop()),
      socket(open_socket(*thread_loop, host, port, check)),
      stream(thread_loop->low_level_io().wrapSocketFd(socket.get())),
      network(*stream, capnp::rpc::twoparty::Side::CLIENT, reader_options()),
      rpc_system(capnp::makeRpcClient(network)),
      waits(thread_loop->wait_scope(), thread_loop->io().getTimer(), std::move(check), thread_loop),
      server(bootstrap(rpc_system)),
      network_service(server.networkServiceRequest().send().getResult()),
      sessions(server.sessionsRequest().send().getResult()),
      bookmarks(nullptr),
      debugger_answer(wait_direct(server.debuggerRequest().send(), waits))
{
    auto answer = wait_direct(server.bookmarksRequest().send(), waits);
    if (answer.hasResult()) {
        bookmarks = answer.getResult();
    }
    thread_loop->add_peer(socket.get());
}

namespace {

// Drops what KJ would write to the standard error stream while it lives on the thread. KJ logs a
// failure rather than throw it while an exception unwinds the stack, which a connection closed
// then (destroyed on the way out of a failed call) meets with every write that fails.
class NoKjLog final : public kj::ExceptionCallback {
public:
    void logMessage(kj::LogSeverity, const char*, int, int, kj::String&&) override {}
};

}  // namespace

CapnpClientImpl::~CapnpClientImpl()
{
    thread_loop->remove_peer(socket.get());
    // In a forked child, where the connection is the parent's (see let_go_in_forked_child), its
    // push thread is not in this process, and its socket is a dead end already, which fails
    // every write at once.
    const bool inherited = made_before_fork(owner);
    // The push thread first: nothing of this connection is released while it may still run.
    if (inherited) {
        leave_push_in_forked_child();
    } else {
        disable_push();
    }
    handles->close();
    // What is queued for the server (the releases just made, calls never waited for) is a chain
    // of promises, one per message, that the RPC client would destroy recursively: tens of
    // thousands deep, that overflows the stack. With the socket shut down every write fails at
    // once, also when the server reads nothing, and the chain unwinds on the event loop, a message
    // a turn. The server sees the close as it would anyway.
    if (!inherited) {
        shut_down();
    }
    try {
        const NoKjLog quiet;
        turning_loop([this] { waits.loop.poll(); });
    } catch (...) {
        // Whatever is left goes with the RPC client, as before.
    }
}

void CapnpClientImpl::shut_down() noexcept
{
    ::shutdown(socket.get(), SHUT_RDWR);
    const int push_pipe = push_pipe_fd.load(std::memory_order_acquire);
    if (push_pipe >= 0) {
        ::shutdown(push_pipe, SHUT_RDWR);
    }
}

void CapnpClientImpl::destroy() noexcept
{
    // In a forked child the handles' registry is the parent's too: should one of its threads
    // have held the registry's lock at the fork, the lock stays taken here, and the connection,
    // whose handles then keep their capabilities, with it.
    if (made_before_fork(owner) && !handles->close_in_forked_child()) {
        keep_for_good(this);
        return;
    }
    try {
        delete this;
    } catch (...) {
        // Closed either way; nobody is waiting for a report.
    }
}

void CapnpClientImpl::leave_behind() noexcept
{
    shut_down();
    ::close(socket.release());
    leave_push_behind();
}

void CapnpClientImpl::close_in_forked_child() noexcept
{
    ::close(socket.release());
    close_push_in_forked_child();
}

ConnectionSlot::~ConnectionSlot()
{
    if (impl) {
        impl.release()->destroy();
    }
}

namespace {

// In a forked child, a connection of the parent, who goes on using its socket and event loop:
// closed for this process alone, never through anything that the parent shares (its thread's
// list, the parent's descriptors, its push thread). Where its loop turns in this process, its
// descriptors are dead ends (loop_descriptors.hpp) that its KJ objects still read, write, shut
// down and unregister: a number freed before those objects are gone would take the bytes of
// whatever the child opens next under it. So the connection ends there as in the parent, on the
// thread of that loop, and only then frees its numbers; or, where that cannot be, keeps them.
void let_go_in_forked_child(CapnpClientImpl* inherited, const std::shared_ptr<DroppedObjects>& thread) noexcept
{
    const DroppedObjects::InForkedChild where = DroppedObjects::in_forked_child(thread);
    if (where.lives) {
        if (where.lives->hand_over(inherited)) {
            // On that thread, it goes now, as after a wait, unless one of its waits is on the stack.
            if (this_thread_serial() == where.lives->owner() && !inside_event_callback()) {
                where.lives->release();
            }
            return;
        }
    } else if (!where.loop_turns) {
        // Of a thread that is not in this process: nothing here ever turns its loop.
        inherited->close_in_forked_child();
    }
    keep_for_good(inherited);
}

}  // namespace

CapnpClient::CapnpClient() noexcept = default;

CapnpClient::CapnpClient(CapnpClient&& other) noexcept = default;

CapnpClient& CapnpClient::operator=(CapnpClient&& other) noexcept
{
    if (this != &other) {
        std::shared_ptr<ConnectionSlot> previous = std::move(slot_);
        slot_ = std::move(other.slot_);
        dispose(std::move(previous));
    }
    return *this;
}

CapnpClient::~CapnpClient()
{
    dispose(std::move(slot_));
}

void CapnpClient::dispose(std::shared_ptr<ConnectionSlot> slot) noexcept
{
    if (!slot) {
        return;
    }
    if (this_thread_serial() != slot->owner) {
        if (made_before_fork(slot->owner)) {
            if (CapnpClientImpl* inherited = slot->impl.release()) {
                let_go_in_forked_child(inherited, slot->thread);
            }
            return;
        }
        if (!slot->thread->hand_over_connection(*slot) && !slot->closed_at_thread_end) {
            // Its thread has ended and left it open, and KJ objects may only be destroyed there:
            // they stay as they are, and only what nothing will use again is closed.
            if (CapnpClientImpl* given = slot->impl.release()) {
                given->leave_behind();
                keep_for_good(given);
            }
        }
        // Otherwise handed over, or closed by the end of its thread (which holds the slot while
        // it closes it).
        return;
    }
    std::unique_ptr<CapnpClientImpl> impl = std::move(slot->impl);
    if (!impl) {
        return;
    }
    slot->thread->closing(*slot);
    // From inside one of its waits or callbacks, or any event callback of the thread, its objects
    // may not be destroyed now: the thread destroys them once that wait is over.
    if (impl->waits.waiting() || inside_event_callback()) {
        impl->shut_down();
        CapnpClientImpl* given = impl.release();
        if (!slot->thread->hand_over(given)) {
            // Its thread is ending: nothing destroys it later.
            given->leave_behind();
            keep_for_good(given);
        }
        return;
    }
    // Deleted directly: unique_ptr::reset is noexcept and would terminate on a throwing KJ
    // destructor.
    impl.release()->destroy();
}

bool CapnpClient::is_connected() const noexcept
{
    return slot_ != nullptr && !slot_->closed_by_thread_end.load(std::memory_order_acquire);
}

CapnpClientImpl& CapnpClient::checked_impl(const char* disconnected_text) const
{
    if (!slot_) {
        throw std::runtime_error(disconnected_text);
    }
    if (this_thread_serial() != slot_->owner) {
        throw std::runtime_error(off_owner_thread_message(slot_->owner));
    }
    if (!slot_->impl) {
        // Closed by the end of its thread, which is this one, ending.
        throw std::runtime_error(disconnected_text);
    }
    return *slot_->impl;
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
    // A connection needs an event loop of its own kind, and a push thread runs another.
    if (on_push_thread()) {
        throw std::runtime_error(connect_from_push_callback_message);
    }
    require_closable();
    auto fresh = std::make_shared<ConnectionSlot>(std::make_unique<CapnpClientImpl>(host, port, interrupt_check_),
                                                  closed_at_thread_end_);
    fresh->thread->opened(fresh);
    std::swap(slot_, fresh);
    dispose(std::move(fresh));
}

void CapnpClient::disconnect()
{
    if (!slot_) {
        return;
    }
    require_closable();
    dispose(std::move(slot_));
}

void CapnpClient::require_closable() const
{
    if (!is_connected()) {
        return;
    }
    if (made_before_fork(slot_->owner)) {
        // A connection of the parent process closes for the child alone (see dispose), but for
        // one whose wait goes on in the child (a fork() from one of its callbacks).
        if (slot_->impl && slot_->impl->waits.waiting()) {
            throw std::runtime_error(closing_while_waiting_message);
        }
        return;
    }
    if (checked_impl("").wait_scope().waiting()) {
        throw std::runtime_error(closing_while_waiting_message);
    }
}

void CapnpClient::set_interrupt_check(InterruptCheck check)
{
    auto shared = check ? std::make_shared<InterruptCheck>(std::move(check)) : nullptr;
    if (is_connected()) {
        checked_impl("").wait_scope().interrupt_check = shared;
    }
    interrupt_check_ = std::move(shared);
}

void CapnpClient::poll()
{
    if (!is_connected()) {
        return;
    }
    kj::WaitScope& loop = checked_impl("").wait_scope().loop;
    turning_loop([&loop] { loop.poll(); });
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
const char* const call_service_text = disconnected_client_message;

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
    return make_handle<watcher::MemoryWatchers>(answer.getResult(), impl.handle_origin());
}

// --- text arguments ------------------------------------------------------------------------

namespace {

// Strict UTF-8, as Python decodes it: no overlong form, no surrogate, nothing above U+10FFFF.
bool is_utf8(std::string_view text)
{
    const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    std::size_t at = 0;
    while (at < text.size()) {
        const unsigned char lead = byte(at);
        if (lead < 0x80) {
            ++at;
            continue;
        }
        // The length of the sequence, and the range of its second byte that keeps it shortest
        // and within the code points.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;  // 0xed 0xa0 and above are surrogates
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        } else {
            return false;
        }
        if (text.size() - at < length || byte(at + 1) < low || byte(at + 1) > high) {
            return false;
        }
        for (std::size_t next = 2; next < length; ++next) {
            if ((byte(at + next) & 0xc0) != 0x80) {
                return false;
            }
        }
        at += length;
    }
    return true;
}

}  // namespace

void require_valid_text(std::string_view text, const char* what)
{
    if (!is_utf8(text)) {
        throw std::invalid_argument(std::string(what) + " must be valid UTF-8");
    }
}

void require_valid_name(std::string_view name, const char* what)
{
    if (name.find('\0') != std::string_view::npos) {
        throw std::invalid_argument(std::string(what) + " must not contain a NUL character");
    }
    require_valid_text(name, what);
}

}  // namespace kavel::network
