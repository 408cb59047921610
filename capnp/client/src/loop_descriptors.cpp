#include "capnp/client/src/loop_descriptors.hpp"

#include <fcntl.h>
#include <kj/async-unix.h>
#include <kj/debug.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kavel::network {

namespace {

// "/proc/self/<dir>/<fd>" into `path`, without allocating.
void proc_path(char (&path)[64], const char* dir, int fd) noexcept
{
    char digits[16];
    std::size_t count = 0;
    unsigned value = static_cast<unsigned>(fd);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < sizeof digits);
    std::size_t at = 0;
    const auto append = [&](const char* text) {
        while (*text != '\0' && at + 1 < sizeof path) {
            path[at++] = *text++;
        }
    };
    append("/proc/self/");
    append(dir);
    append("/");
    while (count > 0 && at + 1 < sizeof path) {
        path[at++] = digits[--count];
    }
    path[at] = '\0';
}

// What descriptor `fd` is, as its link in /proc/self/fd reads ("anon_inode:[eventfd]",
// "socket:[...]", ...); false when it cannot be read.
bool kind_of(int fd, char (&kind)[64]) noexcept
{
    char path[64];
    proc_path(path, "fd", fd);
    const ssize_t size = ::readlink(path, kind, sizeof kind - 1);
    if (size <= 0) {
        return false;
    }
    kind[size] = '\0';
    return true;
}

bool is_kind(const char (&kind)[64], const char* expected) noexcept { return std::strcmp(kind, expected) == 0; }

// One registration of an epoll instance, as /proc/self/fdinfo shows it:
// "tfd: <fd> events: <hex> data: <hex>  pos:<n> ino:<hex> sdev:<hex>".
struct Registration {
    int fd = -1;
    std::uint32_t events = 0;
    std::uint64_t data = 0;
    ino_t inode = 0;
};

// Finds `name` in [at, end), then reads the number after it (spaces skipped) in `base`; moves `at`
// past it. False when the name or a digit is missing.
bool read_field(const char*& at, const char* end, const char* name, int base, std::uint64_t& value) noexcept
{
    const std::size_t length = std::strlen(name);
    const char* found = at;
    while (found + length <= end && std::memcmp(found, name, length) != 0) {
        ++found;
    }
    if (found + length > end) {
        return false;
    }
    at = found + length;
    while (at < end && *at == ' ') {
        ++at;
    }
    value = 0;
    const char* const first = at;
    for (; at < end; ++at) {
        int digit = -1;
        if (*at >= '0' && *at <= '9') {
            digit = *at - '0';
        } else if (base == 16 && *at >= 'a' && *at <= 'f') {
            digit = *at - 'a' + 10;
        }
        if (digit < 0) {
            break;
        }
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    return at != first;
}

bool parse_registration(const char* at, const char* end, Registration& registration) noexcept
{
    std::uint64_t fd = 0;
    std::uint64_t events = 0;
    std::uint64_t inode = 0;
    if (!read_field(at, end, "tfd:", 10, fd) || !read_field(at, end, "events:", 16, events) ||
        !read_field(at, end, "data:", 16, registration.data) || !read_field(at, end, "ino:", 16, inode)) {
        return false;
    }
    registration.fd = static_cast<int>(fd);
    registration.events = static_cast<std::uint32_t>(events);
    registration.inode = static_cast<ino_t>(inode);
    return true;
}

// Calls `each` with every registration of epoll instance `epoll`, in the order /proc shows them,
// while it returns true. False when they cannot all be read, or `each` returned false. Needs one
// free descriptor; allocates nothing.
template <typename Each>
bool for_each_registration(int epoll, Each&& each) noexcept
{
    char path[64];
    proc_path(path, "fdinfo", epoll);
    const int info = ::open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0) {
        return false;
    }
    char buffer[4096];
    std::size_t held = 0;
    bool whole = true;
    for (;;) {
        const ssize_t got = ::read(info, buffer + held, sizeof buffer - held);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            whole = got == 0;
            break;
        }
        held += static_cast<std::size_t>(got);
        std::size_t line = 0;
        for (std::size_t at = 0; at < held; ++at) {
            if (buffer[at] != '\n') {
                continue;
            }
            Registration registration;
            if (parse_registration(buffer + line, buffer + at, registration) && !each(registration)) {
                whole = false;
                break;
            }
            line = at + 1;
        }
        // A line longer than the buffer is no registration line of any kernel.
        if (!whole || (line == 0 && held == sizeof buffer)) {
            whole = false;
            break;
        }
        std::memmove(buffer, buffer + line, held - line);
        held -= line;
    }
    ::close(info);
    return whole;
}

// The data under which KJ's loop registers its eventfd: an event with it is a wake-up from another
// thread.
constexpr std::uint64_t wake_up_data = 1;

