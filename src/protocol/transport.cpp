/*
 * Moves exact byte counts over a blocking socket, and builds and checks the op_common header on
 * top of that. usbip_xmit loops until every byte has moved. Before each call it asks
 * wait_for_peer, so a thread with a stop flag or deadline (peer_wait.h) gives up between calls
 * instead of blocking inside one. xmit_receive and xmit_send are its two directions, and the
 * header functions convert each field between host and network order around them.
 */
#include "protocol/transport.h"

#include "protocol/peer_wait.h"
#include "protocol/wire_formats.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kBoundedSendPiece = 65536;

// Both directions print the same two lines ("recv()" stands for send too).
void print_failure(int result, int error) {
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
    // Only stdout needs the flush: stderr is not fully buffered by default in C.
    std::fflush(stdout);
}

}  // namespace

int usbip_xmit(SOCKET s, void* buffer, uint32_t length, int send_flag) {
    // A zero length returns before any wait, so it neither blocks nor fails, even on a closed
    // socket.
    if (length == 0) return 0;
    char* position = static_cast<char*>(buffer);
    uint32_t remaining = length;
    uint32_t total = 0;
    const bool bounded = peer_wait_bounded();
    while (remaining > 0) {
        // A bounded wait happens here, never inside the call: the call only
        // starts once the socket is ready for it.
        int waited = wait_for_peer(s, send_flag != 0);
        // The wait's own Windows Sockets error (WSAEINTR on stop, WSAETIMEDOUT past the deadline)
        // is printed as if the call had returned SOCKET_ERROR.
        if (waited != 0) {
            print_failure(SOCKET_ERROR, waited);
            return -1;
        }
        // One call moves at most INT_MAX bytes: the count parameter is an int.
        // A bounded send goes in pieces the ready socket can take at once.
        uint32_t largest = send_flag && bounded ? kBoundedSendPiece : 0x7fffffffu;
        // A bounded send of 200000 bytes goes as 65536, 65536, 65536 and 3392; an unbounded one
        // goes in a single call.
        int chunk = (int)(remaining > largest ? largest : remaining);
        int moved = send_flag ? send(s, position, chunk, 0) : recv(s, position, chunk, 0);
        // A return of 0 (the peer closed, for recv) fails like SOCKET_ERROR, so the function never
        // returns a short count.
        if (moved <= 0) {
            print_failure(moved, WSAGetLastError());
            return -1;
        }
        position += moved;
        remaining -= (uint32_t)moved;
        total += (uint32_t)moved;
    }
    return (int)total;
}

int xmit_receive(SOCKET s, void* buffer, uint32_t length) { return usbip_xmit(s, buffer, length, 0); }

int xmit_send(SOCKET s, const void* buffer, uint32_t length) {
    return usbip_xmit(s, const_cast<void*>(buffer), length, 1);
}

int op_common_send(SOCKET s, uint16_t code, uint32_t status) {
    op_common header;
    // Zeroing covers any padding or fields not set below, so no stray bytes go on the wire.
    std::memset(&header, 0, sizeof header);
    uint16_t version = kProtocolVersion;
    correct_endian_u16(kToNetwork, &version);
    correct_endian_u16(kToNetwork, &code);
    correct_endian_u32(kToNetwork, &status);
    header.version = version;
    header.code = code;
    header.status = status;
    return xmit_send(s, &header, sizeof header) < 0 ? -1 : 0;
}

int op_common_receive(SOCKET s, uint16_t* code) {
    op_common header;
    std::memset(&header, 0, sizeof header);
    if (xmit_receive(s, &header, sizeof header) < 0) return -1;
    uint16_t version = header.version;
    uint16_t received_code = header.code;
    uint32_t status = header.status;
    correct_endian_u16(kToHost, &version);
    correct_endian_u16(kToHost, &received_code);
    correct_endian_u32(kToHost, &status);
    if (version != kProtocolVersion) return -1;
    // A *code of 0 accepts any code and reports back the one received.
    if (*code != 0 && received_code != *code) return -1;
    if (status != 0) return -1;
    *code = received_code;
    return 0;
}
