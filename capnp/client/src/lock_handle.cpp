#include "capnp/client/src/lock_handle_impl.hpp"

namespace kavel::network {

void poll_promptly(WaitScope& scope) noexcept
{
    if (!scope.on_owner_thread() || scope.waiting() || inside_event_callback()) {
        // Inside a wait (or an event callback of another connection of this thread) the release
        // leaves with that wait.
        return;
    }
    try {
        turning_loop([&scope] {
            // Counted as a wait: a server callback run by the poll may not close the connection.
            const WaitInProgress counted(scope);
            scope.loop.poll();
        });
    } catch (...) {
        // Nothing more can be done for it: the release leaves with the next wait.
    }
}

}  // namespace kavel::network
