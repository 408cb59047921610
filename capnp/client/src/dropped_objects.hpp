// Objects of one thread's event loop let go of on another thread.
//
// KJ objects may only be destroyed on the thread of their event loop. So a connection, a handle,
// an answer or request handed out, or the loop itself, when let go of on another thread, is
// handed to its own thread, which destroys it after its next wait (release_dropped_connections,
// wait.hpp), or when it ends. If its thread has ended already, it is kept for good: never
// destroyed, but reachable, as everything the process holds on purpose.
//
// Internal to the client library.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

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

// The objects of one thread that other threads let go of, waiting for that thread to destroy
// them; also the connections that the thread itself dropped from inside one of their waits or
// callbacks (a listener that lets go of its connection), whose objects were then in use. Shared by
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

    // On the owner thread as it ends: destroys what was handed over; later drops keep theirs.
    void end_of_thread() noexcept;

private:
    DroppedObject* take(bool ending) noexcept;

    const ThreadSerial owner_;
    std::mutex mutex_;
    bool ended_ = false;
    DroppedObject* first_ = nullptr;
    std::atomic<bool> pending_{false};
};

// Keeps `object`, whose thread has ended, for good.
void keep_for_good(DroppedObject* object) noexcept;

}  // namespace kavel::network
