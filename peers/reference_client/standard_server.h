// nxr-client --listen PORT: the emulated device served the way a standard
// USB/IP server (the device side of Linux's USB/IP) serves a device, so that
// anything that imports from such a server can be tried against it:
// - one connection per exchange: a device-list request (the bare header) is
//   answered with the list, then the connection is closed; an import request
//   (the header and a 32-byte bus identifier) is answered with the header and
//   the device record, and that connection then carries the device's PDUs;
// - replies in the standard form: device, direction and endpoint words 0, and
//   number of packets 0xFFFFFFFF for a transfer that is not isochronous;
// - an unlink is answered with RET_UNLINK: -104 for a request the device still
//   held (it gets no reply of its own), 0 for one already answered.
// The device has, besides the endpoints of nxr-client's device, an interrupt
// IN endpoint 0x84 that holds its requests until they are unlinked.
#pragma once

#include "peers/reference_client/reference_client.h"

#include <string>

namespace peers::reference_client {

constexpr unsigned short kStandardServerPort = 3240;

// A reply of the emulator put into the standard form (network byte order).
std::string standard_reply(std::string reply);
// The RET_UNLINK for unlink `sequence_number` with `status` (network byte order).
std::string unlink_reply(uint32_t sequence_number, int32_t status);

// Serves until `interrupted`; connections one after the other. Returns the
// exit status: kExitFailed when the port cannot be listened on.
int serve_standard(const Options& options, const LineSink& out, const std::atomic<bool>& interrupted);

}  // namespace peers::reference_client
