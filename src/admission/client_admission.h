// The first check of a connection: whether its client's address lies within the
// administrator's AllowedClients, read afresh for each connection.
#pragma once

#include "log/report_throttle.h"
#include "platform/win32.h"

// True when the client at `peer` (as accept filled it in, `length` bytes) may
// be served: no AllowedClients value, or an address within it. False after one
// log line naming the address (counted instead when that address, or too many
// addresses, were refused lately: log/report_throttle.h): the caller closes
// the connection unread.
bool client_admitted(const struct sockaddr_in* peer, int length);

