// How the secure channel stands, as an administrator needs to see it: whether
// TLS is required, the desktop's certificate (found, with its key, how long it
// is valid) and the client pins. Read afresh at each call; the status, the
// start event and the certificate's watch all judge it with these functions,
// so that they say the same.
#pragma once

#include "channel/service_certificate.h"
#include "policy/certificate_policy.h"
#include "policy/policy_values.h"

#include <cstddef>
#include <cstdint>
#include <string>

// A certificate whose validity ends within this time is announced (event 5003).
constexpr int64_t kCertificateWarningSeconds = 30 * 86400;

// The desktop's certificate as the local machine's Personal store holds it.
struct ServiceCertificateFacts {
    ServiceCertificateLookup lookup = ServiceCertificateLookup::not_found;
    bool in_store = false;  // found, with its private key or without; the facts below are set
    std::string subject;    // "CN=..."
    Sha256Thumbprint sha256{};
    int64_t not_before = 0;  // seconds since 1970 (UTC)
    int64_t not_after = 0;   // the last second it is valid
};

enum class CertificateCondition {
    usable,         // found with its key, valid for more than kCertificateWarningSeconds
    expiring,       // found with its key, its validity ends within kCertificateWarningSeconds
    expired,        // its validity has ended
    not_yet_valid,  // its validity has not begun
    unusable        // not in the store, without its key, or the store does not open
};

struct ChannelStanding {
    // RequireEncryption: absent or usable with `required` as set; unusable
    // (required: fail closed) with its problem.
    PolicyState require_encryption = PolicyState::absent;
    bool required = false;
    std::string require_problem;
    // The rest is read only while RequireEncryption is 1.
    PolicyState service_certificate = PolicyState::absent;  // the value
    std::string service_certificate_problem;
    Sha1Thumbprint thumbprint{};
    ServiceCertificateFacts certificate;  // while the value names a thumbprint
    CertificateCondition condition = CertificateCondition::unusable;
    int64_t seconds_left = 0;  // until its validity ends (negative once it has)
    PolicyState client_certificates = PolicyState::absent;
    std::string client_certificates_problem;
    size_t certificate_pins = 0;
    size_t issuer_pins = 0;
};

// Looks the thumbprint up in LocalMachine\My.
ServiceCertificateFacts look_up_service_certificate(const Sha1Thumbprint& thumbprint);
// Its condition at `now` (seconds since 1970).
CertificateCondition judge_service_certificate(const ServiceCertificateFacts& facts, int64_t now);
// The policy's values and the certificate as they are at `now`.
ChannelStanding read_channel_standing(int64_t now);

// The words the status and the start event show (printable ASCII):
// "not set (plain)", "0 (plain)", "1 (TLS on every connection)", or
// "unusable, every client is refused: why".
std::string require_encryption_words(const ChannelStanding& standing);
// "sha1=..., "CN=...", sha256=..., valid until ..., found with its private key",
// "sha1=..., not in the local machine's Personal store", or why the value
// cannot be used.
std::string service_certificate_words(const ChannelStanding& standing);
// What the certificate's condition means, empty while it is usable:
// "expires in 12 days (...): then every client is refused", ...
std::string certificate_condition_words(const ChannelStanding& standing);
// "2 certificate pins, 1 issuer pin", or why the value cannot be used.
std::string client_pins_words(const ChannelStanding& standing);
// A certificate condition for scripts: "usable", "expiring", "expired",
// "not yet valid", "unusable".
const char* certificate_condition_name(CertificateCondition condition);
