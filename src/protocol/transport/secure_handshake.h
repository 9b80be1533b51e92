// The TLS handshake on an accepted connection, before anything else is read
// from it: the service is the TLS client, the client program the server. Its
// waits are the calling thread's (peer_wait.h): the caller sets the deadline
// and the stop flag.
#pragma once

#include "channel/channel_credential.h"
#include "channel/secure_channel.h"
#include "platform/win32.h"

#include <memory>
#include <string>
#include <vector>

enum class HandshakeEnd {
    secured,              // open: the client's certificate was accepted
    no_tls,               // the peer sent no TLS (other bytes, nothing before its end, or nothing in time)
    failed,               // the handshake itself failed
    certificate_refused,  // the pins refused the client's certificate (it got a close_notify)
    stopped               // the thread's stop flag ended it
};

// On `secured` *channel is the open channel, ready for the connection's
// readers and writers (it may already hold the client's first records).
// Otherwise *channel, when the handshake got that far, is the failed one, for
// what it learnt of the peer (its certificate).
HandshakeEnd secure_handshake(SOCKET s, std::shared_ptr<ChannelCredential> credential,
                              std::vector<CertificatePin> pins, std::shared_ptr<SecureChannel>* channel);

// What the record says of an end other than `secured`: "no TLS handshake",
// "the TLS handshake failed", "the certificate is not accepted (<verdict>):
// sha256=<hex>, subject \"...\"".
std::string handshake_refusal_text(HandshakeEnd end, const SecureChannel* channel);

// How a device's connection is secured, as its events show it: "plain", or
// the client's certificate: its subject (quoted as the client's text) and
// SHA-256 thumbprint, "\"CN=...\", sha256=<hex>".
std::string connection_channel_text(const SecureChannel* channel);
