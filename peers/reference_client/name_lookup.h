// The address nxr-client connects to for a host name. Plain types only: the
// Linux variant asks the system's resolver (the stand-in under the rest of the
// program knows no names but "localhost"), the Windows one leaves the name to
// Windows Sockets. CMake picks the variant.
#pragma once

#include <string>

namespace peers::reference_client {

// A dotted IPv4 address for `host` (a dotted address or a name), or false
// with *failure saying why.
bool ipv4_address_of(const std::string& host, std::string* address, std::string* failure);

}  // namespace peers::reference_client
