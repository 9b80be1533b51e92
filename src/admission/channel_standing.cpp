/*
 * Reads how the secure channel stands and turns that reading into the words an administrator sees.
 * read_channel_standing reads RequireEncryption first and stops there unless it is usable and set
 * to 1. Only then does it read the service certificate value, look its thumbprint up in the local
 * machine's Personal store, judge its condition at `now`, and count the client pins by kind. The
 * *_words functions read nothing themselves: they only format a ChannelStanding already read, so
 * every caller that shows one reading says the same about it.
 */
#include "admission/channel_standing.h"

#include "channel/peer_certificate.h"
#include "log/utc_time.h"
#include "policy_registry/policy_registry.h"

#include <vector>

namespace {

// Of an administrator's text (a subject, a problem): enough for one line.
constexpr size_t kShownChars = 256;

// Joins FILETIME's two 32-bit halves into one 64-bit tick count, high word shifted up by 32, which
// is the form seconds_of_filetime_ticks takes.
uint64_t ticks_of(const FILETIME& t) { return ((uint64_t)t.dwHighDateTime << 32) | t.dwLowDateTime; }

std::string subject_of(PCCERT_CONTEXT certificate) {
    char text[kLongestSubject + 1];
    // CertNameToStrA returns the characters written including the terminating null, so 1 or less
    // means an empty or failed name and gives an empty subject; the last byte is forced to null so
    // that a name cut at kLongestSubject still ends.
    const DWORD length = CertNameToStrA(X509_ASN_ENCODING, &certificate->pCertInfo->Subject, CERT_X500_NAME_STR, text,
                                        sizeof text);
    if (length <= 1) return std::string();
    text[sizeof text - 1] = '\0';
    return std::string(text);
}

// counted(1, "day", "days") gives "1 day", and counted(2, ...) gives "2 days"; zero takes the
// plural, as in "0 issuer pins".
std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Whole days by integer division, so part of a day is dropped: 1,036,800 seconds gives "12 days"
// and 86,399 gives "0 days". It is called only for an expiring certificate, where seconds_left
// lies between 0 and kCertificateWarningSeconds.
std::string days_text(int64_t seconds) { return counted(static_cast<size_t>(seconds / 86400), "day", "days"); }

}  // namespace

ServiceCertificateFacts look_up_service_certificate(const Sha1Thumbprint& thumbprint) {
    ServiceCertificateFacts facts;
    // Opened read-only and only if it exists; when it does not open, the facts carry
    // store_unavailable and nothing else.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG |
                                         CERT_STORE_READONLY_FLAG,
                                     "My");
    if (store == nullptr) {
        facts.lookup = ServiceCertificateLookup::store_unavailable;
        return facts;
    }
    CRYPT_HASH_BLOB hash;
    hash.cbData = (DWORD)thumbprint.size();
    // The blob's pbData field is not const, so the thumbprint's bytes are handed over through a
    // cast.
    hash.pbData = const_cast<BYTE*>(thumbprint.data());
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                      CERT_FIND_SHA1_HASH, &hash, nullptr);
    CertCloseStore(store, 0);  // the context keeps what it needs of the store
    if (found == nullptr) {
        facts.lookup = ServiceCertificateLookup::not_found;
        return facts;
    }
    // in_store is set as soon as the certificate is found, with or without a key bound to it, so
    // the subject, hash and dates below are filled in either case.
    facts.in_store = true;
    facts.subject = subject_of(found);
    DWORD size = (DWORD)facts.sha256.size();
    // When the hash fails or comes back with another size, the thumbprint is reset to its
    // value-initialized form rather than keeping partial bytes.
    if (!CryptHashCertificate(0, CALG_SHA_256, 0, found->pbCertEncoded, found->cbCertEncoded, facts.sha256.data(),
                              &size) ||
        size != facts.sha256.size())
        facts.sha256 = Sha256Thumbprint{};
    facts.not_before = seconds_of_filetime_ticks(ticks_of(found->pCertInfo->NotBefore));
    facts.not_after = seconds_of_filetime_ticks(ticks_of(found->pCertInfo->NotAfter));
    // The same test as the handshake's lookup: a private key bound to it.
    size = 0;
    // A null buffer with size 0 only asks whether the property exists, so success means key
    // provider information is bound to the certificate.
    facts.lookup = CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)
                       ? ServiceCertificateLookup::found
                       : ServiceCertificateLookup::no_private_key;
    // Every path past a successful find frees the context here; the facts keep their own copies of
    // what was read.
    CertFreeCertificateContext(found);
    return facts;
}

// The checks run in a fixed order: anything not found with its key is unusable before its dates
// count, then expired, then not yet valid, then expiring. With the warning at 2,592,000 seconds,
// not_after = now + 2,592,000 is expiring and now + 2,592,001 is usable. now == not_after is still
// expiring, since not_after is the last valid second.
CertificateCondition judge_service_certificate(const ServiceCertificateFacts& facts, int64_t now) {
    if (!facts.in_store || facts.lookup != ServiceCertificateLookup::found) return CertificateCondition::unusable;
    if (now > facts.not_after) return CertificateCondition::expired;
    if (now < facts.not_before) return CertificateCondition::not_yet_valid;
    if (facts.not_after - now <= kCertificateWarningSeconds) return CertificateCondition::expiring;
    return CertificateCondition::usable;
}

