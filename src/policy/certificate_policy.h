// The administrator's certificate settings and the decision about a client's
// certificate: plain functions over plain records, no platform calls. The
// secure channel gathers the facts of the certificates the client sent (with
// the platform's chain building) and asks; it does not judge by itself.
//
//   ServiceCertificate  the SHA-1 thumbprint of the desktop's own certificate,
//                       40 hex digits, blanks and either case accepted (as
//                       Windows tools show it).
//   ClientCertificates  one pin per line: "sha256=<64 hex digits>" accepts the
//                       certificate with that SHA-256 thumbprint,
//                       "issuer-sha256=<64 hex digits>" a client of this
//                       service whose chain reaches the CA certificate with
//                       that thumbprint, "issuer-sha256=<hex> eku=<OID>" the
//                       same with another usage than Server Authentication;
//                       '#' starts a comment, blank lines are skipped.
#pragma once

#include "policy/certificate_extensions.h"
#include "policy/policy_text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Sha1Thumbprint = std::array<uint8_t, 20>;
using Sha256Thumbprint = std::array<uint8_t, 32>;

bool parse_service_thumbprint(const std::string& text, Sha1Thumbprint* thumbprint, ParseError* error);

enum class PinKind {
    certificate,  // the client's own certificate
    issuer        // a CA certificate its chain must reach
};

struct CertificatePin {
    PinKind kind = PinKind::certificate;
    Sha256Thumbprint sha256{};
    // Issuer pins: the extended key usage the client's certificate must carry,
    // dotted decimal; empty means Server Authentication (the client program is
    // the TLS server).
    std::string key_usage;
};

// One string of the value, which may hold several lines. False with *error set
// (its position within the string) at the first line that is not a pin.
bool parse_certificate_pins(const std::string& entry, std::vector<CertificatePin>* pins, ParseError* error);
// The whole value; on failure `bad_entry` is the string (1 = first non-empty)
// that did not parse and `pins` is empty. A value that parses to no pin at all
// accepts nobody: the caller treats it as unusable.
bool parse_client_certificates(const std::vector<std::string>& entries, std::vector<CertificatePin>* pins,
                               size_t* bad_entry, ParseError* error);

// One certificate of the chain the platform built from what the client sent.
// Times are FILETIME ticks (100 ns since 1601-01-01, UTC).
struct CertificateFacts {
    Sha256Thumbprint sha256{};
    uint64_t not_before = 0;
    uint64_t not_after = 0;
    // Whether this certificate's signature was verified with the key of the
    // next one in the chain (for the last one: with its own key, or false).
    bool signature_verified = false;
    std::string subject;  // for the record only; never decides anything
    // Read by the service from the certificate's DER (not the platform's flags).
    CertificateExtensions extensions;
};

// The client's certificate first, then its issuers in order. Empty: the client
// sent no certificate.
using PresentedChain = std::vector<CertificateFacts>;

enum class CertificateVerdict {
    accepted,
    no_certificate,
    not_valid_now,  // a certificate the decision rests on is expired or not yet valid
    not_pinned,     // neither its own thumbprint nor a verified issuer is pinned
    // An issuer pin's chain reached, but a rule of what it admits failed:
    unreadable,            // a certificate the decision rests on is malformed
    no_server_usage,       // the client's certificate lacks Server Authentication
    not_the_pinned_usage,  // it lacks the usage its pin names (eku=)
    ca_as_client,          // the client's certificate is a CA's
    intermediate_not_ca,   // a certificate between it and the pinned CA is no CA
    pinned_not_ca,         // the pinned certificate says it is no CA
    path_too_long          // more intermediates below a CA than its path length allows
};

struct CertificateDecision {
    CertificateVerdict verdict = CertificateVerdict::no_certificate;
    // The pin that accepted it (index into the pins), or the closest one that
    // matched but failed on validity; -1 when none matched.
    int pin = -1;
};

// The decision at `now` (FILETIME ticks). A certificate pin accepts the
// client's certificate when its thumbprint matches and it is valid now (no
// usage asked). An issuer pin accepts it when some certificate of the chain
// above it has the pinned thumbprint, every link from the client's certificate
// up to it is verified, and by their own DER: the client's certificate is an
// end entity (no basic constraints, or cA false) with the pin's usage (Server
// Authentication unless eku= names another), each certificate between it and
// the pinned CA is a CA (basic constraints with cA true), no CA's
// pathLenConstraint (the pinned CA's included) is exceeded by the
// non-self-issued intermediates below it, and every certificate from the
// client's up to and including the pinned CA is valid now. The first pin that
// accepts decides; when none does, the first pin that matched names the rule
// that failed.
CertificateDecision judge_client_certificate(const std::vector<CertificatePin>& pins, const PresentedChain& chain,
                                             uint64_t now);

// What the record shows: "no certificate", "not valid now", "not pinned",
// "not for this service: no Server Authentication usage", "an intermediate
// that is not a CA", ...
const char* certificate_verdict_text(CertificateVerdict verdict);
// Lower-case hex of a thumbprint.
std::string thumbprint_hex(const uint8_t* bytes, size_t length);
