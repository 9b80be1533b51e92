// nxr-client's encrypted channel to the service. The client opens the TCP
// connection, and on it plays the TLS server: the side that holds the devices
// answers as a USB/IP server would, the service (the importing side) is the
// TLS client. Both present certificates: the service's is accepted only when
// it matches the pinned SHA-256 or chains to the given CA under the given name.
//
// The conversation code stays plaintext: once the handshake is done, the
// channel listens on 127.0.0.1 for one connection from this process (the
// conversation's own), and a pump moves bytes between it and the TLS
// connection until either side ends. Plain types only: the Linux variant is
// OpenSSL over the system's sockets, the Windows build has none (CMake picks).
#pragma once

#include <memory>
#include <string>

namespace peers::reference_client {

struct TlsSettings {
    std::string certificate_file;  // PEM: nxr-client's certificate, then any chain
    std::string key_file;          // PEM: its private key
    // Either the SHA-256 of the service's certificate (DER), 64 lowercase hex
    // digits, or a CA file and the name the service's certificate must carry
    // (a DNS name among its subject alternative names).
    std::string service_sha256;
    std::string ca_file;
    std::string service_name;
    unsigned handshake_ms = 10000;  // connecting, the handshake, and the conversation's local connection
};

// Whether this build has TLS.
bool tls_available();

// Why open() failed, for the program's exit status.
enum class ChannelFailure {
    none,
    unreachable,  // no TCP connection to the service
    refused,      // the service ended the handshake: it closed, reset or sent an alert
    other,        // the files, the service's certificate, the handshake's bound, the platform
};

class SecuredChannel {
public:
    SecuredChannel();
    ~SecuredChannel();  // close()
    SecuredChannel(const SecuredChannel&) = delete;
    SecuredChannel& operator=(const SecuredChannel&) = delete;

    // Loads the certificate and key, connects to `address` (dotted IPv4) at
    // `port`, completes the handshake as the TLS server within
    // settings.handshake_ms and checks the service's certificate; then starts
    // listening for the conversation's connection and pumping. The service
    // gets nothing but the handshake (and an alert) unless all of that
    // succeeds. False with *failure saying why; only the first call does
    // anything. When the service ended the handshake, *failure is the
    // refusal's line (service_refusal.h).
    bool open(const TlsSettings& settings, const std::string& address, unsigned short port, std::string* failure);
    // After open() failed: what kind of failure it was.
    ChannelFailure open_failure() const;
    // The first TLS alert other than close_notify that the service sent, in
    // the handshake or after it (its description, 0 to 255), or -1.
    int service_alert() const;
    // Where the conversation connects: 127.0.0.1 at this port.
    unsigned short plaintext_port() const;
    // How the channel is secured: "TLS 1.2, ECDHE-ECDSA-AES256-GCM-SHA384,
    // service CN=..., sha256=...".
    std::string description() const;
    // Lets the pump pass on what it holds (within a second or two once the
    // conversation has closed its end), sends the service a TLS close and
    // releases everything. The conversation's connection must be closed first.
    void close();
    // After close(): why the channel failed, or empty when it ended in order
    // (either side closed its end).
    std::string failure() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace peers::reference_client
