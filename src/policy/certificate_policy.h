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
//                       "issuer-sha256=<64 hex digits>" any certificate whose
//                       chain reaches the CA certificate with that thumbprint;
//                       '#' starts a comment, blank lines are skipped.
#pragma once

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
};

// The client's certificate first, then its issuers in order. Empty: the client
// sent no certificate.
using PresentedChain = std::vector<CertificateFacts>;

enum class CertificateVerdict {
    accepted,
    no_certificate,
    not_valid_now,  // a certificate the decision rests on is expired or not yet valid
    not_pinned      // neither its own thumbprint nor a verified issuer is pinned
};

struct CertificateDecision {
    CertificateVerdict verdict = CertificateVerdict::no_certificate;
    // The pin that accepted it (index into the pins), or the closest one that
    // matched but failed on validity; -1 when none matched.
    int pin = -1;
};

// The decision at `now` (FILETIME ticks). A certificate pin accepts the
// client's certificate when its thumbprint matches and it is valid now. An
// issuer pin accepts it when some certificate of the chain has the pinned
// thumbprint, every link from the client's certificate up to it is verified,
// and every certificate from the client's up to and including the pinned CA is
// valid now. The first pin that accepts decides; when none does, a pin that
// matched only to fail on validity makes the verdict not_valid_now.
CertificateDecision judge_client_certificate(const std::vector<CertificatePin>& pins, const PresentedChain& chain,
                                             uint64_t now);

// What the record shows: "no certificate", "not valid now", "not pinned".
const char* certificate_verdict_text(CertificateVerdict verdict);
// Lower-case hex of a thumbprint.
std::string thumbprint_hex(const uint8_t* bytes, size_t length);
