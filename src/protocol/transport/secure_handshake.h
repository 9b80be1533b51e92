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
    certificate_refused,  // the pins refused the client's certificate (it got an alert)
    weak_suite,           // a cipher suite other than ECDHE with AES-GCM was negotiated
    no_turn,              // no turn to sign came within the handshake's deadline
    record_failed,        // a record that came with the last flight did not open
    stopped               // the thread's stop flag ended it
};

// Asked before each step of the handshake that may make the desktop sign
// (every step until the channel's second flight is out: the step that reads
// the client's first flight signs the CertificateVerify), told when the step
// is over. The owner schedules these steps between clients.
class HandshakeTurns {
public:
    virtual ~HandshakeTurns() = default;
    // True when the step may run now; false when it may not (stopped, or no
    // turn within the deadline): the handshake ends.
    virtual bool begin_step() = 0;
    virtual void end_step() = 0;
};

// On `secured` *channel is the open channel, ready for the connection's
// readers and writers (it may already hold the client's first records).
// Otherwise *channel, when the handshake got that far, is the failed one, for
// what it learnt of the peer (its certificate).
// The thread's stop flag is looked at before every step too: a reader told to
// stop ends at its next step, not only at its next wait. `turns` may be null
// (no schedule).
HandshakeEnd secure_handshake(SOCKET s, std::shared_ptr<ChannelCredential> credential,
                              std::vector<CertificatePin> pins, std::shared_ptr<SecureChannel>* channel,
                              HandshakeTurns* turns = nullptr);

// What the record says of an end other than `secured`: "no TLS handshake",
// "the TLS handshake failed", "the certificate is not accepted (<verdict>):
// sha256=<hex>, subject \"...\"".
std::string handshake_refusal_text(HandshakeEnd end, const SecureChannel* channel);

// When `channel` failed on a record that did not open (on the connection's
// intake, or its exchanges before a device is plugged in): event 2000 with
// kRecordFailedText and a log line (throttled per client address), and true.
// False, and nothing written, for any other state.
bool report_failed_record(const SecureChannel* channel, uint32_t address, unsigned port);

// How a device's connection is secured, as its events show it: "plain", or
// the client's certificate: its subject (quoted as the client's text) and
// SHA-256 thumbprint, "\"CN=...\", sha256=<hex>".
std::string connection_channel_text(const SecureChannel* channel);
