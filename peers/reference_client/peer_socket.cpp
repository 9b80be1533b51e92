#include "peers/reference_client/peer_socket.h"

#include <algorithm>
#include <cstdlib>

namespace peers::reference_client {

namespace {

constexpr DWORD kReadPollMs = 50;

}  // namespace

void poll_reads(SOCKET s) {
    DWORD poll = kReadPollMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&poll), sizeof poll);
}

ReadOutcome read_exact(SOCKET s, char* buffer, size_t length, const std::atomic<bool>& stop) {
    size_t done = 0;
    while (done < length) {
        if (stop.load()) return ReadOutcome::interrupted;
        const size_t chunk = std::min<size_t>(length - done, 0x10000);
        const int n = recv(s, buffer + done, static_cast<int>(chunk), 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        const int error = n == 0 ? 0 : WSAGetLastError();
        if (n < 0 && (error == WSAETIMEDOUT || error == WSAEWOULDBLOCK)) continue;
        const bool ended = n == 0 || error == WSAECONNRESET || error == WSAECONNABORTED;
        return ended && done == 0 ? ReadOutcome::closed : ReadOutcome::broken;
    }
    return ReadOutcome::ok;
}

ReadOutcome read_into(SOCKET s, std::string* out, size_t length, const std::atomic<bool>& stop) {
    const size_t at = out->size();
    out->resize(at + length);
    const ReadOutcome outcome = length == 0 ? ReadOutcome::ok : read_exact(s, &(*out)[at], length, stop);
    if (outcome != ReadOutcome::ok) out->resize(at);
    return outcome;
}

bool parse_host_port(const std::string& text, unsigned short default_port, std::string* host, unsigned short* port) {
    const size_t colon = text.rfind(':');
    *host = text.substr(0, colon);
    *port = default_port;
    if (host->empty()) return false;
    if (colon == std::string::npos) return true;
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
    if (value == 0 || value > 65535) return false;
    *port = static_cast<unsigned short>(value);
    return true;
}

}  // namespace peers::reference_client
