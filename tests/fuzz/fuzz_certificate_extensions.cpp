// A client's certificate as the service reads it for an issuer pin: its DER
// is the client's bytes (the platform parsed it, but the service's own reader
// must hold on anything). The input is one certificate; what is read must keep
// its bounds, and the same bytes read the same again. The input's text also
// goes through the pin parser, eku= and all.
#include "policy/certificate_extensions.h"
#include "policy/certificate_policy.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CertificateExtensions facts;
    const bool read = read_certificate_extensions(data, size, &facts);
    if (read != facts.read) std::abort();
    if (!read && (facts.has_basic_constraints || facts.ca || facts.has_key_usages || !facts.key_usages.empty()))
        std::abort();
    if (read) {
        if (facts.path_length < -1 || facts.path_length > 255) std::abort();
        if (facts.key_usages.size() > kMostKeyUsages || (facts.has_key_usages && facts.key_usages.empty()))
            std::abort();
        if (!facts.has_basic_constraints && (facts.ca || facts.path_length != -1)) std::abort();
        CertificateExtensions again;
        if (!read_certificate_extensions(data, size, &again) || again.key_usages != facts.key_usages ||
            again.ca != facts.ca || again.path_length != facts.path_length)
            std::abort();
    }
    std::string text;
    if (oid_text(data, size, &text) && text.empty()) std::abort();

    // A pin line: what parses keeps a usage that parses again the same.
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::vector<CertificatePin> pins;
    ParseError error;
    if (parse_certificate_pins(line, &pins, &error)) {
        for (const CertificatePin& pin : pins) {
            if (pin.key_usage.empty()) continue;
            std::vector<CertificatePin> again;
            const std::string hex = thumbprint_hex(pin.sha256.data(), pin.sha256.size());
            if (pin.kind != PinKind::issuer ||
                !parse_certificate_pins("issuer-sha256=" + hex + " eku=" + pin.key_usage, &again, &error) ||
                again.size() != 1 || again[0].key_usage != pin.key_usage)
                std::abort();
        }
    } else if (error.position > line.size()) {
        std::abort();
    }
    return 0;
}
