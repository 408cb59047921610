#include "capnp/client/src/wait.hpp"

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

namespace kavel::network {

namespace {

constexpr std::string_view std_exception_prefix = "remote exception: std::exception: ";

// What request_interrupt_check() reaches in one round of wait_interruptibly: the fulfiller that
// ends the round, and whether a check was asked for.
struct CheckRequest {
    kj::PromiseFulfiller<void>& ends_round;
    bool asked = false;
};
// The innermost round of the thread (a check may nest another wait); null outside one.
thread_local CheckRequest* check_request = nullptr;
// A check asked for outside any round (a callback run by a poll of the event loop): the next
// wait of the thread runs it first.
thread_local bool check_asked_outside = false;

// The TurningLoops alive on the thread.
thread_local std::size_t loop_turnings = 0;

// Installs a round's request for as long as it lives, restoring the enclosing one.
class CheckRequestRound {
public:
    explicit CheckRequestRound(CheckRequest& request) : enclosing_(check_request) { check_request = &request; }
    ~CheckRequestRound() { check_request = enclosing_; }
    CheckRequestRound(const CheckRequestRound&) = delete;
    CheckRequestRound& operator=(const CheckRequestRound&) = delete;

private:
    CheckRequest* enclosing_;
};

}  // namespace

void request_interrupt_check() noexcept
{
    if (check_request == nullptr) {
        check_asked_outside = true;
    } else if (!check_request->asked) {
        check_request->asked = true;
        check_request->ends_round.fulfill();
    }
}

TurningLoop::TurningLoop() noexcept { ++loop_turnings; }

void TurningLoop::end() noexcept
{
    if (std::exchange(ended_, true)) {
        return;
    }
    if (--loop_turnings == 0) {
        release_dropped_connections();
    }
}

bool inside_event_callback() noexcept { return loop_turnings != 0; }

namespace {

std::atomic<ThreadSerial> next_serial{1};
// The first serial given in this process since the fork() that made it; 0 in a process that no
// fork made. Every serial below it is a thread of a parent process.
std::atomic<ThreadSerial> first_serial_of_process{0};
// 0 until the thread's first call.
thread_local ThreadSerial serial = 0;

}  // namespace

ThreadSerial this_thread_serial() noexcept
{
    if (serial == 0) {
        serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    }
    return serial;
}

void renew_thread_serial_in_forked_child() noexcept
{
    serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    first_serial_of_process.store(serial, std::memory_order_relaxed);
}

bool made_before_fork(ThreadSerial owner) noexcept
{
    return owner < first_serial_of_process.load(std::memory_order_relaxed);
}

const char* off_owner_thread_message(ThreadSerial owner) noexcept
{
    return made_before_fork(owner) ? forked_child_message : wrong_thread_message;
}

const char* const wrong_thread_message =
    "Attempt to use the connection from a thread other than the one that opened it";

const char* const forked_child_message = "Attempt to use a connection of the parent process in a forked child";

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
        throw std::runtime_error(off_owner_thread_message(scope.owner));
    }
}

void rethrow_failure_of_wait(const WaitScope& scope)
{
    if (!scope.on_owner_thread() && made_before_fork(scope.owner)) {
        throw std::runtime_error(forked_child_message);
    }
    throw;
}

void wait_interruptibly(kj::Promise<void>&& arrived, WaitScope& scope)
{
    // The answer, the timer and a request for a check race; the answer's branch stays pending
    // across rounds, so an answer ends the wait as soon as it arrives, whatever the timer does.
    kj::ForkedPromise<void> answer = arrived.fork();
    if (std::exchange(check_asked_outside, false)) {
        if (const std::shared_ptr<InterruptCheck> check = scope.interrupt_check) {
            try {
                (*check)();
            } catch (...) {
                // The wait ends before it turned the loop: what other threads let go of goes
                // here, as at the end of any other wait (see turning_loop).
                if (!inside_event_callback()) {
                    release_dropped_connections();
                }
                throw;
            }
            // A fork() from the check (a signal handler) leaves the child here.
            require_owner_thread(scope);
        }
    }
    for (;;) {
        kj::PromiseFulfillerPair<void> requested = kj::newPromiseAndFulfiller<void>();
        CheckRequest request{*requested.fulfiller};
        // The round's request is withdrawn before what was let go of goes.
        const bool answered = turning_loop_of(scope, [&] {
            const CheckRequestRound round(request);
            return answer.addBranch()
                .then([] { return true; })
                .exclusiveJoin(scope.timer.afterDelay(interrupt_check_interval).then([] { return false; }))
                .exclusiveJoin(kj::mv(requested.promise).then([] { return false; }))
                .wait(scope.loop);
        });
        // Outside KJ's wait now (what was let go of meanwhile is gone with it), hence outside any
        // event callback. A check asked for in the turn that brought the answer still runs.
        if (answered && !request.asked) {
            return;
        }
        // Held here: the check may replace the connection's check while it runs.
        const std::shared_ptr<InterruptCheck> check = scope.interrupt_check;
        if (check) {
            // What it throws unwinds through `answer`, whose destruction cancels the call.
            (*check)();
        }
        // A fork() from the check (a signal handler) or from a callback of the round (which asks
        // for the check) leaves the child here: the wait ends without turning the loop again.
        require_owner_thread(scope);
        if (answered) {
            return;
        }
    }
}

}  // namespace kavel::network
