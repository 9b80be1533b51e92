/*
 * Sets TCP_NODELAY on the socket and reports setsockopt's outcome as 0 or -1.
 */
#include "kestro/listener/no_delay.h"

int disable_nagle(SOCKET s) {
    const BOOL on = TRUE;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0 ? 0 : -1;
}
