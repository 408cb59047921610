// The descriptors of a KJ event loop, as a child process made by fork() must treat them.
//
// A child shares with its parent every descriptor it inherits: the loop's epoll instance (its set
// of watched descriptors and their events), its eventfd (the wake-ups from other threads) and the
// connections' sockets. A child that turns the loop, or writes to a socket, acts on the parent's:
// it takes the parent's events and wake-ups, sends on the parent's connections, and a descriptor it
// adds to the shared epoll set is reported to the parent with a pointer that means nothing there.
// So, in the child, before the loop turns again, the loop is made the child's own: its peers (the
// sockets that lead to the parent's servers) become dead ends, and its epoll instance and eventfd
// are replaced, under the same numbers, by fresh ones of the child. When that cannot be done (no
// descriptor left, no /proc), the loop is cut instead: its epoll number becomes a dead end, so that
// every wait on it fails at once, and it can never be used again.
//
// What is done in the child runs in the fork handler, where only async-signal-safe calls are safe:
// no allocation, no stdio, only system calls and a buffer on the stack. The loop's epoll instance
// is read from the loop itself beforehand, as the loop is made.
//
// Internal to the client library.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kavel::network {

// A descriptor that leads to a peer of the parent (a connection's socket, a push thread's pipe),
// with the inode of what it was when recorded: the child replaces it by a dead end.
struct PeerDescriptor {
    int fd = -1;
    ino_t inode = 0;
};

// The inode of `fd`, 0 when it cannot be read.
ino_t inode_of(int fd) noexcept;

// One end of a fresh socket pair whose other end is closed: reads find it closed, writes fail.
// Throws kj::Exception when no descriptor is left, as every other failure to connect does.
int make_dead_end();

// The epoll instance of the calling thread's KJ event loop. Throws kj::Exception when the thread
// has no loop.
int this_threads_epoll();

// In a child process made by fork(), before the loop turns again: puts `dead_end` under each of
// `peers` that is still what it was, then makes the loop whose epoll instance is `epoll` the
// child's own, or else cuts it (see above). True when it was made the child's own.
// Async-signal-safe.
bool make_loop_own_in_forked_child(int epoll, int dead_end, const PeerDescriptor* peers, std::size_t count) noexcept;

}  // namespace kavel::network
