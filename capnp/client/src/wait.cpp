#include "capnp/client/src/wait.hpp"

#include <atomic>
#include <string>
#include <string_view>

namespace kavel::network {

namespace {

constexpr std::string_view std_exception_prefix = "remote exception: std::exception: ";

}  // namespace

ThreadSerial this_thread_serial() noexcept
{
    static std::atomic<ThreadSerial> next{1};
    thread_local const ThreadSerial serial = next.fetch_add(1, std::memory_order_relaxed);
    return serial;
}

const char* const wrong_thread_message =
    "Attempt to use the connection from a thread other than the one that opened it";

void rethrow_kj_exception(const kj::Exception& exception)
{
    const kj::StringPtr description = exception.getDescription();
    std::string message(description.begin(), description.size());
    if (exception.getType() == kj::Exception::Type::DISCONNECTED) {
        throw ConnectionError(message);
    }
    if (std::string_view(message).substr(0, std_exception_prefix.size()) ==
        std_exception_prefix) {
        message.erase(0, std_exception_prefix.size());
    }
    throw std::runtime_error(message);
}

void require_owner_thread(const WaitScope& scope)
{
    if (!scope.on_owner_thread()) {
        throw std::runtime_error(wrong_thread_message);
    }
}

void wait_interruptibly(kj::Promise<void>&& arrived, WaitScope& scope)
{
    // The answer and the timer race; the answer's branch stays pending across rounds, so an
    // answer ends the wait as soon as it arrives, whatever the timer does.
    kj::ForkedPromise<void> answer = arrived.fork();
    for (;;) {
        const bool answered = answer.addBranch()
                                  .then([] { return true; })
                                  .exclusiveJoin(scope.timer.afterDelay(interrupt_check_interval).then([] {
                                      return false;
                                  }))
                                  .wait(scope.loop);
        // Outside KJ's wait now, hence outside any event callback.
        release_dropped_connections();
        if (answered) {
            return;
        }
        // Held here: the check may replace the connection's check while it runs.
        const std::shared_ptr<InterruptCheck> check = scope.interrupt_check;
        if (check) {
            // What it throws unwinds through `answer`, whose destruction cancels the call.
            (*check)();
        }
    }
}

}  // namespace kavel::network
