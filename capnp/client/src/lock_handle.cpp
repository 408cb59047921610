#include "capnp/client/src/lock_handle_impl.hpp"

namespace kavel::network {

void poll_promptly(WaitScope& scope) noexcept
{
    if (!scope.on_owner_thread() || scope.waiting()) {
        // Inside a wait the release leaves with that wait.
        return;
    }
    try {
        // Counted as a wait: a server callback run by the poll may not close the connection.
        const WaitInProgress counted(scope);
        scope.loop.poll();
    } catch (...) {
        // Refused inside an event callback (of another connection of this thread): the release
        // leaves with the wait that runs that callback.
        return;
    }
    release_dropped_connections();
}

}  // namespace kavel::network
