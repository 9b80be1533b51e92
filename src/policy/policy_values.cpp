/*
 * Turns the raw registry bytes of the REG_DWORD and REG_SZ policy values into checked settings,
 * each failure worded as a log line. It also decides, from policies already read, why a connection
 * must now be refused. read_dword checks the type and size for both DWORD parsers before each
 * applies its own range. printable_text is what lets registry text into those messages. The
 * refusal functions return an empty string when the connection still meets the policy.
 */
#include "policy/policy_values.h"

#include <cstdio>
#include <cstring>

std::string printable_text(const std::string& text, size_t max_chars) {
    std::string shown;
    for (size_t i = 0; i < text.size() && i < max_chars; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes below 0x20 and from 0x7f up become '?', so "a\tb" shows as "a?b" and each byte of
        // a multi-byte character shows as its own '?'.
        shown += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
    }
    // The "..." is added only when text was cut: a text of exactly max_chars characters shows
    // whole.
    if (text.size() > max_chars) shown += "...";
    return shown;
}

namespace {

constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegDword = 4;

// A REG_DWORD's number, or why the value is not one.
bool read_dword(uint32_t type, const uint8_t* data, size_t size, uint32_t* value, std::string* problem) {
    char text[96];
    if (type != kRegDword) {
        // The type is checked before the size, so a value of the wrong type is reported by its
        // type whatever its length.
        std::snprintf(text, sizeof text, "its type is %lu, not REG_DWORD (4)", (unsigned long)type);
    } else if (size != sizeof(uint32_t)) {
        std::snprintf(text, sizeof text, "it holds %lu bytes, not 4", (unsigned long)size);
    } else {
        // The bytes are copied rather than cast, so the buffer needs no alignment for uint32_t.
        std::memcpy(value, data, sizeof *value);  // REG_DWORD: the machine's order
        return true;
    }
    *problem = text;
    return false;
}

}  // namespace

bool parse_max_devices_per_client(uint32_t type, const uint8_t* data, size_t size, uint32_t* max_devices,
                                  std::string* problem) {
    uint32_t value;
    if (!read_dword(type, data, size, &value, problem)) return false;
    // The range is inclusive: with the bounds 1 and 127, a value of 0 or 128 is refused and 127 is
    // kept.
    if (value >= kMaxDevicesPerClientLowest && value <= kMaxDevicesPerClientHighest) {
        *max_devices = value;
        return true;
    }
    char text[96];
    std::snprintf(text, sizeof text, "it is %lu, outside %lu..%lu", (unsigned long)value,
                  (unsigned long)kMaxDevicesPerClientLowest, (unsigned long)kMaxDevicesPerClientHighest);
    *problem = text;
    return false;
}

bool parse_require_encryption(uint32_t type, const uint8_t* data, size_t size, bool* required, std::string* problem) {
    uint32_t value;
    if (!read_dword(type, data, size, &value, problem)) return false;
    // Only 0 and 1 are usable. A 2 gives "it is 2, neither 0 nor 1" and leaves *required
    // untouched.
    if (value <= 1) {
        *required = value == 1;
        return true;
    }
    char text[96];
    std::snprintf(text, sizeof text, "it is %lu, neither 0 nor 1", (unsigned long)value);
    *problem = text;
    return false;
}

bool parse_service_certificate_value(uint32_t type, const uint8_t* data, size_t size, Sha1Thumbprint* thumbprint,
                                     std::string* problem) {
    char text[160];
    // REG_EXPAND_SZ is taken as well, and its text is used as stored, without expansion.
    if (type != kRegSz && type != kRegExpandSz) {
        std::snprintf(text, sizeof text, "its type is %lu, not REG_SZ (1)", (unsigned long)type);
        *problem = text;
        return false;
    }
    std::string value(reinterpret_cast<const char*>(data), size);
    // The registry data may or may not end in a NUL. Anything from the first NUL on is dropped, so
    // "AB\0\0" parses as "AB".
    const size_t end = value.find('\0');
    if (end != std::string::npos) value.resize(end);  // the string ends at its first NUL
    ParseError error;
    if (parse_service_thumbprint(value, thumbprint, &error)) return true;
    std::snprintf(text, sizeof text, "it stops at position %u (%s): ", (unsigned)error.position, error.reason);
    *problem = std::string(text) + "\"" + printable_text(value, 120) + "\"";
    return false;
}

std::string allowed_clients_refusal(const AllowedClientsPolicy& clients, bool address_known, uint32_t address) {
    // Order matters: an absent policy admits everyone, an unusable one refuses everyone whatever
    // the address, and a usable one refuses any client whose address is unknown.
    if (clients.state == PolicyState::absent) return std::string();
    if (clients.state == PolicyState::unusable) return "AllowedClients cannot be used";
    if (address_known && client_allowed(clients.networks, address)) return std::string();
    return "outside AllowedClients";
}

std::string encryption_refusal(const EncryptionPolicy& encryption, bool secured, const PresentedChain& chain,
                               uint64_t now) {
    if (encryption.state == PolicyState::absent) return std::string();
    if (encryption.state == PolicyState::unusable) return encryption.unusable_value + " cannot be used";
    // A plain connection is refused before the pins are consulted, so no certificate judgement is
    // made for it.
    if (!secured) return "a plain connection while TLS is required";
    const CertificateDecision decision = judge_client_certificate(encryption.pins, chain, now);
    if (decision.verdict == CertificateVerdict::accepted) return std::string();
    // Any verdict other than accepted becomes a refusal that names it.
    return std::string("the client's certificate is no longer accepted (") + certificate_verdict_text(decision.verdict) +
           ")";
}
