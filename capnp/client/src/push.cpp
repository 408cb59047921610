// Push notifications: a second connection to the server on a thread of its own, the push
// thread, which subscribes to the changes of bookmarks and memory watchers and to one session,
// and runs the callbacks for them.
//
// Threads. The push thread has its own event loop, connection and capabilities, and touches no
// KJ object of the caller's thread; the caller's thread touches none of it. They share:
// - a PushHandover, behind a lock: the changes of the session subscription, in order, each with
//   its own copy of the name and the callbacks, so that the push thread never reads what the
//   caller's thread is writing, and makes every change in the order given;
// - a pipe (a socket pair made by KJ's newPipeThread), on which the caller's thread writes one
//   byte per change ("s" subscribe to a session, "u" end the session subscription) and "q" to
//   stop. The caller writes without waiting. "s" and "u" only wake the push thread, which then
//   makes every change queued: when the pipe is full (a callback holds the push thread), a
//   wake-up is already pending and the change waits in the queue for it. The push thread reads
//   the pipe as bytes come, also while one of its own steps waits on the server, so that "q",
//   or the end of the pipe, ends any wait of the push thread.
#include "capnp/client/src/push.hpp"

#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.h>
#include <kj/async-io.h>
#include <kj/thread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "capnp/client/src/address_conversion.hpp"
#include "capnp/client/src/client_impl.hpp"
#include "capnp/client/src/loop_descriptors.hpp"

namespace kavel::network {

namespace {

constexpr char subscribe_command = 's';
constexpr char unsubscribe_command = 'u';
constexpr char stop_command = 'q';

// The push connection reads smaller messages than the main one: notifications are small.
capnp::ReaderOptions push_reader_options()
{
    capnp::ReaderOptions options;
    options.traversalLimitInWords = 0x800000;
    options.nestingLimit = 64;
    return options;
}

// The hand-over of the push thread running on this thread; null on any other thread.
thread_local const PushHandover* this_push_thread = nullptr;

// The push thread's loop, as the fork handler needs it (loop_descriptors.hpp): a dead end of its
// own, its epoll instance, and its peers (its end of the command pipe and, once connected, the
// socket). On the push thread's stack while it runs.
struct PushThreadLoop {
    int dead_end = -1;
    int epoll = -1;
    PeerDescriptor peers[2];
    // Set in a child process made by fork() from one of the thread's callbacks: the thread ends
    // there, quietly, leaving alone what it shares with the parent's caller thread (the hand-over,
    // whose lock that thread may have held at the fork).
    bool forked = false;
};
thread_local PushThreadLoop* this_push_loop = nullptr;

bool push_thread_forked() noexcept
{
    return this_push_loop != nullptr && this_push_loop->forked;
}

// KJ's own reports of the push thread, in a forked child: none. Where the child's loop was cut,
// everything the thread then lets go of fails on its way out (epoll_ctl on the cut instance).
class QuietWhenForked final : public kj::ExceptionCallback {
public:
    void logMessage(kj::LogSeverity severity, const char* file, int line, int context_depth,
                    kj::String&& text) override
    {
        if (!push_thread_forked()) {
            kj::ExceptionCallback::logMessage(severity, file, line, context_depth, kj::mv(text));
        }
    }
};

// The push thread's own failures go to the standard error stream, and nowhere else: nobody
// waits for them. In a forked child, the thread's end is no failure.
void report(const char* text)
{
    if (!push_thread_forked()) {
        std::cerr << text << std::endl;
    }
}

// Writes one command byte without waiting; 0, or the errno of the failure. A socket pair takes
// the byte at once unless the push thread has gone (its end closed), or stopped reading for
// longer than the socket's buffer lasts (EAGAIN).
int send_command(int pipe, char command) noexcept
{
    if (pipe < 0) {
        return EBADF;
    }
    for (;;) {
        const ssize_t sent = ::send(pipe, &command, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == 1) {
            return 0;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        return sent < 0 ? errno : EIO;
    }
}

}  // namespace

// What the caller's thread hands to the push thread besides the command bytes: the changes of
// the session subscription, each a subscription to make or none (its end).
class PushHandover {
public:
    // On the caller's thread: queues `change` and wakes the push thread. Throws
    // std::runtime_error, and withdraws the change, when it cannot be handed over: the push
    // thread has ended, or the pipe failed otherwise than by being full.
    void send(int pipe, std::optional<SessionSubscription> change)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) {
            throw std::runtime_error(std::string(not_handed_over) + "the push thread has ended");
        }
        const char command = change ? subscribe_command : unsubscribe_command;
        queue_.push_back(std::move(change));
        const int failure = send_command(pipe, command);
        // A full pipe holds wake-ups that the push thread has yet to read; it takes the queue
        // after reading them.
        if (failure != 0 && failure != EAGAIN && failure != EWOULDBLOCK) {
            queue_.pop_back();
            throw std::runtime_error(std::string(not_handed_over) + std::strerror(failure));
        }
    }

