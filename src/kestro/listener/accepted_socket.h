// The options every accepted connection gets before its announcement is read.
#pragma once

#include "platform/win32.h"

// TCP keepalive finds a client that vanished without a FIN or a reset (a cut
// network, a laptop gone to sleep), so that its device's relay ends and the
// device is unplugged. The first probe goes out after this much idleness, the
// next ones at this interval; Windows gives up after ten unanswered probes, so
// a vanished client is noticed within about a minute (20 s + 10 x 4 s), while a
// link that comes back within that time keeps its device.
constexpr ULONG kKeepaliveIdleMs = 20000;
constexpr ULONG kKeepaliveIntervalMs = 4000;

// 0 when every option was set; -1 when one could not be (the connection is
// served all the same).
int configure_accepted_socket(SOCKET s);
