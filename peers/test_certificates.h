// Certificates made on the spot for tests and tools (OpenSSL, host build): a CA,
// certificates it issues, expired ones, ones from another CA, as PEM with their
// keys and thumbprints.
#pragma once

#include "policy/certificate_policy.h"

#include <string>

struct TestCertificate {
    std::string certificate_pem;
    std::string key_pem;
    std::string common_name;
    Sha1Thumbprint sha1{};
    Sha256Thumbprint sha256{};
};

enum class TestKey { rsa2048, ec_p256 };

struct CertificateRequest {
    std::string common_name;
    TestKey key = TestKey::ec_p256;
    bool ca = false;
    // Validity relative to now, in seconds.
    long not_before = -3600;
    long not_after = 30L * 24 * 3600;
    // The issuer's name with another key: a certificate that names `issuer`
    // but whose signature is not its (null issuer: a forged self-signature).
    bool forge_signature = false;
    // Extended key usages of a certificate that is no CA, as OpenSSL names them
    // or as OIDs, comma separated; empty: no such extension.
    std::string key_usages = "serverAuth,clientAuth";
    // Without basic constraints when false (cA false otherwise, unless `ca`).
    bool basic_constraints = true;
    int path_length = -1;  // a CA's pathLenConstraint; -1: none
    // A CA whose key may also sign a TLS handshake (a CA used as a client's own).
    bool ca_signs_handshakes = false;
};

// Self-signed when `issuer` is null. Empty certificate_pem on failure.
TestCertificate make_test_certificate(const CertificateRequest& request, const TestCertificate* issuer);

// The set most tests use, made once per process (RSA keys take a while):
//   ca        a CA, RSA
//   desktop   the desktop's certificate from ca, RSA (Wine's SChannel wants RSA)
//   client    a client's certificate from ca, ECDSA P-256
//   expired   a client's certificate from ca that expired an hour ago
//   stranger  a client's certificate from other_ca, a CA of its own
struct TestPki {
    TestCertificate ca, other_ca, desktop, client, expired, stranger;
};
const TestPki& test_pki();
