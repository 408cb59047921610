// Objects of one thread's event loop let go of on another thread, and the connections that the
// thread opened.
//
// KJ objects may only be destroyed on the thread of their event loop. So a connection, a handle,
// an answer or request handed out, or the loop itself, when let go of on another thread, is
// handed to its own thread, which destroys it after its next wait (release_dropped_connections,
// wait.hpp), or when it ends. If its thread has ended already, or is a thread of the parent
// process (in a child made by fork(), whose KJ objects, sockets and loops are the parent's too),
// it is kept for good: never destroyed, but reachable, as everything the process holds on purpose.
// A connection is the exception there: one of the thread that forked, whose loop the child made
// its own, goes to that thread's list in the child (in_forked_child).
//
// A connection still open when its thread ends is closed there and then, wherever its
// CapnpClient is by then (see ConnectionSlot), so that the thread's event loop goes with the
// thread.
//
// Internal to the client library.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "capnp/client/src/client.hpp"

namespace kavel::network {

// Something that can be handed to its thread.
class DroppedObject {
public:
    DroppedObject(const DroppedObject&) = delete;
    DroppedObject& operator=(const DroppedObject&) = delete;

    // On its thread, outside event callbacks: destroys the object. Never throws.
    virtual void destroy() noexcept = 0;
    // True while it may not be destroyed yet: one of its waits or callbacks is on the stack.
    virtual bool in_use() const noexcept { return false; }

protected:
    DroppedObject() = default;
    ~DroppedObject() = default;

private:
    friend class DroppedObjects;
    friend void keep_for_good(DroppedObject* object) noexcept;

    // The next object of the list it is in: its thread's, or those kept for good.
    DroppedObject* next_dropped_ = nullptr;
};

// What a CapnpClient holds of its open connection (client_impl.hpp).
class ConnectionSlot;

// The objects of one thread that other threads let go of, waiting for that thread to destroy
// them; also the connections that the thread itself dropped from inside one of their waits or
// callbacks (a listener that lets go of its connection), or from inside an event callback, whose
// objects were then in use. And the connections the thread opened that are still open. Shared by
// the thread and its objects, so that a dropping thread can still reach it after the owner has
// ended. Thread-safe.
class DroppedObjects {
public:
    explicit DroppedObjects(ThreadSerial owner) : owner_(owner) {}
    DroppedObjects(const DroppedObjects&) = delete;
    DroppedObjects& operator=(const DroppedObjects&) = delete;

    // The thread whose objects these are.
    ThreadSerial owner() const noexcept { return owner_; }

    // From any thread: queues `object` for the owner thread. False when that thread has ended:
    // the caller keeps `object` (keep_for_good).
    bool hand_over(DroppedObject* object) noexcept;

    // On the owner thread, outside event callbacks: destroys what was handed over, but for the
    // objects in use, which stay for a later release.
    void release() noexcept;

    // On the owner thread: lists a connection it has just opened, which its end closes if it is
    // still open then.
    void opened(const std::shared_ptr<ConnectionSlot>& slot);
    // On the owner thread: unlists a connection about to be closed.
    void closing(const ConnectionSlot& slot) noexcept;
    // From another thread, for a CapnpClient let go of there: while the owner thread lives,
    // unlists the connection, shuts its sockets down (the server sees the close now) and hands
    // it to the owner thread, which destroys it at its next wait or end. False once the owner
    // thread has ended: its end closed the connection, or is closing it, or left it to its
    // owner, who did not close it (see ConnectionSlot).
    bool hand_over_connection(ConnectionSlot& slot) noexcept;

    // On the owner thread as it ends: closes the connections still open (but those whose owner
    // closes them itself), then destroys what was handed over; later drops keep theirs.
    void end_of_thread() noexcept;

    // In a child process made by fork(), from the fork handler, on the list of the thread that
    // forked as the parent left it: `heir` is the thread's list in the child when the fork
    // handler made the thread's event loop the child's own, null when it did not (the loop was
    // cut, or stays the parent's). Takes no lock.
    void left_in_forked_child(std::shared_ptr<DroppedObjects> heir) noexcept;

    // Where the KJ objects of a connection opened on `thread` (a list of a parent process) are
    // in a child process made by fork(). Either
    // - `thread` is that of another thread of the parent, which is not in this process: nothing
    //   turns their event loop here (`lives` null, `loop_turns` false);
    // - or the thread that forked made their loop its own, which turns here: they may only be
    //   destroyed on the thread of `lives`, this process's list of that thread;
    // - or the thread that forked kept their loop as it was (cut, or the parent's), and its
    //   queued events may still run (`lives` null, `loop_turns` true).
    // Across several forks, follows the heirs of each generation.
    struct InForkedChild {
        std::shared_ptr<DroppedObjects> lives;
        bool loop_turns = false;
    };
    static InForkedChild in_forked_child(const std::shared_ptr<DroppedObjects>& thread) noexcept;

private:
    DroppedObject* take(bool ending) noexcept;
    void hand_over_locked(DroppedObject* object) noexcept;

    const ThreadSerial owner_;
    std::mutex mutex_;
    bool ended_ = false;
    DroppedObject* first_ = nullptr;
    std::atomic<bool> pending_{false};
    // The connections open, by slot; taken by the thread's end.
    std::unordered_map<const ConnectionSlot*, std::shared_ptr<ConnectionSlot>> open_;
    // Written by the fork handler alone, before the child has other threads (left_in_forked_child).
    std::shared_ptr<DroppedObjects> heir_;
    bool forked_here_ = false;
};

// Keeps `object`, whose thread has ended or is the parent process's, for good. Takes no lock.
void keep_for_good(DroppedObject* object) noexcept;

}  // namespace kavel::network
