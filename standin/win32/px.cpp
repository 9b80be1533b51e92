/*
 * Gives Linux sockets Winsock-shaped calls. IPv4 addresses and ports pass through exactly as
 * given, in network byte order, and results follow the system calls: -1 with errno on failure.
 * wsa_error turns that errno into a Winsock error number. Most blocking calls retry when
 * interrupted by a signal. An eventfd made by make_wakeup, polled alongside sockets in poll_any,
 * lets another thread wake a waiter with wake. enter_own_network moves the calling thread into a
 * fresh network namespace whose loopback is up.
 */
#include "standin/win32/px.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace px {
namespace {

// The address and port are stored unconverted, so callers must pass them in network byte order.
sockaddr_in ipv4(uint32_t address, uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = port;
    return a;
}

}  // namespace

// CLOEXEC keeps the descriptor from passing into programs this process executes.
int tcp_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Returns a connected pair of local stream sockets in fds, or -1.
int local_stream_pair(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }

int bind_ipv4(int fd, uint32_t address, uint16_t port) {
    // Windows lets a port be bound again while old connections on it linger in
    // TIME_WAIT; on Linux that takes SO_REUSEADDR (which still refuses a port
    // that another socket listens on). Which of the stand-in's own sockets may
    // share a port is decided by Windows' rules before this call (sockets.cpp):
    // SO_REUSEPORT lets the system follow them where they allow more than it would.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // Both options are set before bind, because they only affect binds that come after them.
    sockaddr_in a = ipv4(address, port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// The connect is retried after EINTR; the call returns 0 or -1 with errno.
int connect_ipv4(int fd, uint32_t address, uint16_t port) {
    sockaddr_in a = ipv4(address, port);
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } while (r < 0 && errno == EINTR);
    return r;
}

int listen(int fd, int backlog) { return ::listen(fd, backlog); }

// address and port are written only on success, in network byte order.
int accept_ipv4(int fd, uint32_t* address, uint16_t* port) {
    sockaddr_in a;
    socklen_t length = sizeof a;
    int r;
    do {
        r = ::accept4(fd, reinterpret_cast<sockaddr*>(&a), &length, SOCK_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    if (r >= 0) {
        *address = a.sin_addr.s_addr;
        *port = a.sin_port;
    }
    return r;
}

// Reports the bound address and port. An unbound socket reports port 0.
int local_ipv4(int fd, uint32_t* address, uint16_t* port) {
    sockaddr_in a;
    socklen_t length = sizeof a;
    int r = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    if (r == 0) {
        *address = a.sin_addr.s_addr;
        *port = a.sin_port;
    }
    return r;
}

// Fails with ENOTCONN on an unconnected socket, and the outputs are left untouched.
int peer_ipv4(int fd, uint32_t* address, uint16_t* port) {
    sockaddr_in a;
    socklen_t length = sizeof a;
    int r = ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length);
    if (r == 0) {
        *address = a.sin_addr.s_addr;
        *port = a.sin_port;
    }
    return r;
}

// MSG_NOSIGNAL makes a write to a closed peer return EPIPE instead of raising SIGPIPE. wsa_error
// maps EPIPE to a connection reset.
long send(int fd, const void* buffer, size_t length) {
    ssize_t r;
    do {
        r = ::send(fd, buffer, length, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return (long)r;
}

// Sends without blocking. When the buffer is full it waits indefinitely in poll and tries again.
// It returns the first count accepted, which may be less than length, or -1 on a real error.
long send_what_fits(int fd, const void* buffer, size_t length) {
    for (;;) {
        ssize_t r = ::send(fd, buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return (long)r;
        if (errno == EINTR) continue;
        pollfd p;
        p.fd = fd;
        p.events = POLLOUT;
        p.revents = 0;
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
    }
}

// Returns 0 once the peer has shut down its sending side.
long recv(int fd, void* buffer, size_t length) {
    ssize_t r;
    do {
        r = ::recv(fd, buffer, length, 0);
    } while (r < 0 && errno == EINTR);
    return (long)r;
}

int shutdown(int fd, int how) {
    // how follows Winsock's numbering: 0 receive, 1 send, and any other value both.
    return ::shutdown(fd, how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR);
}

int close(int fd) { return ::close(fd); }

// With on set and seconds 0, close resets the connection instead of closing it gracefully.
int set_linger(int fd, bool on, int seconds) {
    struct linger l;
    l.l_onoff = on ? 1 : 0;
    l.l_linger = seconds;
    return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// name is one of px's opt_ constants, translated here. Any other value fails with ENOPROTOOPT,
// which wsa_error maps to WSAENOPROTOOPT. level_is_tcp must match the option; TCP_NODELAY needs it
// set.
int set_int_option(int fd, int level_is_tcp, int name, int value) {
    int level = level_is_tcp ? IPPROTO_TCP : SOL_SOCKET;
    int option = 0;
    switch (name) {
    case opt_reuseaddr: option = SO_REUSEADDR; break;
    case opt_keepalive: option = SO_KEEPALIVE; break;
    case opt_sndbuf: option = SO_SNDBUF; break;
    case opt_rcvbuf: option = SO_RCVBUF; break;
    case opt_nodelay: option = TCP_NODELAY; break;
    default: errno = ENOPROTOOPT; return -1;
    }
    return ::setsockopt(fd, level, option, &value, sizeof value);
}

int get_no_delay(int fd, bool* on) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) return -1;
    *on = value != 0;
    return 0;
}

// Splits milliseconds into seconds and microseconds. Example: 2500 gives 2 s and 500000 µs; 0
// means no time-out.
int set_timeout(int fd, bool receive, uint32_t milliseconds) {
    struct timeval tv;
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    return ::setsockopt(fd, SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof tv);
}

int poll_readable(int fd, int timeout_ms) {
    pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    int r = ::poll(&p, 1, timeout_ms);
    // Returns 1 when the socket is readable, 0 on time-out and -1 on error. A hang-up also counts
    // as ready.
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int poll_one(int fd, int events, int* ready, int timeout_ms) {
    pollfd p;
    p.fd = fd;
    // Translates px's poll_ flags both ways. The error, hang-up and invalid flags are reported
    // even though they are never requested.
    p.events = (short)(((events & poll_in) ? POLLIN : 0) | ((events & poll_out) ? POLLOUT : 0));
    p.revents = 0;
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    *ready = ((p.revents & POLLIN) ? poll_in : 0) | ((p.revents & POLLOUT) ? poll_out : 0) |
             ((p.revents & POLLERR) ? poll_err : 0) | ((p.revents & POLLHUP) ? poll_hup : 0) |
             ((p.revents & POLLNVAL) ? poll_nval : 0);
    return r;
}

// The idle time, interval and probe count are set only when enabling; turning keepalive off leaves
// them as they were.
int set_keepalive(int fd, bool on, int idle_s, int interval_s, int probes) {
    int enable = on ? 1 : 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &enable, sizeof enable) != 0) return -1;
    if (!on) return 0;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0) return -1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0) return -1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Reads the current settings; the TCP values are returned even when keepalive is off.
int get_keepalive(int fd, bool* on, int* idle_s, int* interval_s, int* probes) {
    int enable = 0;
    socklen_t length = sizeof enable;
    if (::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &enable, &length) != 0) return -1;
    *on = enable != 0;
    length = sizeof *idle_s;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle_s, &length) != 0) return -1;
    length = sizeof *interval_s;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval_s, &length) != 0) return -1;
    length = sizeof *probes;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, probes, &length);
}

