// The shape every service handle shares: a move-only owner of one implementation object, which
// holds a capability of the connection and a pointer to the connection's wait scope.
//
// This header stays free of Cap'n Proto and KJ, like client.hpp: the implementation types are
// only declared here and defined in service_handle_impl.hpp, which the client library alone
// includes. Each handle class explicitly instantiates its base in its own source file.
#pragma once

#include <memory>

namespace kavel::network {

// The implementation of a handle over the generated interface `Interface` (a generated client
// and the wait scope); defined in service_handle_impl.hpp.
template <typename Interface>
class ServiceHandleImpl;

// Base of every handle class. Owns one implementation, or none once moved from (an empty
// handle may only be destroyed or assigned to).
//
// Destroying a handle never fails and never touches the wait scope: its capability is released
// on the connection's thread while the connection is open; once the connection is closed it was
// already released by the connection. Destroyed on another thread while the connection is open,
// the implementation is handed to the connection's thread, which releases it after its next wait
// or when the connection closes (KJ objects may only be destroyed on their own thread).
template <typename ImplType>
class ServiceHandle {
public:
    using Impl = ImplType;

    // Takes the implementation over; every operation that makes a handle builds it this way.
    explicit ServiceHandle(std::unique_ptr<Impl> impl) noexcept;
    ServiceHandle(ServiceHandle&& other) noexcept;
    // Takes other's implementation (other becomes empty), then disposes of the one held before.
    ServiceHandle& operator=(ServiceHandle&& other) noexcept;
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    ~ServiceHandle();

    // False only for a handle that was moved from.
    bool has_impl() const noexcept { return impl_ != nullptr; }

protected:
    // The implementation, checked for a request: throws std::runtime_error when the handle is
    // empty, when called off the connection's thread, and "Attempt to call service on
    // disconnected client" once the connection is closed.
    Impl& checked_impl() const;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavel::network
