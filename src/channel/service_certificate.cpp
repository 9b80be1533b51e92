/*
 * Finds the desktop's certificate by SHA-1 thumbprint in the local machine's Personal store,
 * opened read-only, and accepts it only when a key provider property is bound to it, handing
 * ownership of the context to the caller; each lookup outcome is given its words through a text
 * table.
 */
#include "channel/service_certificate.h"

#include "channel/text_table.h"

// Cleared first so that every path except `found` leaves the caller with null.
ServiceCertificateLookup find_service_certificate(const Sha1Thumbprint& thumbprint, PCCERT_CONTEXT* certificate) {
    *certificate = nullptr;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG |
                                         CERT_STORE_READONLY_FLAG,
                                     "My");
    if (store == nullptr) return ServiceCertificateLookup::store_unavailable;
    CRYPT_HASH_BLOB hash;
    hash.cbData = (DWORD)thumbprint.size();
    // The blob borrows the thumbprint's bytes, so the thumbprint must outlive the find call below.
    hash.pbData = const_cast<BYTE*>(thumbprint.data());
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                      CERT_FIND_SHA1_HASH, &hash, nullptr);
    // The context keeps what it needs of the store.
    CertCloseStore(store, 0);
    if (found == nullptr) return ServiceCertificateLookup::not_found;
    // Whether a private key is bound to it (the key's provider and container):
    // the size of the property is enough to know.
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
        // The context is freed here, so the caller owns nothing on this outcome.
        CertFreeCertificateContext(found);
        return ServiceCertificateLookup::no_private_key;
    }
    *certificate = found;
    return ServiceCertificateLookup::found;
}

namespace {

// A lookup value missing from this table comes out as "?" from text_in.
constexpr TextRow<ServiceCertificateLookup> kLookupTexts[] = {
    {ServiceCertificateLookup::found, "found"},
    {ServiceCertificateLookup::store_unavailable, "the local machine's Personal store does not open"},
    {ServiceCertificateLookup::not_found, "not in the local machine's Personal store"},
    {ServiceCertificateLookup::no_private_key, "without its private key"},
};

}  // namespace

const char* service_certificate_lookup_text(ServiceCertificateLookup lookup) { return text_in(kLookupTexts, lookup); }
