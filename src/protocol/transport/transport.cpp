/*
 * Moves exact byte counts over a client's connection. A plain socket goes through usbip_xmit,
 * which repeats socket_step until the count is reached. A secured connection goes through its
 * SecureChannel: fill_channel reads ciphertext in and processes it, and flush_channel sends the
 * ciphertext the channel holds. Every socket call first waits for readiness through wait_for_peer.
 * The op_common helpers build and check the protocol header on top of either path.
 */
#include "protocol/transport/transport.h"

#include "protocol/transport/peer_wait.h"
#include "protocol/wire/wire_formats.h"

#include <cstdio>
#include <cstring>

namespace {

// For example, a 200000-byte bounded send goes as 65536, 65536, 65536 and 3392.
constexpr uint32_t kBoundedSendPiece = 65536;

// Both directions print the same two lines ("recv()" stands for send too).
void print_failure(int result, int error) {
    // FormatMessageA allocates the text itself; it is freed with LocalFree only when a message
    // came back.
    char* text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_FROM_SYSTEM,
                                  nullptr, (DWORD)error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                  reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (length != 0) {
        std::fprintf(stderr, "[usbip_xmit] recv() returned %d - error %d: %s", result, error, text);
        std::fprintf(stdout, "[usbip_xmit] recv() returned %d - error %d: %s", result, error, text);
        LocalFree(text);
    } else {
        std::fprintf(stderr, "[usbip_xmit] recv() returned %d - error %d", result, error);
        std::fprintf(stdout, "[usbip_xmit] recv() returned %d - error %d", result, error);
    }
    // Only standard output is flushed here.
    std::fflush(stdout);
}

}  // namespace

namespace {

// One call on the socket once it is ready for it: how much moved (more than
// 0), or -1 after printing the failure.
int socket_step(SOCKET s, char* position, uint32_t remaining, bool sending, bool bounded) {
    // A bounded wait happens here, never inside the call: the call only
    // starts once the socket is ready for it.
    int waited = wait_for_peer(s, sending);
    if (waited != 0) {
        // The wait's result stands in as the error code, with SOCKET_ERROR as the result.
        print_failure(SOCKET_ERROR, waited);
        return -1;
    }
    // One call moves at most INT_MAX bytes: the count parameter is an int.
    // A bounded send goes in pieces the ready socket can take at once.
    uint32_t largest = sending && bounded ? kBoundedSendPiece : 0x7fffffffu;
    int chunk = (int)(remaining > largest ? largest : remaining);
    int moved = sending ? send(s, position, chunk, 0) : recv(s, position, chunk, 0);
    // A 0 from recv (the peer's end) fails like an error, so a short count is never returned.
    if (moved <= 0) {
        print_failure(moved, WSAGetLastError());
        return -1;
    }
    return moved;
}

}  // namespace

int usbip_xmit(SOCKET s, void* buffer, uint32_t length, int send_flag) {
    if (length == 0) return 0;
    char* position = static_cast<char*>(buffer);
    uint32_t remaining = length;
    uint32_t total = 0;
    // Read once per call, so every piece of this transfer uses the same wait mode.
    const bool bounded = peer_wait_bounded();
    // Partial moves advance the position: a length of 10 read as 4 and then 6 ends after two steps
    // with a total of 10.
    while (remaining > 0) {
        int moved = socket_step(s, position, remaining, send_flag != 0, bounded);
        // Bytes already moved are not reported on failure; the caller sees only -1.
        if (moved < 0) return -1;
        position += moved;
        remaining -= (uint32_t)moved;
        total += (uint32_t)moved;
    }
    return (int)total;
}

int flush_channel(SOCKET s, SecureChannel* channel) {
    const bool bounded = peer_wait_bounded();
    for (;;) {
        size_t length = 0;
        const uint8_t* pending = channel->pending_output(&length);
        // Loops until the channel holds nothing, sending it piece by piece through socket_step.
        if (length == 0) return 0;
        // The channel's buffer stays put until sent() is told.
        const uint32_t piece = length > 0x7fffffffu ? 0x7fffffffu : (uint32_t)length;
        // The cast is only to fit socket_step's char*; on the sending path the buffer is only
        // read.
        int moved = socket_step(s, reinterpret_cast<char*>(const_cast<uint8_t*>(pending)), piece, true, bounded);
        if (moved < 0) return -1;
        channel->sent((size_t)moved);
    }
}

