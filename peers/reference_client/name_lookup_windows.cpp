// Windows Sockets resolve names themselves when the connection is made.
#include "peers/reference_client/name_lookup.h"

namespace peers::reference_client {

bool ipv4_address_of(const std::string& host, std::string* address, std::string*) {
    *address = host;
    return true;
}

}  // namespace peers::reference_client
