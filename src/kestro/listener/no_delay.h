// Small PDUs leave at once: USB is request and reply, and a request held back
// until the client acknowledges the one before it lags by the client's delayed
// acknowledgement (up to 200 ms on Windows).
#pragma once

#include "platform/win32.h"

// Turns Nagle's algorithm off on an accepted connection, before its first byte
// is sent. 0 on success, -1 when the option cannot be set (the connection still
// works, only slower).
int disable_nagle(SOCKET s);
