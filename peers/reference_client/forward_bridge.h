// nxr-client --forward HOST[:PORT]: shares a device of a standard USB/IP
// server (a Linux machine's usbipd, or nxr-client --listen) through a service.
// It connects to the service and announces the bus identifier; it answers the
// service's device-list request with a device-list exchange of its own with
// the server, and the import request with a standard import of the bus
// identifier on a new connection to the server; from then on it moves the
// bytes between the service and the server unchanged, both ways, until either
// closes its connection or the user interrupts.
#pragma once

#include "peers/reference_client/reference_client.h"

namespace peers::reference_client {

// Returns the exit status.
int forward_device(const Options& options, const LineSink& out, const std::atomic<bool>& interrupted);

}  // namespace peers::reference_client
