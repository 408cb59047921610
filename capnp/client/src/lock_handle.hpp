// The shape of the handles that hold an edit lock of the server (a bookmark's, a memory
// watcher's): a service handle whose capability is the lock, given back as soon as the handle
// lets it go.
//
// Free of Cap'n Proto and KJ, like service_handle.hpp; the members are defined in
// lock_handle_impl.hpp and explicitly instantiated by each lock handle's source file.
#pragma once

#include <memory>

namespace kavel::network {

// Owns one implementation (a ServiceHandleImpl registered with its connection, see
// service_handle_impl.hpp), or none once moved from.
//
// The server holds the lock while any reference to the capability lives. Letting it go
// (destruction, or being overwritten by a move assignment) releases the capability like every
// handle does, and then turns the connection's event loop without blocking, so that the release
// reaches the server before the destructor returns, instead of at the next wait. That poll runs
// only on the connection's thread while it is open, never throws, and is skipped where the
// event loop cannot be turned: inside a wait of the connection (its interrupt check, a callback
// of the server) or inside an event callback. The release then leaves with the running wait.
//
// A lock handle may outlive its connection, and the CapnpClient that made it: after the close
// it has nothing left to release.
template <typename ImplType>
class LockHandle {
public:
    using Impl = ImplType;

    // Holds no lock.
    LockHandle() noexcept;
    explicit LockHandle(std::unique_ptr<Impl> impl) noexcept;
    LockHandle(LockHandle&& other) noexcept;
    // Takes other's implementation (other becomes empty), then gives the lock held before back.
    LockHandle& operator=(LockHandle&& other) noexcept;
    LockHandle(const LockHandle&) = delete;
    LockHandle& operator=(const LockHandle&) = delete;
    ~LockHandle();

    // False once moved from.
    bool has_impl() const noexcept { return impl_ != nullptr; }

protected:
    // The implementation, checked for a request: throws std::runtime_error(empty_text) when the
    // handle is empty, then the checks of every handle (wrong thread, "Attempt to call service
    // on disconnected client" once the connection is closed).
    Impl& checked_impl(const char* empty_text) const;

private:
    static void give_back(Impl* impl) noexcept;

    std::unique_ptr<Impl> impl_;
};

}  // namespace kavel::network
