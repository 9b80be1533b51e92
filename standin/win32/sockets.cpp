// Windows Sockets on POSIX sockets. A socket is a kernel object behind a
// handle, so it can also be used where a file handle is expected.
#include "standin/fakes/controls_state.h"
#include "standin/win32/kernel_objects.h"
#include "standin/win32/px.h"
#include "standin/win32/socket_object.h"
#include "standin/fakes/standin_control.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace standin {

namespace {

// Windows' rules for two sockets on one port (its table of address sharing
// with SO_REUSEADDR and SO_EXCLUSIVEADDRUSE), kept over the stand-in's own
// bound sockets: the system below lets any of them share a port (px::bind_ipv4),
// and this table alone says which binds succeed.
struct Binding {
    // Copied from the socket's network field; overlaps() compares it first, so sockets made in
    // different networks never conflict, even on the same address and port.
    uint64_t network;
    uint32_t address;  // network order; 0: every address (the wildcard)
    uint16_t port;     // network order
    // Taken from the socket's sharing field when bind runs, so a later setsockopt on that socket
    // leaves its recorded row unchanged.
    SocketObject::Sharing sharing;
};

// Guards bindings(). bind() holds it across the conflict check, px::bind_ipv4 and the insert, so
// two binds racing for one port cannot both pass the check before either is recorded.
std::mutex g_bindings_lock;
// Allocated once and never deleted, so it is still usable by SocketObject destructors that run
// while the program exits.
std::map<const SocketObject*, Binding>& bindings() {
    static auto* b = new std::map<const SocketObject*, Binding>;
    return *b;
}

// What a second bind meets where a first one holds an overlapping address (the
// same port, and the same address or the wildcard on either side): 0 when it
// succeeds, else its error. Rows are the second bind, columns the first, each
// with no option, SO_REUSEADDR, SO_EXCLUSIVEADDRUSE, on the wildcard (W) or a
// specific address (S). 'C' is Windows' check that both belong to one account,
// which every socket here passes: they are all this process's.
int sharing_error(const Binding& second, const Binding& first) {
    // Six rows of six letters, plus the string's terminating NUL, hence the 7. Only 'U' and 'D'
    // are errors; 'S' and 'C' both fall to the default case and succeed.
    static const char kTable[6][7] = {
        // first: N-W N-S R-W R-S X-W X-S
        "USUSUS",  // second N-W
        "CUCDDU",  // second N-S
        "DSSSDS",  // second R-W
        "CDSSDD",  // second R-S
        "UUUUUU",  // second X-W
        "CUCUDU",  // second X-S
    };
    auto index = [](const Binding& b) { return static_cast<int>(b.sharing) * 2 + (b.address != 0 ? 1 : 0); };
    // Example: a second bind with SO_REUSEADDR on the wildcard (row 2, "DSSSDS") against a first
    // with SO_EXCLUSIVEADDRUSE on a specific address (column 5) reads 'S' and returns 0. A second
    // with no option on a specific address (row 1) against an exclusive wildcard (column 4) reads
    // 'D' and returns WSAEACCES.
    switch (kTable[index(second)][index(first)]) {
    case 'U': return WSAEADDRINUSE;
    case 'D': return WSAEACCES;
    default: return 0;
    }
}

// A wildcard address (0) on either side overlaps every address on that port.
bool overlaps(const Binding& a, const Binding& b) {
    return a.network == b.network && a.port == b.port && (a.address == 0 || b.address == 0 || a.address == b.address);
}

// Erasing a socket that has no entry does nothing, so this may run both from close_now and again
// from the destructor.
void forget_binding(const SocketObject* socket) {
    std::lock_guard<std::mutex> guard(g_bindings_lock);
    bindings().erase(socket);
}

}  // namespace

// Runs when the last shared_ptr is released. That can be well after closesocket, when a blocked
// call still holds the object, and that is why the descriptor is closed here and not in close_now.
SocketObject::~SocketObject() {
    forget_binding(this);
    px::close(fd);
}

void SocketObject::close_now() {
    // Only the first caller goes past this point, so the binding is dropped and the shutdown sent
    // once.
    if (closed.exchange(true)) return;
    forget_binding(this);  // the port is free again at once, as closesocket frees it
    // Wakes every call blocked on the socket. An abortive close must not send
    // the orderly end first: the peer is to see a reset, as on Windows.
    px::shutdown(fd, abortive_close ? 0 : 2);
}