bool is_peer(const Registration& registration, const PeerDescriptor* peers, std::size_t count) noexcept
{
    for (std::size_t at = 0; at < count; ++at) {
        if (peers[at].fd == registration.fd && peers[at].inode == registration.inode) {
            return true;
        }
    }
    return false;
}

// A fresh epoll instance put under `epoll`'s number, watching what `epoll` watches, as the child
// needs it: the peers (dead ends by now) as before, so that their readers see the end; each
// eventfd replaced by a fresh one first, so that the child takes none of the parent's wake-ups; a
// signalfd as before (signals are read per process); anything else of the program's own that the
// parent goes on using (a socket of a client of its own, the idle dead end) muted, so that the
// child's loop never reads from it. Registrations whose descriptor is no longer the same file are
// left out. Needs three free descriptors for a moment.
bool copy_into_own(int epoll, const PeerDescriptor* peers, std::size_t count) noexcept
{
    const int own = ::epoll_create1(EPOLL_CLOEXEC);
    if (own < 0) {
        return false;
    }
    bool copied = for_each_registration(epoll, [&](const Registration& registration) {
        epoll_event event{};
        event.events = registration.events;
        event.data.u64 = registration.data;
        if (!is_peer(registration, peers, count)) {
            if (registration.inode == 0 || inode_of(registration.fd) != registration.inode) {
                return true;
            }
            char kind[64];
            if (!kind_of(registration.fd, kind)) {
                return false;
            }
            if (is_kind(kind, "anon_inode:[eventfd]")) {
                const int fresh = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                if (fresh < 0) {
                    return false;
                }
                const int moved = ::dup3(fresh, registration.fd, O_CLOEXEC);
                ::close(fresh);
                if (moved < 0) {
                    return false;
                }
            } else if (!is_kind(kind, "anon_inode:[signalfd]")) {
                // Still registered, so that KJ's own removal of it succeeds. The kernel reports a
                // hung-up socket whatever the mask: edge-triggered and one-shot it wakes the
                // loop once at most (level-triggered, every wait would return at once), and under
                // the data of a wake-up, which reads the child's own eventfd and nothing else.
                event.events = EPOLLET | EPOLLONESHOT;
                event.data.u64 = wake_up_data;
            }
        }
        return ::epoll_ctl(own, EPOLL_CTL_ADD, registration.fd, &event) == 0;
    });
    copied = copied && ::dup3(own, epoll, O_CLOEXEC) >= 0;
    ::close(own);
    return copied;
}

}  // namespace

ino_t inode_of(int fd) noexcept
{
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

int make_dead_end()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
        KJ_FAIL_SYSCALL("socketpair", errno);
    }
    ::close(pair[1]);
    return pair[0];
}

namespace {

// KJ tells a loop's epoll instance nowhere: the library reads it from the loop, through members
// that KJ keeps private. An explicit instantiation may name a private member, and hands it out
// here through a friend of a tag.
template <typename Tag, typename Tag::Type member>
struct Reach {
    friend typename Tag::Type reached(Tag) { return member; }
};

struct ExecutorsLoop {
    using Type = kj::EventLoop& (kj::Executor::*)() const;
    friend Type reached(ExecutorsLoop);
};
struct LoopsPort {
    using Type = kj::Maybe<kj::EventPort&> kj::EventLoop::*;
    friend Type reached(LoopsPort);
};
struct PortsEpoll {
    using Type = kj::AutoCloseFd kj::UnixEventPort::*;
    friend Type reached(PortsEpoll);
};

template struct Reach<ExecutorsLoop, &kj::Executor::getLoop>;
template struct Reach<LoopsPort, &kj::EventLoop::port>;
template struct Reach<PortsEpoll, &kj::UnixEventPort::epollFd>;

}  // namespace

int this_threads_epoll()
{
    kj::EventLoop& loop = (kj::getCurrentThreadExecutor().*reached(ExecutorsLoop{}))();
    kj::Maybe<kj::EventPort&>& port = loop.*reached(LoopsPort{});
    KJ_IF_MAYBE(events, port) {
        if (auto* unix_port = dynamic_cast<kj::UnixEventPort*>(events)) {
            return (unix_port->*reached(PortsEpoll{})).get();
        }
    }
    KJ_FAIL_REQUIRE("The thread's event loop has no epoll instance");
}

bool make_loop_own_in_forked_child(int epoll, int dead_end, const PeerDescriptor* peers, std::size_t count) noexcept
{
    for (std::size_t at = 0; at < count; ++at) {
        if (peers[at].fd >= 0 && inode_of(peers[at].fd) == peers[at].inode) {
            ::dup3(dead_end, peers[at].fd, O_CLOEXEC);
        }
    }
    if (copy_into_own(epoll, peers, count)) {
        return true;
    }
    // Cut: every wait on the loop now fails (epoll_wait on a socket), and nothing reaches the
    // parent's instance again.
    ::dup3(dead_end, epoll, O_CLOEXEC);
    return false;
}

}  // namespace kavel::network
