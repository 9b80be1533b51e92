// The desktop's own certificate: the one whose SHA-1 thumbprint the policy's
// ServiceCertificate names, in the local machine's Personal store
// (LocalMachine\My), with its private key.
#pragma once

#include "platform/win32.h"
#include "policy/certificate_policy.h"

enum class ServiceCertificateLookup {
    found,
    store_unavailable,  // LocalMachine\My does not open
    not_found,          // no certificate there has that thumbprint
    no_private_key      // it is there, without its private key
};

// On `found` *certificate is the certificate, for the caller to release with
// CertFreeCertificateContext (ChannelCredential::acquire takes it over);
// otherwise it is null.
ServiceCertificateLookup find_service_certificate(const Sha1Thumbprint& thumbprint, PCCERT_CONTEXT* certificate);

// What the record shows: "found", "the local machine's Personal store does not
// open", "not in the local machine's Personal store", "without its private key".
const char* service_certificate_lookup_text(ServiceCertificateLookup lookup);
