#include "kestro/listener/kestro_rdp.h"

#include "log/log.h"

#include <cstdio>
#include <cstring>

KestroRDP::KestroRDP(const ConnectionRecord* connection, unsigned short port) : KestroBase(connection), port_(port) {}

KestroRDP::~KestroRDP() = default;

int KestroRDP::listen() {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;

    char service[12];
    std::snprintf(service, sizeof service, "%u", (unsigned)port_);
    struct addrinfo* candidates = nullptr;
    if (getaddrinfo(nullptr, service, &hints, &candidates) != 0) return -1;
    int refused = 0;  // the last candidate's error

    for (struct addrinfo* c = candidates; c != nullptr; c = c->ai_next) {
        listening_socket_ = socket(c->ai_family, c->ai_socktype, c->ai_protocol);
        if (listening_socket_ == INVALID_SOCKET) continue;
        // The port is the service's alone: no other program binds it, on any
        // address, while we hold it, and one that bound it on some address
        // before us makes our bind fail rather than share it (a bind on one
        // address takes that address's connections from a bind on all of them).
        const BOOL exclusive = TRUE;
        if (setsockopt(listening_socket_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                       sizeof exclusive) == SOCKET_ERROR ||
            bind(listening_socket_, c->ai_addr, (int)c->ai_addrlen) == SOCKET_ERROR) {
            refused = WSAGetLastError();
            closesocket(listening_socket_);
            listening_socket_ = INVALID_SOCKET;
            continue;
        }
        // The first candidate that binds is the one: later ones are not tried.
        freeaddrinfo(candidates);
        if (::listen(listening_socket_, kListenBacklog) == SOCKET_ERROR) {
            closesocket(listening_socket_);
            listening_socket_ = INVALID_SOCKET;
            return -1;
        }
        return 0;
    }
    freeaddrinfo(candidates);
    if (refused == WSAEADDRINUSE || refused == WSAEACCES)
        log_report("ERR", "kestro_rdp", __LINE__,
                   "port %u cannot be taken (error %d): another program holds it, on some address or all; the "
                   "service does not listen\n",
                   (unsigned)port_, refused);
    return -1;
}