int fill_channel(SOCKET s, SecureChannel* channel) {
    size_t room = 0;
    uint8_t* space = channel->receive_space(&room);
    if (space == nullptr || room == 0) return -1;  // ended, failed, or full while the reader is behind
    const uint32_t piece = room > 0x7fffffffu ? 0x7fffffffu : (uint32_t)room;
    // One socket_step: at least one byte, and possibly fewer than room.
    int moved = socket_step(s, reinterpret_cast<char*>(space), piece, false, peer_wait_bounded());
    if (moved < 0) return -1;
    channel->received((size_t)moved);
    // process turns the bytes just received into plaintext, an alert or a state change.
    if (channel->process() != 0) return -1;
    // A close_notify answered, or an alert for a failure: it goes out now.
    if (flush_channel(s, channel) != 0) return -1;
    return 0;
}

// Plaintext already held is drained before any socket read, so records decoded earlier are not
// waited on.
int xmit_receive(const ClientConnection& connection, void* buffer, uint32_t length) {
    if (!connection.secured()) return usbip_xmit(connection.socket, buffer, length, 0);
    SecureChannel* channel = connection.channel.get();
    uint8_t* position = static_cast<uint8_t*>(buffer);
    uint32_t remaining = length;
    while (remaining > 0) {
        if (channel->plaintext_available() == 0) {
            // With nothing buffered, a channel that is no longer open fails the read, even when
            // part of the request was already copied.
            if (channel->state() != ChannelState::open) return -1;
            if (channel->process() != 0) return -1;  // records held already
            // The socket is read only when processing the held records gave no plaintext; continue
            // then checks again.
            if (channel->plaintext_available() == 0 && fill_channel(connection.socket, channel) != 0) return -1;
            continue;
        }
        // May copy fewer than remaining bytes; the loop repeats until the full length is copied.
        const size_t got = channel->read_plaintext(position, remaining);
        position += got;
        remaining -= (uint32_t)got;
    }
    return (int)length;
}

int xmit_send(const ClientConnection& connection, const void* buffer, uint32_t length) {
    if (!connection.secured()) return usbip_xmit(connection.socket, const_cast<void*>(buffer), length, 1);
    // A zero length returns before any record is sealed; the plain path also returns 0 for it.
    if (length == 0) return 0;
    SecureChannel* channel = connection.channel.get();
    // The whole buffer is sealed first, then flush_channel sends all the ciphertext, so the call
    // returns only once everything has gone out.
    if (channel->write_plaintext(static_cast<const uint8_t*>(buffer), length) != 0) return -1;
    if (flush_channel(connection.socket, channel) != 0) return -1;
    return (int)length;
}

int xmit_receive(SOCKET s, void* buffer, uint32_t length) { return usbip_xmit(s, buffer, length, 0); }

int xmit_send(SOCKET s, const void* buffer, uint32_t length) {
    return usbip_xmit(s, const_cast<void*>(buffer), length, 1);
}

// Both socket forms go through the ClientConnection overloads, built from the bare socket.
int op_common_send(SOCKET s, uint16_t code, uint32_t status) { return op_common_send(ClientConnection(s), code, status); }

int op_common_receive(SOCKET s, uint16_t* code) { return op_common_receive(ClientConnection(s), code); }

int op_common_send(const ClientConnection& s, uint16_t code, uint32_t status) {
    op_common header;
    // Zeroes every byte, including any the three fields below don't cover.
    std::memset(&header, 0, sizeof header);
    uint16_t version = kProtocolVersion;
    // Converted in local copies; code and status are by-value parameters, so the caller's values
    // are untouched.
    correct_endian_u16(kToNetwork, &version);
    correct_endian_u16(kToNetwork, &code);
    correct_endian_u32(kToNetwork, &status);
    header.version = version;
    header.code = code;
    header.status = status;
    // xmit_send returns the length on success, so any non-negative result maps to 0.
    return xmit_send(s, &header, sizeof header) < 0 ? -1 : 0;
}

int op_common_receive(const ClientConnection& s, uint16_t* code) {
    op_common header;
    std::memset(&header, 0, sizeof header);
    if (xmit_receive(s, &header, sizeof header) < 0) return -1;
    uint16_t version = header.version;
    uint16_t received_code = header.code;
    uint32_t status = header.status;
    correct_endian_u16(kToHost, &version);
    correct_endian_u16(kToHost, &received_code);
    correct_endian_u32(kToHost, &status);
    // Version, code and status are checked in that order. A *code of 0 accepts any code, a
    // non-zero status fails even when the code matches, and *code is left unchanged on any
    // failure.
    if (version != kProtocolVersion) return -1;
    if (*code != 0 && received_code != *code) return -1;
    if (status != 0) return -1;
    *code = received_code;
    return 0;
}
