// What the service itself reads of a certificate's DER to judge a chain: its
// basic constraints, its extended key usages, and whether it is self-issued.
// The platform's chain flags are not relied on for these (it flags only a
// certificate whose constraints forbid issuing, not one that has none).
// A bounded DER reader: every length checked against what holds it, nothing
// read past the buffer; anything malformed leaves `read` false, and a
// certificate that is not read accepts nobody.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Extended key usages kept per certificate; a certificate with more is not read.
constexpr size_t kMostKeyUsages = 32;

struct CertificateExtensions {
    bool read = false;  // the certificate parsed; nothing below holds otherwise
    bool has_basic_constraints = false;
    bool ca = false;
    int path_length = -1;  // pathLenConstraint; -1 when absent (no limit)
    bool has_key_usages = false;  // an extended key usage extension is present
    std::vector<std::string> key_usages;  // its OIDs, dotted decimal
    bool self_issued = false;  // issuer and subject names are the same bytes
};

// The OID of the Server Authentication usage (id-kp-serverAuth).
extern const char kServerAuthenticationUsage[];

// False (and out->read false) when `der` is not one well-formed certificate
// spanning exactly `length` bytes, as far as these facts need it.
bool read_certificate_extensions(const uint8_t* der, size_t length, CertificateExtensions* out);

// An OID's content octets as dotted decimal; false when they are malformed
// (empty, a non-minimal arc, an arc past 64 bits, cut in the middle of an arc).
bool oid_text(const uint8_t* bytes, size_t length, std::string* text);
