// Blocking socket reads that an interruption can end, for nxr-client's
// standard USB/IP server and its bridge: every read looks at the interruption
// flag a few times a second.
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <cstddef>
#include <string>

namespace peers::reference_client {

enum class ReadOutcome {
    ok,           // all bytes read
    closed,       // the peer closed the connection before the first byte
    broken,       // the connection ended or failed inside the bytes, or failed
    interrupted,  // `stop` became true
};

// Makes every blocking receive on `s` return a few times a second.
void poll_reads(SOCKET s);
// Reads exactly `length` bytes from a socket set up with poll_reads().
ReadOutcome read_exact(SOCKET s, char* buffer, size_t length, const std::atomic<bool>& stop);
// Reads exactly `length` bytes and appends them to `out`.
ReadOutcome read_into(SOCKET s, std::string* out, size_t length, const std::atomic<bool>& stop);

// "HOST" or "HOST:PORT" (port 1 to 65535); false for anything else.
bool parse_host_port(const std::string& text, unsigned short default_port, std::string* host, unsigned short* port);

}  // namespace peers::reference_client
