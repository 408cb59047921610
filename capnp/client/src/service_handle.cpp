#include "capnp/client/src/service_handle_impl.hpp"

#include <string>

namespace kavel::network {

namespace {

const char* const disconnected_text = "Attempt to call service on disconnected client";

}  // namespace

unsigned int data_field_size(std::size_t size)
{
    constexpr std::size_t largest = (std::size_t{1} << capnp::BLOB_SIZE_BITS) - 1;
    if (size > largest) {
        throw std::length_error("Buffer of " + std::to_string(size) +
                                " bytes exceeds the largest Data field of a message (" +
                                std::to_string(largest) + " bytes)");
    }
    return static_cast<unsigned int>(size);
}

HandleLink::HandleLink(std::shared_ptr<HandleRegistry> registry) : registry_(std::move(registry))
{
    const std::lock_guard<std::mutex> lock(registry_->mutex_);
    if (registry_->closed_) {
        state_ = State::released;
        throw std::runtime_error(disconnected_text);
    }
    registry_->add_locked(this);
}

void HandleLink::destroy() noexcept
{
    HandleRegistry::dispose(this);
}

HandleLink::~HandleLink()
{
    // Normally unregistered by dispose() or close(); still registered only when the
    // implementation's construction failed after this base was built.
    const std::lock_guard<std::mutex> lock(registry_->mutex_);
    if (state_ == State::linked) {
        registry_->remove_locked(this);
    }
}

void HandleLink::check_usable(const WaitScope* wait_scope) const
{
    // The thread first: wait_scope is only written on the connection's thread.
    if (this_thread_serial() != registry_->owner()) {
        throw std::runtime_error(off_owner_thread_message(registry_->owner()));
    }
    if (wait_scope == nullptr) {
        throw std::runtime_error(disconnected_text);
    }
    require_owner_thread(*wait_scope);
}

void HandleRegistry::add_locked(HandleLink* link)
{
    link->previous_ = nullptr;
    link->next_ = first_;
    if (first_ != nullptr) {
        first_->previous_ = link;
    }
    first_ = link;
}

void HandleRegistry::remove_locked(HandleLink* link)
{
    if (link->previous_ != nullptr) {
        link->previous_->next_ = link->next_;
    } else {
        first_ = link->next_;
    }
    if (link->next_ != nullptr) {
        link->next_->previous_ = link->previous_;
    }
    link->previous_ = nullptr;
    link->next_ = nullptr;
}

void HandleRegistry::close() noexcept
{
    std::unique_lock<std::mutex> lock(mutex_);
    close(lock);
}

bool HandleRegistry::close_in_forked_child() noexcept
{
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return false;
    }
    close(lock);
    return true;
}

void HandleRegistry::close(std::unique_lock<std::mutex>& lock) noexcept
{
    closed_ = true;
    while (first_ != nullptr) {
        HandleLink* link = first_;
        remove_locked(link);
        link->state_ = HandleLink::State::releasing;
        // Unlocked while releasing: releasing a capability may run arbitrary destructors (a
        // listener owned by a callback capability), which may dispose of other handles.
        lock.unlock();
        link->release_capabilities();
        lock.lock();
        link->state_ = HandleLink::State::released;
        if (link->handed_over_) {
            lock.unlock();
            delete link;
            lock.lock();
        }
    }
}

void HandleRegistry::dispose(HandleLink* link) noexcept
{
    if (link == nullptr) {
        return;
    }
    if (made_before_fork(link->registry_->owner())) {
        // In a forked child: the capability and the registry are the parent's, whose threads
        // (they may have held the registry's lock at the fork) are not in this process.
        keep_for_good(link);
        return;
    }
    // Keeps the registry alive while its mutex is held, whatever happens to `link`.
    const std::shared_ptr<HandleRegistry> registry = link->registry_;
    std::unique_lock<std::mutex> lock(registry->mutex_);
    switch (link->state_) {
    case HandleLink::State::linked:
        if (this_thread_serial() != registry->owner()) {
            // Its KJ objects may only be released on the connection's thread: handed to it, or,
            // when it has ended, left to the registry, which frees it if the connection closes.
            if (!registry->thread_->hand_over(link)) {
                link->handed_over_ = true;
            }
            return;
        }
        registry->remove_locked(link);
        link->state_ = HandleLink::State::released;
        lock.unlock();
        link->release_capabilities();
        break;
    case HandleLink::State::releasing:
        // The connection is closing on its thread and frees it when done.
        link->handed_over_ = true;
        return;
    case HandleLink::State::released:
        lock.unlock();
        break;
    }
    delete link;
}

}  // namespace kavel::network
