// The members of LockHandle (lock_handle.hpp). Internal to the client library.
#pragma once

#include <stdexcept>
#include <utility>

#include "capnp/client/src/lock_handle.hpp"
#include "capnp/client/src/service_handle_impl.hpp"

namespace kavel::network {

// Turns the event loop of `scope` without blocking until no work is left, so that a released
// capability reaches the server now, unless that cannot be done here (see LockHandle): off the
// connection's thread, inside a wait of the connection, or inside an event callback. Never
// throws.
void poll_promptly(WaitScope& scope) noexcept;

template <typename ImplType>
LockHandle<ImplType>::LockHandle() noexcept = default;

template <typename ImplType>
LockHandle<ImplType>::LockHandle(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl))
{
}

template <typename ImplType>
LockHandle<ImplType>::LockHandle(LockHandle&& other) noexcept : impl_(std::move(other.impl_))
{
}

template <typename ImplType>
LockHandle<ImplType>& LockHandle<ImplType>::operator=(LockHandle&& other) noexcept
{
    if (this != &other) {
        std::unique_ptr<Impl> previous = std::move(impl_);
        impl_ = std::move(other.impl_);
        give_back(previous.release());
    }
    return *this;
}

template <typename ImplType>
LockHandle<ImplType>::~LockHandle()
{
    give_back(impl_.release());
}

template <typename ImplType>
ImplType& LockHandle<ImplType>::checked_impl(const char* empty_text) const
{
    if (!impl_) {
        throw std::runtime_error(empty_text);
    }
    impl_->check();
    return *impl_;
}

template <typename ImplType>
void LockHandle<ImplType>::give_back(Impl* impl) noexcept
{
    if (impl == nullptr) {
        return;
    }
    // Read before the implementation goes; only the connection's thread writes it (null once
    // the connection released its handles), so it is read on that thread only.
    WaitScope* scope = this_thread_serial() == impl->registry()->owner() ? impl->wait_scope : nullptr;
    HandleRegistry::dispose(impl);
    if (scope != nullptr) {
        poll_promptly(*scope);
    }
}

}  // namespace kavel::network
