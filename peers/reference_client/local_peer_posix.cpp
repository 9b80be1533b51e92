#include "peers/reference_client/local_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace peers::reference_client {

namespace {

// Port and address are compared in network byte order; the length check rejects non-IPv4
// addresses.
bool is_loopback(const sockaddr_in& address, socklen_t length, unsigned short port) {
    return length == sizeof address && address.sin_family == AF_INET && address.sin_port == htons(port) &&
           address.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

}  // namespace

bool loopback_client_in_this_process(unsigned short peer_port, unsigned short listener_port) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return false;
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(fds);
        if (entry == nullptr) break;
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips names that are not whole decimal numbers, such as "." and "..".
        if (end == entry->d_name || *end != '\0') continue;
        sockaddr_in local{}, remote{};
        socklen_t local_length = sizeof local, remote_length = sizeof remote;
        // Descriptors that are not sockets fail getsockname and are passed over.
        found = ::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_length) == 0 &&
                is_loopback(local, local_length, peer_port) &&
                ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&remote), &remote_length) == 0 &&
                is_loopback(remote, remote_length, listener_port);
    }
    ::closedir(fds);
    return found;
}

}  // namespace peers::reference_client
