// The POSIX socket calls behind the stand-in's Windows Sockets, with plain
// types only, so that no file needs both the POSIX and the Windows socket
// declarations. Each returns what POSIX returns; failures leave errno set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace px {

int tcp_socket();
// A connected pair of local stream sockets (the two ends of a named pipe).
int local_stream_pair(int fds[2]);
// IPv4 addresses and ports in network byte order, as they sit in a sockaddr_in.
int bind_ipv4(int fd, uint32_t address, uint16_t port);
int connect_ipv4(int fd, uint32_t address, uint16_t port);
int listen(int fd, int backlog);
int accept_ipv4(int fd, uint32_t* address, uint16_t* port);
int local_ipv4(int fd, uint32_t* address, uint16_t* port);
int peer_ipv4(int fd, uint32_t* address, uint16_t* port);
long send(int fd, const void* buffer, size_t length);
// A blocking send as Windows Sockets may make it: waits until the socket takes
// data, then returns what it took, which can be less than `length`.
long send_what_fits(int fd, const void* buffer, size_t length);
long recv(int fd, void* buffer, size_t length);
int shutdown(int fd, int how);  // 0 receive, 1 send, 2 both
int close(int fd);
int set_linger(int fd, bool on, int seconds);
int set_int_option(int fd, int level_is_tcp, int name, int value);
int set_timeout(int fd, bool receive, uint32_t milliseconds);
int poll_readable(int fd, int timeout_ms);  // 1 readable, 0 not, -1 error
// poll(2) on one descriptor with the poll_* bits below: the number of ready
// descriptors (0 or 1) with *ready set, or -1.
enum { poll_in = 1, poll_out = 2, poll_err = 4, poll_hup = 8, poll_nval = 16 };
int poll_one(int fd, int events, int* ready, int timeout_ms);
// TCP keepalive: SO_KEEPALIVE, then idle time, probe interval (seconds) and
// probe count when on.
int set_keepalive(int fd, bool on, int idle_s, int interval_s, int probes);
// The keepalive settings of a socket as the system holds them.
int get_keepalive(int fd, bool* on, int* idle_s, int* interval_s, int* probes);
int get_no_delay(int fd, bool* on);

// A receive that never blocks: -1 with would_block set when nothing is there.
long recv_now(int fd, void* buffer, size_t length, bool* would_block);
// Bytes received and not yet read (FIONREAD); -1 on failure.
long unread_bytes(int fd);
// A send that never blocks: -1 with would_block set when no room is there.
long send_now(int fd, const void* buffer, size_t length, bool* would_block);

// A descriptor that wakes a poll (eventfd).
int make_wakeup();
void wake(int wakeup_fd);
void drain_wakeup(int wakeup_fd);
// Waits until one of `fds` is readable (or, where `for_send` is set, has room
// to send), closed or failed, or the wakeup fires; sets ready[i] for each such
// descriptor. -1 on failure.
int poll_any(const int* fds, const bool* for_send, size_t count, bool* ready, int timeout_ms);

// Moves the calling thread, and the threads it starts from then on, into a
// network namespace of its own whose loopback is up. Without the privilege
// for that, a single-threaded process first enters a user namespace of its own
// (same user and group). 0, or -1 with the thread left in its network (but
// for a user namespace entered whose maps could not then be written).
int enter_own_network();
// Which network the calling thread is in (its namespace's inode number; 0 when
// it cannot be told): sockets of different networks never share a port.
uint64_t network_id();

// Windows Sockets error code for an errno value.
int wsa_error(int errno_value);

// Option names for set_int_option.
enum { opt_reuseaddr, opt_keepalive, opt_sndbuf, opt_rcvbuf, opt_nodelay };

}  // namespace px