// A SOCKET is the handle value itself, as socket() and accept() return it from insert_handle.
std::shared_ptr<SocketObject> find_socket(SOCKET s) {
    return find_as<SocketObject>(reinterpret_cast<HANDLE>(s));
}

// Uses peek_handle, so asking about a value that is not open is not logged as a closed-value use.
// Returns -1 when the value names no socket or the socket has been closed.
long unread_socket_bytes(SOCKET s) {
    auto object = std::dynamic_pointer_cast<SocketObject>(peek_handle(reinterpret_cast<HANDLE>(s)));
    if (!object || object->closed) return -1;
    return px::unread_bytes(object->fd);
}

namespace {

// The number of successful WSAStartup calls not yet matched by a WSACleanup. The socket calls need
// it to be above zero.
std::atomic<int> g_startups{0};

bool started(int* error) {
    if (g_startups.load() > 0) return true;
    *error = WSANOTINITIALISED;
    return false;
}

// Common entry of the socket calls: hook, fault, start-up check, socket lookup.
std::shared_ptr<SocketObject> socket_call(const char* function, SOCKET s) {
    DWORD injected;
    // Where enter() reports an injected failure, the call fails with that error and does nothing
    // else.
    if (enter(function, &injected)) {
        set_error(injected);
        return nullptr;
    }
    int error;
    // The start-up check comes before the lookup, so an unstarted library reports
    // WSANOTINITIALISED even for a value that is not a socket.
    if (!started(&error)) {
        set_error((DWORD)error);
        return nullptr;
    }
    std::shared_ptr<SocketObject> object = find_socket(s);
    if (!object) set_error(WSAENOTSOCK);
    return object;
}

// SO_REUSEADDR or SO_EXCLUSIVEADDRUSE, for the socket's next bind. The two
// exclude each other: one cannot be turned on while the other is (EINVAL).
int set_sharing(SocketObject& object, bool exclusive, bool on) {
    using Sharing = SocketObject::Sharing;
    const Sharing wanted = exclusive ? Sharing::exclusive : Sharing::reuse;
    const Sharing now = object.sharing.load();
    // Example: turning SO_EXCLUSIVEADDRUSE on while SO_REUSEADDR is on fails with EINVAL. Turning
    // off the option that is not current leaves the sharing as it is, so turning SO_REUSEADDR off
    // while exclusive is set succeeds and changes nothing.
    if (on && now != Sharing::none && now != wanted) {
        errno = EINVAL;
        return -1;
    }
    if (on)
        object.sharing = wanted;
    else if (now == wanted)
        object.sharing = Sharing::none;
    return 0;
}

// Translates the errno left by the last px call. It must run before anything else can overwrite
// errno.
int fail_with_errno() {
    set_error((DWORD)px::wsa_error(errno));
    return SOCKET_ERROR;
}

}  // namespace
}  // namespace standin

using namespace standin;

int WSAStartup(WORD requested, LPWSADATA data) {
    DWORD injected;
    // WSAStartup reports failure through its return value, so the injected error is returned
    // rather than set as the last error.
    if (enter("WSAStartup", &injected)) return (int)injected;
    // LOBYTE is the major version, so any request for major version 0 is refused.
    if (LOBYTE(requested) < 1) return WSAVERNOTSUPPORTED;
    // As Windows does: the version asked for, unless the system's highest is lower.
    WORD highest = granted_winsock_version();
    // Puts the major version above the minor for comparison: 2.2 (0x0202) gives 514 and 1.1
    // (0x0101) gives 257. With a system highest of 1.1 and a request for 2.2, 1.1 is granted.
    auto order = [](WORD v) { return LOBYTE(v) * 256 + HIBYTE(v); };
    WORD granted = order(requested) < order(highest) ? requested : highest;
    std::memset(data, 0, sizeof *data);
    data->wVersion = granted;
    // The reported highest version stays 2.2 whatever version was granted.
    data->wHighVersion = 0x0202;
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    // Counted only when start-up succeeds, so each success needs its own WSACleanup.
    ++g_startups;
    return 0;
}