ChannelStanding read_channel_standing(int64_t now) {
    ChannelStanding standing;
    standing.require_encryption = read_require_encryption(&standing.required, &standing.require_problem);
    // When RequireEncryption is absent, unusable or 0, only its own fields are set; the
    // certificate and pin states keep their defaults (absent, condition unusable).
    if (standing.require_encryption != PolicyState::usable || !standing.required) return standing;
    standing.service_certificate =
        read_service_certificate(&standing.thumbprint, &standing.service_certificate_problem);
    // certificate, condition and seconds_left are filled only for a usable value. The client pins
    // below are read whatever the certificate value's state.
    if (standing.service_certificate == PolicyState::usable) {
        standing.certificate = look_up_service_certificate(standing.thumbprint);
        standing.condition = judge_service_certificate(standing.certificate, now);
        standing.seconds_left = standing.certificate.not_after - now;
    }
    std::vector<CertificatePin> pins;
    standing.client_certificates = read_client_certificate_pins(&pins, &standing.client_certificates_problem);
    // Each pin counts once: the certificate kind goes to certificate_pins, and every other kind
    // goes to issuer_pins.
    for (const CertificatePin& pin : pins) ++(pin.kind == PinKind::certificate ? standing.certificate_pins : standing.issuer_pins);
    return standing;
}

std::string require_encryption_words(const ChannelStanding& standing) {
    switch (standing.require_encryption) {
    case PolicyState::absent: return "not set (plain)";
    case PolicyState::usable: return standing.required ? "1 (TLS on every connection)" : "0 (plain)";
    case PolicyState::unusable:
        return "unusable, every client is refused: " + printable_text(standing.require_problem, kShownChars);
    }
    // Reached only for a state outside the enum, since each named state returns inside the switch.
    return "unknown";
}

std::string service_certificate_words(const ChannelStanding& standing) {
    if (standing.service_certificate != PolicyState::usable)
        return "cannot be used, every client is refused: " +
               printable_text(standing.service_certificate_problem, kShownChars);
    const ServiceCertificateFacts& c = standing.certificate;
    std::string out = "sha1=" + thumbprint_hex(standing.thumbprint.data(), standing.thumbprint.size());
    // Not in the store: only the thumbprint and the lookup's text are shown, because the other
    // facts were never set.
    if (!c.in_store) return out + ", " + service_certificate_lookup_text(c.lookup);
    out += ", \"" + printable_text(c.subject, kShownChars) + "\", sha256=" +
           thumbprint_hex(c.sha256.data(), c.sha256.size()) + ", valid until " + utc_time_text(c.not_after, false);
    return out + (c.lookup == ServiceCertificateLookup::found ? ", found with its private key"
                                                                : ", found without its private key");
}

std::string certificate_condition_words(const ChannelStanding& standing) {
    // Empty not only while the certificate is usable, but also while TLS is not required or the
    // value cannot be used, so a caller can leave the line out whenever it is empty.
    if (!standing.required || standing.service_certificate != PolicyState::usable) return std::string();
    const ServiceCertificateFacts& c = standing.certificate;
    switch (standing.condition) {
    case CertificateCondition::usable: return std::string();
    case CertificateCondition::expiring:
        return "expires in " + days_text(standing.seconds_left) + " (" + utc_time_text(c.not_after, false) +
               "): then every client is refused";
    case CertificateCondition::expired:
        return "expired on " + utc_time_text(c.not_after, false) + ": every client is refused";
    case CertificateCondition::not_yet_valid:
        return "is not valid before " + utc_time_text(c.not_before, false) + ": clients refuse it until then";
    case CertificateCondition::unusable:
        // in_store here can only mean found without its key, since a lookup that found the
        // certificate with its key is never judged unusable.
        return std::string("cannot be used, every client is refused: ") +
               (c.in_store ? "it is without its private key" : service_certificate_lookup_text(c.lookup));
    }
    return std::string();
}

std::string client_pins_words(const ChannelStanding& standing) {
    // Any state but usable, absent included, gives the refusal text with its problem; otherwise
    // both counts, each with its own singular or plural.
    if (standing.client_certificates != PolicyState::usable)
        return "cannot be used, every client is refused: " +
               printable_text(standing.client_certificates_problem, kShownChars);
    return counted(standing.certificate_pins, "certificate pin", "certificate pins") + ", " +
           counted(standing.issuer_pins, "issuer pin", "issuer pins");
}

// Fixed names for scripts; "unknown" only for a value outside the enum.
const char* certificate_condition_name(CertificateCondition condition) {
    switch (condition) {
    case CertificateCondition::usable: return "usable";
    case CertificateCondition::expiring: return "expiring";
    case CertificateCondition::expired: return "expired";
    case CertificateCondition::not_yet_valid: return "not yet valid";
    case CertificateCondition::unusable: return "unusable";
    }
    return "unknown";
}