long recv_now(int fd, void* buffer, size_t length, bool* would_block) {
    ssize_t r;
    do {
        r = ::recv(fd, buffer, length, MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    *would_block = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return (long)r;
}

// Returns the number of bytes queued for reading, or -1.
long unread_bytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? (long)n : -1;
}

long send_now(int fd, const void* buffer, size_t length, bool* would_block) {
    ssize_t r;
    do {
        r = ::send(fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    *would_block = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return (long)r;
}

// A nonblocking counter. Each wake adds 1, and a poll sees it as readable while the count is
// nonzero.
int make_wakeup() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void wake(int wakeup_fd) {
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeup_fd, &one, sizeof one);
    (void)ignored;
}

void drain_wakeup(int wakeup_fd) {
    uint64_t value;
    // One read returns the whole count and resets it to zero, so a single drain clears any number
    // of wakes. When the count is already zero, the read fails with EAGAIN instead of blocking.
    ssize_t ignored = ::read(wakeup_fd, &value, sizeof value);
    (void)ignored;
}

// When for_send is null, every descriptor is watched for reading. ready[i] is true for any event,
// including an error or hang-up, so the caller learns of those from its next call. Returns the
// number ready, 0 on time-out or -1.
int poll_any(const int* fds, const bool* for_send, size_t count, bool* ready, int timeout_ms) {
    std::vector<pollfd> p(count);
    for (size_t i = 0; i < count; ++i) {
        p[i].fd = fds[i];
        p[i].events = for_send != nullptr && for_send[i] ? POLLOUT : POLLIN;
        p[i].revents = 0;
    }
    int r;
    do {
        r = ::poll(p.data(), p.size(), timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    for (size_t i = 0; i < count; ++i) ready[i] = p[i].revents != 0;
    return r;
}

namespace {

bool write_proc_file(const char* path, const char* text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const size_t length = std::strlen(text);
    // A single write must take all of the text, or the call fails.
    const bool written = ::write(fd, text, length) == (ssize_t)length;
    ::close(fd);
    return written;
}

// A new network namespace starts with its loopback down. The current flags are read first so only
// IFF_UP is added.
bool bring_loopback_up() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = (short)(request.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

}  // namespace

uint64_t network_id() {
    struct stat status;
    // The inode of the thread's network namespace identifies it, so threads in the same namespace
    // get equal values. Returns 0 when it cannot be read.
    return ::stat("/proc/thread-self/ns/net", &status) == 0 ? (uint64_t)status.st_ino : 0;
}

int enter_own_network() {
    // Kept to go back to when the new namespace cannot be made usable.
    const int previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // First tries without a user namespace, which needs the privilege to administer the network.
    if (::unshare(CLONE_NEWNET) == 0) {
        if (bring_loopback_up()) {
            if (previous >= 0) ::close(previous);
            return 0;
        }
        if (previous >= 0) {
            ::setns(previous, CLONE_NEWNET);
            ::close(previous);
        }
        return -1;
    }
    if (previous >= 0) ::close(previous);
    // Only a refusal for lack of privilege is retried, by creating a user namespace as well; any
    // other error ends the attempt.
    if (errno != EPERM) return -1;
    // The same user and group inside, so that files keep their owners; this
    // namespace holds the privilege the network namespace needs.
    const unsigned uid = (unsigned)::getuid();
    const unsigned gid = (unsigned)::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return -1;
    char map[64];
    // Maps one ID, the caller's, onto itself, so "1000 1000 1\n" for uid 1000.
    std::snprintf(map, sizeof map, "%u %u 1\n", uid, uid);
    bool mapped = write_proc_file("/proc/self/uid_map", map);
    std::snprintf(map, sizeof map, "%u %u 1\n", gid, gid);
    // setgroups must say "deny" before an unprivileged process may write gid_map. The uid_map
    // result is combined last, so each file is still attempted.
    mapped = write_proc_file("/proc/self/setgroups", "deny") && write_proc_file("/proc/self/gid_map", map) && mapped;
    return mapped && bring_loopback_up() ? 0 : -1;
}

int wsa_error(int e) {
    // Any errno not listed becomes WSAEINVAL, and both EBADF and ENOTSOCK give WSAENOTSOCK.
    switch (e) {
    case EINTR: return 10004;         // WSAEINTR
    case EBADF: return 10038;         // WSAENOTSOCK
    case EACCES: return 10013;        // WSAEACCES
    case EFAULT: return 10014;        // WSAEFAULT
    case EINVAL: return 10022;        // WSAEINVAL
    case EMFILE: return 10024;        // WSAEMFILE
    case EAGAIN: return 10060;        // WSAETIMEDOUT (a receive time-out on a blocking socket)
    case ENOTSOCK: return 10038;      // WSAENOTSOCK
    case EADDRINUSE: return 10048;    // WSAEADDRINUSE
    case EADDRNOTAVAIL: return 10049; // WSAEADDRNOTAVAIL
    case ECONNABORTED: return 10053;  // WSAECONNABORTED
    case ECONNRESET: return 10054;    // WSAECONNRESET
    case EPIPE: return 10054;         // WSAECONNRESET
    case ENOBUFS: return 10055;       // WSAENOBUFS
    case ENOTCONN: return 10057;      // WSAENOTCONN
    case ETIMEDOUT: return 10060;     // WSAETIMEDOUT
    case ECONNREFUSED: return 10061;  // WSAECONNREFUSED
    case ENETUNREACH: return 10051;   // WSAENETUNREACH
    case EHOSTUNREACH: return 10065;  // WSAEHOSTUNREACH
    case ENOPROTOOPT: return 10042;   // WSAENOPROTOOPT
    default: return 10022;            // WSAEINVAL
    }
}

}  // namespace px
