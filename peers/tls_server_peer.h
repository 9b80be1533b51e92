// The client program's side of a secure channel, for tests, tools and the
// fuzzer (OpenSSL over memory buffers, host build): the TLS server, with its
// own certificate (and the chain it sends after it), asking for the desktop's.
// Bytes from the desktop go in with feed(); what it sends is taken with
// take_output().
#pragma once

#include "peers/test_certificates.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TlsServerPeer {
public:
    struct Settings {
        TestCertificate certificate;
        std::vector<TestCertificate> chain;  // sent after its own, in order
        bool ask_for_certificate = true;     // and refuse a desktop without one
        // Records of application data no longer than this (0: TLS's 16384).
        size_t largest_record = 0;
        // OpenSSL's cipher list of what it accepts (empty: OpenSSL's default).
        std::string ciphers;
    };
    explicit TlsServerPeer(const Settings& settings);
    ~TlsServerPeer();
    TlsServerPeer(const TlsServerPeer&) = delete;
    TlsServerPeer& operator=(const TlsServerPeer&) = delete;
    bool usable() const;  // false when OpenSSL refused the settings

    void feed(const uint8_t* data, size_t length);
    // Handshake steps, then the data received (kept for read_data()). False
    // once the connection failed.
    bool step();
    std::vector<uint8_t> take_output();

    bool handshake_done() const;
    bool failed() const;
    // The peer's close_notify came.
    bool closed_by_peer() const;
    // The description of the last alert the desktop sent (0: close_notify,
    // 49: access_denied), -1 when none came.
    int alert_received() const;
    // Application data received so far (and forgotten).
    std::vector<uint8_t> read_data();
    size_t data_received() const;  // in all, also what was read

    bool write(const void* data, size_t length);
    void close();        // close_notify
    bool renegotiate();  // a HelloRequest
    // The desktop's certificate as it arrived: its SHA-256 thumbprint (zero: none).
    Sha256Thumbprint desktop_certificate() const;
    std::string cipher_name() const;  // OpenSSL's name of the suite

    struct State;

private:
    std::unique_ptr<State> state_;
};
