/*
 * Turns what a service sent when it dropped this client into one line of text for the user. A TLS
 * alert number is looked up in a fixed table to get its registry name and, for some alerts, what
 * that alert says about the client. refusal_text then adds a pointer to where the service records
 * its reason. starts_tls_handshake lets a plain client spot a TLS record where it expected a
 * USB/IP request, and kServiceRequiresTls is the line for that case.
 */
#include "peers/reference_client/service_refusal.h"

namespace peers::reference_client {

namespace {

// One registry entry. When meaning is null, the alert says nothing specific about this client, and
// refusal_text prints only the name.
struct Alert {
    int code;
    const char* name;
    const char* meaning;  // what it says about this client, or null
};

// The TLS alert registry (RFC 8446, 5246 and their extensions), with a meaning
// for those a service sends when it does not take a client.
constexpr Alert kAlerts[] = {
    {0, "close_notify", nullptr},
    {10, "unexpected_message", nullptr},
    {20, "bad_record_mac", nullptr},
    {21, "decryption_failed", nullptr},
    {22, "record_overflow", nullptr},
    {30, "decompression_failure", nullptr},
    {40, "handshake_failure", "no TLS version, cipher suite or key that both sides accept"},
    {41, "no_certificate", "it presented no certificate"},
    {42, "bad_certificate", "its certificate is damaged or its signature does not verify"},
    {43, "unsupported_certificate", "its certificate is of a kind the service does not take (its key or its usage)"},
    {44, "certificate_revoked", "its certificate has been revoked"},
    {45, "certificate_expired", "its certificate has expired or is not valid yet"},
    {46, "certificate_unknown", "its certificate is not one the service accepts"},
    {47, "illegal_parameter", nullptr},
    {48, "unknown_ca", "its certificate's issuer is not one the service knows (present the chain: certificate, then CA)"},
    {49, "access_denied", "its certificate is not accepted"},
    {50, "decode_error", nullptr},
    {51, "decrypt_error", "a signature of the handshake does not verify"},
    {60, "export_restriction", nullptr},
    {70, "protocol_version", "the service does not take this TLS version"},
    {71, "insufficient_security", "the service wants a stronger cipher suite"},
    {80, "internal_error", "the service failed inside its TLS"},
    {86, "inappropriate_fallback", nullptr},
    {90, "user_canceled", "the service cancelled the handshake"},
    {100, "no_renegotiation", nullptr},
    {109, "missing_extension", nullptr},
    {110, "unsupported_extension", nullptr},
    {112, "unrecognized_name", nullptr},
    {113, "bad_certificate_status_response", nullptr},
    {115, "unknown_psk_identity", nullptr},
    {116, "certificate_required", "it presented no certificate"},
    {120, "no_application_protocol", nullptr},
};

// Scans the table in order. Returns null for a number the table lacks, such as 255.
const Alert* find_alert(int code) {
    for (const Alert& alert : kAlerts)
        if (alert.code == code) return &alert;
    return nullptr;
}

// Ends every refusal line, whether or not an alert was seen.
constexpr const char* kWhere = "the desktop's event 2000 names the reason";

}  // namespace

const char* const kServiceRequiresTls = "the service requires TLS: use --tls-cert and --tls-key";

std::string tls_alert_name(int alert) {
    const Alert* known = find_alert(alert);
    // A code the table lacks falls back to its decimal number, so 200 gives "200".
    return known != nullptr ? known->name : std::to_string(alert);
}

std::string refusal_text(int alert) {
    // A negative alert means the connection ended without one; callers pass -1 for that.
    if (alert < 0) return std::string("the service closed the connection before asking for a device list: it refused "
                                      "this client; ") + kWhere;
    const Alert* known = find_alert(alert);
    // Alert 48 gives "(TLS alert unknown_ca): its certificate's issuer ...". Alert 47 has a name
    // but no meaning, so the text goes straight from the closing parenthesis to "; " and kWhere.
    std::string text = "the service refused this client (TLS alert " + tls_alert_name(alert) + ")";
    if (known != nullptr && known->meaning != nullptr) text += std::string(": ") + known->meaning;
    return text + "; " + kWhere;
}

bool starts_tls_handshake(const std::string& bytes) {
    // All three bytes must be present, so a shorter buffer is never taken for a handshake even
    // when its first byte is 0x16.
    return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0x16 &&
           static_cast<unsigned char>(bytes[1]) == 0x03 && static_cast<unsigned char>(bytes[2]) <= 0x04;
}

}  // namespace peers::reference_client