int WSACleanup() {
    DWORD injected;
    if (enter("WSACleanup", &injected)) {
        set_error(injected);
        return SOCKET_ERROR;
    }
    int current = g_startups.load();
    // Decrements only while the count is positive. A failed compare_exchange_weak reloads current
    // and the loop retries, so concurrent cleanups never push the count below zero.
    while (current > 0 && !g_startups.compare_exchange_weak(current, current - 1)) {
    }
    if (current <= 0) {
        set_error(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    return 0;
}

int WSAGetLastError() { return (int)GetLastError(); }
void WSASetLastError(int error) { SetLastError((DWORD)error); }

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
    DWORD injected;
    if (enter("getaddrinfo", &injected)) {
        set_error(injected);
        return (int)injected;
    }
    int error;
    // Like the checks below, this returns the error code without setting the last error; only an
    // injected failure sets both.
    if (!started(&error)) return error;
    *result = nullptr;
    int family = hints ? hints->ai_family : AF_UNSPEC;
    if (family != AF_UNSPEC && family != AF_INET) return WSAEAFNOSUPPORT;
    uint32_t address;  // network order
    bool passive = hints && (hints->ai_flags & AI_PASSIVE);
    if (node == nullptr) {
        address = htonl(passive ? INADDR_ANY : INADDR_LOOPBACK);
    } else if (std::strcmp(node, "localhost") == 0) {
        address = htonl(INADDR_LOOPBACK);
    } else {
        unsigned a, b, c, d;
        char tail;
        if (std::sscanf(node, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
            d > 255)
            return WSAHOST_NOT_FOUND;
        address = htonl((a << 24) | (b << 16) | (c << 8) | d);
    }
    unsigned port = 0;
    if (service != nullptr) {
        char* end;
        unsigned long value = std::strtoul(service, &end, 10);
        // An empty service, trailing characters or a value over 65535 all give WSATYPE_NOT_FOUND.
        // "80" gives port 80.
        if (*service == '\0' || *end != '\0' || value > 65535) return WSATYPE_NOT_FOUND;
        port = (unsigned)value;
    }
    addrinfo* head = nullptr;
    // Runs extra_address_candidates() + 1 times. Each entry is identical and is pushed onto the
    // front of the list, so two extra candidates give three entries with the same address.
    for (unsigned i = 0; i <= extra_address_candidates(); ++i) {
        // Each entry and its sockaddr are separate calloc blocks, and freeaddrinfo frees them in
        // exactly that pairing.
        auto* in = static_cast<sockaddr_in*>(std::calloc(1, sizeof(sockaddr_in)));
        auto* entry = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo)));
        in->sin_family = AF_INET;
        in->sin_port = htons((u_short)port);
        in->sin_addr.s_addr = address;
        entry->ai_flags = hints ? hints->ai_flags : 0;
        entry->ai_family = AF_INET;
        // A zero socktype in the hints defaults to SOCK_STREAM, the only type socket() accepts.
        entry->ai_socktype = hints && hints->ai_socktype ? hints->ai_socktype : SOCK_STREAM;
        entry->ai_protocol = IPPROTO_TCP;
        entry->ai_addrlen = sizeof(sockaddr_in);
        entry->ai_addr = reinterpret_cast<sockaddr*>(in);
        entry->ai_next = head;
        head = entry;
    }
    *result = head;
    return 0;
}

void freeaddrinfo(struct addrinfo* list) {
    while (list) {
        // ai_next is read before the entry is freed, because the entry cannot be read afterwards.
        addrinfo* next = list->ai_next;
        std::free(list->ai_addr);
        std::free(list);
        list = next;
    }
}

