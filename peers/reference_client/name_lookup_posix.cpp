// The system's resolver (getaddrinfo of the C library): the hosts file, DNS and
// the rest of the name service switch. Compiled apart from the stand-in, whose
// declarations of the same calls it must not see.
#include "peers/reference_client/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace peers::reference_client {

bool ipv4_address_of(const std::string& host, std::string* address, std::string* failure) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (error != 0 || found == nullptr) {
        *failure = "cannot resolve " + host + ": " + (error != 0 ? gai_strerror(error) : "no address");
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const bool ok = inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr;
    freeaddrinfo(found);
    if (!ok) {
        *failure = "cannot resolve " + host + ": no IPv4 address";
        return false;
    }
    *address = text;
    return true;
}

}  // namespace peers::reference_client
