// The blocking transport: exact byte counts over a connected socket, and the
// op_common header with its checks.
#pragma once

#include "platform/win32.h"

#include <cstdint>

// Moves exactly `length` bytes (send when `send_flag` is non-zero). Returns the
// length, 0 at once for a length of 0, or -1 after printing the failure on
// standard error and standard output.
int usbip_xmit(SOCKET s, void* buffer, uint32_t length, int send_flag);
int xmit_receive(SOCKET s, void* buffer, uint32_t length);
int xmit_send(SOCKET s, const void* buffer, uint32_t length);

// Sends a header of this version with `code` and `status`: 0, or -1.
int op_common_send(SOCKET s, uint16_t code, uint32_t status);
// Receives a header and checks version, code (when *code is non-zero) and
// status, in that order; on success stores the code received. 0, or -1.
int op_common_receive(SOCKET s, uint16_t* code);
