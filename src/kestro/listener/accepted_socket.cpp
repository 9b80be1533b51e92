/*
 * Turns on TCP keepalive for an accepted socket with its idle time and probe interval. Both
 * settings are always attempted, and a failure of either yields -1.
 */
#include "kestro/listener/accepted_socket.h"

int configure_accepted_socket(SOCKET s) {
    int result = 0;
    const BOOL on = TRUE;
    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) == SOCKET_ERROR)
        result = -1;
    struct tcp_keepalive times;
    times.onoff = 1;
    times.keepalivetime = kKeepaliveIdleMs;
    times.keepaliveinterval = kKeepaliveIntervalMs;
    DWORD returned = 0;
    if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &times, sizeof times, nullptr, 0, &returned, nullptr, nullptr) == SOCKET_ERROR)
        result = -1;
    return result;
}