SOCKET socket(int family, int type, int) {
    DWORD injected;
    if (enter("socket", &injected)) {
        set_error(injected);
        return INVALID_SOCKET;
    }
    int error;
    if (!started(&error)) {
        set_error((DWORD)error);
        return INVALID_SOCKET;
    }
    // Only IPv4 stream sockets are made; the protocol argument is not used.
    if (family != AF_INET || type != SOCK_STREAM) {
        set_error(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    int fd = px::tcp_socket();
    if (fd < 0) {
        fail_with_errno();
        return INVALID_SOCKET;
    }
    auto object = std::make_shared<SocketObject>(fd);
    // Recorded so that the bind table compares sockets only within one network.
    object->network = px::network_id();
    return reinterpret_cast<SOCKET>(insert_handle(object));
}

static bool ipv4_of(const struct sockaddr* name, int length, uint32_t* address, uint16_t* port) {
    // Rejects a null name, a buffer shorter than sockaddr_in and any non-IPv4 family; callers
    // report these as WSAEFAULT. The address and port stay in network order.
    if (name == nullptr || length < (int)sizeof(sockaddr_in) || name->sa_family != AF_INET) return false;
    const auto* in = reinterpret_cast<const sockaddr_in*>(name);
    *address = in->sin_addr.s_addr;
    *port = in->sin_port;
    return true;
}

static void fill_ipv4(struct sockaddr* name, int* length, uint32_t address, uint16_t port) {
    // Leaves name and length untouched when either is null or the buffer is too small, and the
    // call using it still succeeds.
    if (name == nullptr || length == nullptr || *length < (int)sizeof(sockaddr_in)) return;
    sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address;
    in.sin_port = port;
    std::memcpy(name, &in, sizeof in);
    *length = sizeof in;
}

int bind(SOCKET s, const struct sockaddr* name, int length) {
    auto object = socket_call("bind", s);
    if (!object) return SOCKET_ERROR;
    uint32_t address;
    uint16_t port;
    if (!ipv4_of(name, length, &address, &port)) {
        set_error(WSAEFAULT);
        return SOCKET_ERROR;
    }
    Binding asked{object->network, address, port, object->sharing.load()};
    std::lock_guard<std::mutex> guard(g_bindings_lock);
    // The port-0 check skip relies on the system picking a port that nobody holds.
    if (port != 0) {  // a port of the system's choosing is one nobody holds
        for (const auto& other : bindings()) {
            // The socket's own earlier entry is skipped. The first conflicting entry found, in the
            // map's pointer order, gives the error.
            if (other.first == object.get() || !overlaps(asked, other.second)) continue;
            if (int error = sharing_error(asked, other.second)) {
                set_error((DWORD)error);
                return SOCKET_ERROR;
            }
        }
    }
    if (px::bind_ipv4(object->fd, address, port) != 0) return fail_with_errno();
    uint32_t bound_address;
    // local_ipv4 overwrites asked.port with the port actually bound, so a port-0 bind is recorded
    // under the system's choice. If closesocket already ran, close_now has dropped the entry, and
    // recording it now would leave a row that no later close removes.
    if (px::local_ipv4(object->fd, &bound_address, &asked.port) == 0 && !object->closed) bindings()[object.get()] = asked;
    return 0;
}

int listen(SOCKET s, int backlog) {
    auto object = socket_call("listen", s);
    if (!object) return SOCKET_ERROR;
    return px::listen(object->fd, backlog) == 0 ? 0 : fail_with_errno();
}

SOCKET accept(SOCKET s, struct sockaddr* address, int* length) {
    auto object = socket_call("accept", s);
    if (!object) return INVALID_SOCKET;
    uint32_t peer;
    uint16_t port;
    // Blocks until a connection arrives or until closesocket shuts the listening socket down.
    int fd = px::accept_ipv4(object->fd, &peer, &port);
    if (fd < 0) {
        // A blocking accept ended by closesocket fails with WSAEINTR, as on Windows.
        set_error(object->closed ? (DWORD)WSAEINTR : (DWORD)px::wsa_error(errno));
        return INVALID_SOCKET;
    }
    fill_ipv4(address, length, peer, port);
    // The accepted socket keeps network 0 and gets no bind-table entry.
    return reinterpret_cast<SOCKET>(insert_handle(std::make_shared<SocketObject>(fd)));
}

int connect(SOCKET s, const struct sockaddr* name, int length) {
    auto object = socket_call("connect", s);
    if (!object) return SOCKET_ERROR;
    uint32_t address;
    uint16_t port;
    if (!ipv4_of(name, length, &address, &port)) {
        set_error(WSAEFAULT);
        return SOCKET_ERROR;
    }
    return px::connect_ipv4(object->fd, address, port) == 0 ? 0 : fail_with_errno();
}

int closesocket(SOCKET s) {
    DWORD injected;
    if (enter("closesocket", &injected)) {
        set_error(injected);
        return SOCKET_ERROR;
    }
    // There is no start-up check here. remove_handle frees the value for reuse at once, while
    // callers still blocked on the object keep it alive until they return.
    auto object = std::dynamic_pointer_cast<SocketObject>(remove_handle(reinterpret_cast<HANDLE>(s)));
    if (!object) {
        set_error(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    object->close_now();
    return 0;
}

int shutdown(SOCKET s, int how) {
    auto object = socket_call("shutdown", s);
    if (!object) return SOCKET_ERROR;
    // how is passed to px::shutdown unchanged.
    return px::shutdown(object->fd, how) == 0 ? 0 : fail_with_errno();
}

int send(SOCKET s, const char* buffer, int length, int) {
    auto object = socket_call("send", s);
    if (!object) return SOCKET_ERROR;
    if (length < 0) {
        set_error(WSAEINVAL);
        return SOCKET_ERROR;
    }
    // May send fewer than length bytes. The count actually sent is returned, and the caller must
    // send the rest.
    long n = px::send_what_fits(object->fd, buffer, (size_t)length);
    if (n < 0) {
        set_error(object->closed ? (DWORD)WSAEINTR : (DWORD)px::wsa_error(errno));
        return SOCKET_ERROR;
    }
    return (int)n;
}

int recv(SOCKET s, char* buffer, int length, int) {
    auto object = socket_call("recv", s);
    if (!object) return SOCKET_ERROR;
    if (length < 0) {
        set_error(WSAEINVAL);
        return SOCKET_ERROR;
    }
    long n = px::recv(object->fd, buffer, (size_t)length);
    // A 0 after closesocket comes from close_now's shutdown waking the call, not from the peer's
    // orderly end, so it is reported as WSAEINTR. Any other 0 is the peer's end of stream.
    if (n < 0 || (n == 0 && object->closed)) {
        set_error(object->closed ? (DWORD)WSAEINTR : (DWORD)px::wsa_error(errno));
        return SOCKET_ERROR;
    }
    return (int)n;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
    auto object = socket_call("setsockopt", s);
    if (!object) return SOCKET_ERROR;
    if (value == nullptr) {
        set_error(WSAEFAULT);
        return SOCKET_ERROR;
    }
    int r;
    if (level == SOL_SOCKET && name == SO_LINGER) {
        if (length < (int)sizeof(struct linger)) {
            set_error(WSAEFAULT);
            return SOCKET_ERROR;
        }
        struct linger l;
        std::memcpy(&l, value, sizeof l);
        r = px::set_linger(object->fd, l.l_onoff != 0, l.l_linger);
        // Set only when the system accepted the option. Example: {1, 0} makes close abortive, {1,
        // 5} or {0, 0} does not.
        if (r == 0) object->abortive_close = l.l_onoff != 0 && l.l_linger == 0;
    } else if (length < (int)sizeof(DWORD)) {
        set_error(WSAEFAULT);
        return SOCKET_ERROR;
    } else {
        DWORD v;
        std::memcpy(&v, value, sizeof v);
        if (level == SOL_SOCKET && (name == SO_REUSEADDR || name == SO_EXCLUSIVEADDRUSE))
            r = set_sharing(*object, name == SO_EXCLUSIVEADDRUSE, v != 0);
        else if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO))
            r = px::set_timeout(object->fd, name == SO_RCVTIMEO, v);
        else if (level == SOL_SOCKET && name == SO_KEEPALIVE)
            r = px::set_int_option(object->fd, 0, px::opt_keepalive, (int)v);
        else if (level == SOL_SOCKET && name == SO_SNDBUF)
            r = px::set_int_option(object->fd, 0, px::opt_sndbuf, (int)v);
        else if (level == SOL_SOCKET && name == SO_RCVBUF)
            r = px::set_int_option(object->fd, 0, px::opt_rcvbuf, (int)v);
        else if (level == IPPROTO_TCP && name == TCP_NODELAY)
            r = px::set_int_option(object->fd, 1, px::opt_nodelay, (int)v);
        else {
            // Any level or name not listed above is refused without touching the socket.
            set_error(WSAENOPROTOOPT);
            return SOCKET_ERROR;
        }
    }
    return r == 0 ? 0 : fail_with_errno();
}

int getsockname(SOCKET s, struct sockaddr* name, int* length) {
    auto object = socket_call("getsockname", s);
    if (!object) return SOCKET_ERROR;
    uint32_t address;
    uint16_t port;
    if (px::local_ipv4(object->fd, &address, &port) != 0) return fail_with_errno();
    fill_ipv4(name, length, address, port);
    return 0;
}

int getpeername(SOCKET s, struct sockaddr* name, int* length) {
    auto object = socket_call("getpeername", s);
    if (!object) return SOCKET_ERROR;
    uint32_t address;
    uint16_t port;
    if (px::peer_ipv4(object->fd, &address, &port) != 0) return fail_with_errno();
    fill_ipv4(name, length, address, port);
    return 0;
}

int WSAPoll(LPWSAPOLLFD fds, ULONG count, INT timeout_ms) {
    DWORD injected;
    if (enter("WSAPoll", &injected)) {
        set_error(injected);
        return SOCKET_ERROR;
    }
    // One socket is all the service asks about at a time.
    if (count != 1 || fds == nullptr) {
        set_error(WSAEINVAL);
        return SOCKET_ERROR;
    }
    // The time-out is recorded before the socket is looked up, so it is recorded even for a value
    // that is not open.
    standin::record_poll_timeout(timeout_ms);
    fds[0].revents = 0;
    std::shared_ptr<SocketObject> object = find_socket(fds[0].fd);
    if (!object) {
        // A value that is not open is not a call failure: its entry reports POLLNVAL and the count
        // 1.
        fds[0].revents = POLLNVAL;
        return 1;
    }
    // Only POLLRDNORM and POLLWRNORM are passed down; other requested bits are ignored.
    const int wanted = ((fds[0].events & POLLRDNORM) ? px::poll_in : 0) | ((fds[0].events & POLLWRNORM) ? px::poll_out : 0);
    int ready = 0;
    // Any negative time-out means wait without limit.
    int r = px::poll_one(object->fd, wanted, &ready, timeout_ms < 0 ? -1 : timeout_ms);
    if (r < 0) return fail_with_errno();
    fds[0].revents = (short)(((ready & px::poll_in) ? POLLRDNORM : 0) | ((ready & px::poll_out) ? POLLWRNORM : 0) |
                             ((ready & px::poll_err) ? POLLERR : 0) | ((ready & px::poll_hup) ? POLLHUP : 0) |
                             ((ready & px::poll_nval) ? POLLNVAL : 0));
    return r;
}

namespace {
// Windows sends ten keepalive probes before it gives a connection up.
constexpr int kWindowsKeepaliveProbes = 10;
// Rounds up to whole seconds, with at least 1. Examples: 0 → 1, 1500 → 2, 2000 → 2.
int whole_seconds(ULONG milliseconds) { return milliseconds < 1000 ? 1 : (int)((milliseconds + 999) / 1000); }
}  // namespace

int WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD in_length, LPVOID, DWORD, LPDWORD returned,
             LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    auto object = socket_call("WSAIoctl", s);
    if (!object) return SOCKET_ERROR;
    // Only SIO_KEEPALIVE_VALS is handled, and only as a synchronous call.
    if (code != SIO_KEEPALIVE_VALS || overlapped != nullptr || routine != nullptr) {
        set_error(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (in == nullptr || in_length < sizeof(tcp_keepalive)) {
        set_error(WSAEFAULT);
        return SOCKET_ERROR;
    }
    tcp_keepalive values;
    std::memcpy(&values, in, sizeof values);
    // tcp_keepalive gives its times in milliseconds, and they are rounded up to seconds. The probe
    // count has no field there, so it is always 10.
    if (px::set_keepalive(object->fd, values.onoff != 0, whole_seconds(values.keepalivetime),
                          whole_seconds(values.keepaliveinterval), kWindowsKeepaliveProbes) != 0)
        return fail_with_errno();
    if (returned) *returned = 0;
    return 0;
}

namespace standin {
// Reads the settings back through peek_handle without logging a closed-value use. Returns false
// for a value that names no socket or when the system query fails.
bool socket_keepalive(SOCKET s, bool* on, int* idle_s, int* interval_s, int* probes) {
    auto object = std::dynamic_pointer_cast<SocketObject>(peek_handle(reinterpret_cast<HANDLE>(s)));
    return object && px::get_keepalive(object->fd, on, idle_s, interval_s, probes) == 0;
}

bool socket_no_delay(SOCKET s, bool* on) {
    auto object = std::dynamic_pointer_cast<SocketObject>(peek_handle(reinterpret_cast<HANDLE>(s)));
    return object && px::get_no_delay(object->fd, on) == 0;
}
}  // namespace standin