    // On the push thread: the oldest change not yet made into `change`; false when none is left.
    bool take(std::optional<SessionSubscription>& change)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) {
            return false;
        }
        change = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }

    // On the push thread, before its connection closes: the changes sent from now on are
    // refused, as nobody would make them.
    void end() noexcept
    {
        std::deque<std::optional<SessionSubscription>> dropped;
        const std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        dropped.swap(queue_);
    }

    // The push thread's own descriptors, for a child process made by fork() that lets go of the
    // connection: unless the child goes on in the push thread (a fork from one of its callbacks),
    // nothing there turns the push thread's loop, and the child need not keep them. The push
    // thread records each once made and withdraws it before closing it (-1); read without a lock.
    enum OwnDescriptor : std::size_t { own_pipe_end, own_dead_end, own_socket, own_count };
    void record_own(OwnDescriptor which, int fd) noexcept { own_[which].store(fd, std::memory_order_release); }
    void withdraw_own(OwnDescriptor which) noexcept { record_own(which, -1); }
    // In the child: closes those recorded, unless the child goes on in the push thread.
    void close_own_in_forked_child() noexcept
    {
        if (forked_here_.load(std::memory_order_acquire)) {
            return;
        }
        for (std::atomic<int>& own : own_) {
            const int fd = own.exchange(-1, std::memory_order_acq_rel);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // In a child process made by fork() from one of the push thread's callbacks: the push thread
    // goes on there with its descriptors.
    void forked_in_push_thread() const noexcept { forked_here_.store(true, std::memory_order_release); }

private:
    static constexpr const char* not_handed_over = "Could not hand the command to the push thread: ";

    std::atomic<int> own_[own_count] = {{-1}, {-1}, {-1}};
    mutable std::atomic<bool> forked_here_{false};
    std::mutex mutex_;
    bool ended_ = false;
    std::deque<std::optional<SessionSubscription>> queue_;
};

namespace {

// What the push thread starts with: copies, nothing of the caller's connection.
struct PushSetup {
    std::string host;
    std::int32_t port;
    NetworkPushCallbacks callbacks;
    std::shared_ptr<PushHandover> handover;
};

// Ends the push thread's steps when the stop command or the pipe's end arrives.
struct Stopped {};

// Serves the publications of one session subscription, with its own copy of the callbacks.
class FunctionSubscriber final : public gen::Sessions::Subscriber::Server {
public:
    explicit FunctionSubscriber(SessionCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

protected:
    kj::Promise<void> onPublishTransition(OnPublishTransitionContext context) override
    {
        if (callbacks_.on_publish_transition) {
            callbacks_.on_publish_transition(context.getParams().getTransition());
        }
        return kj::READY_NOW;
    }

    kj::Promise<void> onPublishAddress(OnPublishAddressContext context) override
    {
        const auto params = context.getParams();
        const auto address = params.getAddress();
        // A physical address (or one this library does not know) has no virtual form to give.
        if (address.which() != gen::trace::Address::VIRTUAL || !callbacks_.on_publish_address) {
            return kj::READY_NOW;
        }
        callbacks_.on_publish_address(trace::virtual_address_from_capnp(address.getVirtual()), params.getSize(),
                                      params.getAddressName().cStr());
        return kj::READY_NOW;
    }

private:
    const SessionCallbacks callbacks_;
};

// Serves the bookmark changes to the push thread's callbacks, which outlive it. An empty member
// throws std::bad_function_call, returned to the server as the call's failure.
class BookmarkFunctionSubscriber final : public gen::Bookmarks::Subscriber::Server {
public:
    explicit BookmarkFunctionSubscriber(const BookmarkCallbacks& callbacks) : callbacks_(&callbacks) {}

protected:
    kj::Promise<void> bookmarkAdded(BookmarkAddedContext context) override
    {
        callbacks_->bookmark_added(bookmark_from_capnp(context.getParams().getBookmark()));
        return kj::READY_NOW;
    }

    kj::Promise<void> descriptionEdited(DescriptionEditedContext context) override
    {
        const auto params = context.getParams();
        callbacks_->description_edited(params.getId(), string_of(params.getNewDescription()));
        return kj::READY_NOW;
    }

    kj::Promise<void> bookmarkDeleted(BookmarkDeletedContext context) override
    {
        callbacks_->bookmark_deleted(context.getParams().getId());
        return kj::READY_NOW;
    }

    kj::Promise<void> bookmarkLockReleased(BookmarkLockReleasedContext context) override
    {
        callbacks_->bookmark_lock_released(context.getParams().getId());
        return kj::READY_NOW;
    }

private:
    const BookmarkCallbacks* callbacks_;
};

// The command bytes of the caller's thread, read from the pipe as they arrive: "s" and "u" wake
// the command loop, "q" and the end of the pipe stop the thread; other bytes are ignored.
// Reading goes on while a step of the push thread waits, so that a stop ends that wait too.
class Commands {
public:
    explicit Commands(kj::AsyncIoStream& pipe) : pipe_(pipe), stop_(kj::newPromiseAndFulfiller<void>())
    {
        stopped_ = stop_.promise.fork();
        reading_ = read().eagerlyEvaluate([this](kj::Exception&& exception) {
            report(exception.getDescription().cStr());
            end();
        });
    }

    // Waits for a wake-up: true once "s" or "u" arrived since the last call, false once stopped.
    bool wait_for_changes(kj::WaitScope& scope)
    {
        for (;;) {
            if (ended_) {
                return false;
            }
            if (woken_) {
                woken_ = false;
                return true;
            }
            auto arrival = kj::newPromiseAndFulfiller<void>();
            arrival_ = kj::mv(arrival.fulfiller);
            arrival.promise.wait(scope);
        }
    }

    // Waits for `step`; throws Stopped if the stop comes first.
    template <typename T>
    T unless_stopped(kj::Promise<T>&& step, kj::WaitScope& scope)
    {
        kj::Maybe<T> result;
        const bool finished = step.then([&result](T&& value) {
                                      result = kj::mv(value);
                                      return true;
                                  })
                                  .exclusiveJoin(stopped_.addBranch().then([] { return false; }))
                                  .wait(scope);
        if (!finished) {
            throw Stopped();
        }
        return kj::mv(KJ_ASSERT_NONNULL(result));
    }

private:
    kj::Promise<void> read()
    {
        return pipe_.tryRead(bytes_, 1, sizeof bytes_).then([this](std::size_t count) -> kj::Promise<void> {
            const char* const first = bytes_;
            const char* const last = first + count;
            if (count == 0 || std::find(first, last, stop_command) != last) {
                end();
                return kj::READY_NOW;
            }
            if (std::any_of(first, last,
                            [](char byte) { return byte == subscribe_command || byte == unsubscribe_command; })) {
                woken_ = true;
                wake();
            }
            return read();
        });
    }

    void wake()
    {
        if (arrival_.get() != nullptr) {
            arrival_->fulfill();
            arrival_ = nullptr;
        }
    }

    void end()
    {
        if (ended_) {
            return;
        }
        ended_ = true;
        stop_.fulfiller->fulfill();
        wake();
    }

    kj::AsyncIoStream& pipe_;
    char bytes_[256] = {};
    bool woken_ = false;
    bool ended_ = false;
    kj::PromiseFulfillerPair<void> stop_;
    kj::ForkedPromise<void> stopped_ = nullptr;
    // The command loop's, while it waits for a wake-up.
    kj::Own<kj::PromiseFulfiller<void>> arrival_;
    // Last: cancelled first, while what it uses still lives.
    kj::Promise<void> reading_ = nullptr;
};

// The push connection and its subscriptions, on the push thread.
class PushConnection {
public:
    PushConnection(const PushSetup& setup, kj::AsyncIoProvider& io, kj::AsyncIoStream& pipe, kj::WaitScope& scope)
        : setup_(setup), io_(io), scope_(scope), commands_(pipe)
    {
    }

    // Connects, subscribes, and serves commands until the stop. Returns at the stop, whatever
    // step it came in; throws what failed otherwise.
    void run()
    {
        try {
            connect();
            bookmark_subscription_ = bookmark_callbacks_subscribe();
            memory_watcher_subscription_ = memory_watcher_callbacks_subscribe();
            // Every change queued, in order, at each wake-up; those queued before the loop
            // began come first.
            do {
                if (push_thread_forked()) {
                    break;
                }
                std::optional<SessionSubscription> change;
                while (setup_.handover->take(change)) {
                    if (change) {
                        sessions_subscribe(std::move(*change));
                    } else {
                        subscriber_ = nullptr;
                        session_subscription_ = nullptr;
                    }
                }
            } while (commands_.wait_for_changes(scope_));
        } catch (const Stopped&) {
        }
    }

private:
    void connect()
    {
        auto connecting = io_.getNetwork()
                              .parseAddress(setup_.host, static_cast<unsigned>(setup_.port))
                              .then([](kj::Own<kj::NetworkAddress>&& address) {
                                  return address->connect().attach(kj::mv(address));
                              });
        stream_ = commands_.unless_stopped(kj::mv(connecting), scope_);
        const int socket = KJ_ASSERT_NONNULL(stream_->getFd());
        this_push_loop->peers[1] = {socket, inode_of(socket)};
        setup_.handover->record_own(PushHandover::own_socket, socket);
        network_ = kj::heap<capnp::TwoPartyVatNetwork>(*stream_, capnp::rpc::twoparty::Side::CLIENT,
                                                       push_reader_options());
        rpc_ = kj::heap<capnp::RpcSystem<capnp::rpc::twoparty::VatId>>(capnp::makeRpcClient(*network_));
        capnp::word scratch[4] = {};
        capnp::MallocMessageBuilder message(scratch);
        auto server_id = message.getRoot<capnp::rpc::twoparty::VatId>();
        server_id.setSide(capnp::rpc::twoparty::Side::SERVER);
        server_ = rpc_->bootstrap(server_id).castAs<gen::KavelServer>();
        sessions_ = server_.sessionsRequest().send().getResult();
    }

    gen::Bookmarks::Subscription::Client bookmark_callbacks_subscribe()
    {
        auto service = commands_.unless_stopped(server_.bookmarksRequest().send(), scope_);
        if (!service.hasResult()) {
            return nullptr;
        }
        auto request = service.getResult().subscribeRequest();
        request.setSubscriber(kj::heap<BookmarkFunctionSubscriber>(setup_.callbacks.bookmark_callbacks));
        return commands_.unless_stopped(request.send(), scope_).getSubscription();
    }

    gen::watcher::MemoryWatchers::Subscription::Client memory_watcher_callbacks_subscribe()
    {
        auto service = commands_.unless_stopped(server_.memoryWatchersRequest().send(), scope_);
        if (!service.hasResult()) {
            return nullptr;
        }
        auto request = service.getResult().subscribeRequest();
        request.setSubscriber(
            kj::heap<watcher::impl::MemoryWatcherFunctionSubscriber>(setup_.callbacks.memory_watcher_callbacks));
        return commands_.unless_stopped(request.send(), scope_).getSubscription();
    }

    // The previous subscription goes only once the new one is held.
    void sessions_subscribe(SessionSubscription next)
    {
        gen::Sessions::Subscriber::Client subscriber = kj::heap<FunctionSubscriber>(std::move(next.callbacks));
        auto request = sessions_.subscribeRequest();
        request.setSession_name(next.session_name.c_str());
        request.setSubscriber(subscriber);
        session_subscription_ = commands_.unless_stopped(request.send(), scope_).getSubscription();
        subscriber_ = kj::mv(subscriber);
    }

    const PushSetup& setup_;
    kj::AsyncIoProvider& io_;
    kj::WaitScope& scope_;
    Commands commands_;
    // Declared in the order they are made, so that they go in reverse: the subscriptions first,
    // then the capabilities, the RPC system, the network and the stream.
    kj::Own<kj::AsyncIoStream> stream_;
    kj::Own<capnp::TwoPartyVatNetwork> network_;
    kj::Own<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> rpc_;
    gen::KavelServer::Client server_ = nullptr;
    gen::Sessions::Client sessions_ = nullptr;
    gen::Sessions::Subscriber::Client subscriber_ = nullptr;
    gen::Sessions::Subscription::Client session_subscription_ = nullptr;
    gen::Bookmarks::Subscription::Client bookmark_subscription_ = nullptr;
    gen::watcher::MemoryWatchers::Subscription::Client memory_watcher_subscription_ = nullptr;
};

// The push thread's body. Nothing escapes it: a failure is reported and ends the thread.
void run_push_thread(const PushSetup& setup, kj::AsyncIoProvider& io, kj::AsyncIoStream& pipe,
                     kj::WaitScope& scope) noexcept
{
    this_push_thread = setup.handover.get();
    const QuietWhenForked quiet;
    PushThreadLoop loop;
    this_push_loop = &loop;
    const auto end_hand_over = [&setup] {
        // Its socket goes with the connection.
        setup.handover->withdraw_own(PushHandover::own_socket);
        if (!push_thread_forked()) {
            setup.handover->end();
        }
    };
    try {
        const int pipe_end = KJ_ASSERT_NONNULL(pipe.getFd());
        loop.peers[0] = {pipe_end, inode_of(pipe_end)};
        setup.handover->record_own(PushHandover::own_pipe_end, pipe_end);
        loop.epoll = this_threads_epoll();
        // Last: the fork handler takes a loop with a dead end for one it knows whole.
        loop.dead_end = make_dead_end();
        setup.handover->record_own(PushHandover::own_dead_end, loop.dead_end);
        PushConnection connection(setup, io, pipe, scope);
        // Before the connection closes, so that the server seeing the close means that later
        // changes are refused.
        KJ_DEFER(end_hand_over());
        connection.run();
    } catch (const kj::Exception& exception) {
        report(exception.getDescription().cStr());
    } catch (const std::exception& error) {
        report(error.what());
    } catch (...) {
        report("Unknown failure of the push thread");
    }
    end_hand_over();
    try {
        // What dropping the connection queued runs now: the thread's event loop must be empty
        // when it goes.
        scope.poll();
    } catch (...) {
    }
    this_push_loop = nullptr;
    // Its end of the pipe goes after this returns.
    setup.handover->withdraw_own(PushHandover::own_pipe_end);
    setup.handover->withdraw_own(PushHandover::own_dead_end);
    if (loop.dead_end >= 0) {
        ::close(loop.dead_end);
    }
}

}  // namespace

bool on_push_thread() noexcept
{
    return this_push_thread != nullptr;
}

void push_thread_in_forked_child() noexcept
{
    PushThreadLoop* const loop = this_push_loop;
    if (loop == nullptr || loop->dead_end < 0) {
        // Not running its connection: no callback of it forked.
        return;
    }
    loop->forked = true;
    if (this_push_thread != nullptr) {
        this_push_thread->forked_in_push_thread();
    }
    make_loop_own_in_forked_child(loop->epoll, loop->dead_end, loop->peers, 2);
}

void CapnpClientImpl::enable_push(NetworkPushCallbacks callbacks)
{
    disable_push();
    auto handover = std::make_shared<PushHandover>();
    auto started = io().newPipeThread(
        [setup = PushSetup{host, port, std::move(callbacks), handover}](
            kj::AsyncIoProvider& io, kj::AsyncIoStream& pipe, kj::WaitScope& scope) {
            run_push_thread(setup, io, pipe, scope);
        });
    const int pipe = KJ_ASSERT_NONNULL(started.pipe->getFd());
    add_loop_peer(*thread_loop, pipe);
    push_pipe_fd.store(pipe, std::memory_order_release);
    push_thread = kj::mv(started.thread);
    push_pipe = kj::mv(started.pipe);
    push_handover = std::move(handover);
}

void CapnpClientImpl::disable_push() noexcept
{
    if (push_thread.get() == nullptr) {
        return;
    }
    // Best effort: the push thread may have ended already. Closing the pipe stops it as well,
    // whatever it waits for, so the join below always ends.
    remove_loop_peer(*thread_loop, push_pipe_fd.load(std::memory_order_acquire));
    send_command(push_pipe_fd.load(std::memory_order_acquire), stop_command);
    push_pipe_fd.store(-1, std::memory_order_release);
    try {
        push_pipe = nullptr;
    } catch (...) {
    }
    try {
        push_thread = nullptr;
    } catch (...) {
        // The thread has ended either way.
    }
    push_handover = nullptr;
}

void CapnpClientImpl::leave_push_behind() noexcept
{
    if (push_thread.get() == nullptr) {
        return;
    }
    // Its pipe is shut down (CapnpClient::dispose): the push thread ends by itself, and is joined
    // here, unless this is that thread (a callback let go of the connection), which then goes on
    // to its end detached. The caller's end of the pipe is closed; its stream stays with the rest
    // of the connection.
    try {
        if (this_push_thread == push_handover.get()) {
            push_thread->detach();
        } else {
            push_thread = nullptr;
        }
    } catch (...) {
        // Nothing more can be done for it.
    }
    const int pipe = push_pipe_fd.exchange(-1, std::memory_order_acq_rel);
    if (pipe >= 0) {
        ::close(pipe);
    }
}

namespace {

// A push thread of the parent process, in a forked child: not in this process, so never joined.
struct ParentsPushThread final : public DroppedObject {
    explicit ParentsPushThread(kj::Own<kj::Thread> parents) : thread(kj::mv(parents)) {}
    void destroy() noexcept override {}
    kj::Own<kj::Thread> thread;
};

}  // namespace

void CapnpClientImpl::leave_push_in_forked_child() noexcept
{
    if (push_thread.get() == nullptr) {
        return;
    }
    keep_for_good(new ParentsPushThread(kj::mv(push_thread)));
    // The caller's end of the pipe, a dead end here, goes with its stream, which is of this loop.
    remove_loop_peer(*thread_loop, push_pipe_fd.exchange(-1, std::memory_order_acq_rel));
    try {
        push_pipe = nullptr;
    } catch (...) {
    }
    push_handover->close_own_in_forked_child();
    push_handover = nullptr;
}

void CapnpClientImpl::close_push_in_forked_child() noexcept
{
    const int pipe = push_pipe_fd.exchange(-1, std::memory_order_acq_rel);
    if (pipe >= 0) {
        ::close(pipe);
    }
    if (push_handover) {
        push_handover->close_own_in_forked_child();
    }
}

void CapnpClientImpl::change_subscription(std::optional<SessionSubscription> subscription)
{
    if (push_thread.get() == nullptr) {
        return;
    }
    push_handover->send(push_pipe_fd.load(std::memory_order_acquire), std::move(subscription));
}

void CapnpClient::enable_push(NetworkPushCallbacks callbacks)
{
    checked_impl("Attempt to enable push on disconnected client").enable_push(std::move(callbacks));
}

void CapnpClient::disable_push()
{
    checked_impl("Attempt to disable push on disconnected client").disable_push();
}

void CapnpClient::subscribe(std::string_view session_name, const SessionCallbacks& callbacks)
{
    CapnpClientImpl& impl = checked_impl("Attempt to call service on disconnected client");
    require_valid_name(session_name, "A session name");
    impl.change_subscription(SessionSubscription{std::string(session_name), callbacks});
}

void CapnpClient::unsubscribe()
{
    checked_impl("Attempt to call service on disconnected client").change_subscription(std::nullopt);
}

}  // namespace kavel::network
