// What nxr-client tells its user when the service would not serve it: the
// service ended the connection before asking for a device list (with a TLS
// alert or without), or it speaks TLS to a plain client. Plain text, no I/O:
// the conversation, the bridge and the channel all end up here.
#pragma once

#include <string>

namespace peers::reference_client {

// The TLS alert's name as the TLS registry spells it ("access_denied"), or
// its number for one the registry does not name.
std::string tls_alert_name(int alert);

// The line for a service that ended the connection before asking for a device
// list; `alert` is the TLS alert it sent first (-1: none).
std::string refusal_text(int alert);

// Whether `bytes` start like a TLS handshake record (the service's
// ClientHello): content type 0x16, then a record version 3.0 to 3.4.
bool starts_tls_handshake(const std::string& bytes);

// The line for a plain client that received such a record where it expected
// a USB/IP request.
extern const char* const kServiceRequiresTls;

}  // namespace peers::reference_client
