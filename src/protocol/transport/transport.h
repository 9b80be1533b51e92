// The blocking transport: exact byte counts over a client's connection (its
// socket, or its secure channel over the socket), and the op_common header
// with its checks.
#pragma once

#include "platform/win32.h"
#include "protocol/transport/client_connection.h"

#include <cstdint>

// Moves exactly `length` bytes (send when `send_flag` is non-zero). Returns the
// length, 0 at once for a length of 0, or -1 after printing the failure on
// standard error and standard output.
int usbip_xmit(SOCKET s, void* buffer, uint32_t length, int send_flag);
int xmit_receive(SOCKET s, void* buffer, uint32_t length);
int xmit_send(SOCKET s, const void* buffer, uint32_t length);
// The same through the connection's secure channel when it has one: plaintext
// read out of the records that arrive, plaintext sealed into records and sent
// whole. A channel that fails or ends (the peer's close_notify) fails the call.
int xmit_receive(const ClientConnection& connection, void* buffer, uint32_t length);
int xmit_send(const ClientConnection& connection, const void* buffer, uint32_t length);
// Sends the ciphertext the channel holds (handshake, records, alerts): 0, or -1.
int flush_channel(SOCKET s, SecureChannel* channel);
// Reads what the socket holds (at least one byte, waiting as usbip_xmit does)
// into the channel and takes the steps it allows: 0, or -1 (the peer's end, a
// failed wait or read, or the channel failed).
int fill_channel(SOCKET s, SecureChannel* channel);

// Sends a header of this version with `code` and `status`: 0, or -1.
int op_common_send(SOCKET s, uint16_t code, uint32_t status);
// Receives a header and checks version, code (when *code is non-zero) and
// status, in that order; on success stores the code received. 0, or -1.
int op_common_receive(SOCKET s, uint16_t* code);
int op_common_send(const ClientConnection& connection, uint16_t code, uint32_t status);
int op_common_receive(const ClientConnection& connection, uint16_t* code);
