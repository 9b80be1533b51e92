#include "channel/peer_certificate.h"

#include <cstring>

namespace {

uint64_t ticks_of(const FILETIME& t) { return ((uint64_t)t.dwHighDateTime << 32) | t.dwLowDateTime; }

bool sha256_of(PCCERT_CONTEXT certificate, Sha256Thumbprint* out) {
    // Hashed here rather than asked as a property: Wine keeps no SHA-256 one.
    DWORD size = (DWORD)out->size();
    return CryptHashCertificate(0, CALG_SHA_256, 0, certificate->pbCertEncoded, certificate->cbCertEncoded,
                                out->data(), &size) &&
           size == out->size();
}

std::string subject_of(PCCERT_CONTEXT certificate) {
    char text[kLongestSubject + 1];
    DWORD length = CertNameToStrA(X509_ASN_ENCODING, &certificate->pCertInfo->Subject, CERT_X500_NAME_STR, text,
                                  sizeof text);
    if (length <= 1) return std::string();
    text[sizeof text - 1] = '\0';
    return std::string(text);
}

// Whether an element's own trouble puts the link through it in doubt: its
// signature, or its right to issue. The platform marks the certificate at
// fault; either end of a link marked makes the link unverified.
bool doubtful(const CERT_CHAIN_ELEMENT* element) {
    return (element->TrustStatus.dwErrorStatus &
            (CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_INVALID_BASIC_CONSTRAINTS)) != 0;
}

bool facts_of(PCCERT_CONTEXT certificate, CertificateFacts* facts) {
    if (!sha256_of(certificate, &facts->sha256)) return false;
    facts->not_before = ticks_of(certificate->pCertInfo->NotBefore);
    facts->not_after = ticks_of(certificate->pCertInfo->NotAfter);
    facts->subject = subject_of(certificate);
    // Unreadable leaves extensions.read false: the decision refuses on it.
    read_certificate_extensions(certificate->pbCertEncoded, certificate->cbCertEncoded, &facts->extensions);
    return true;
}

bool same_blob(const CERT_NAME_BLOB& a, const CERT_NAME_BLOB& b) {
    return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

// The certificate with SHA-256 `wanted` in the local machine's system store
// `name`, or null.
PCCERT_CONTEXT find_in_machine_store(const char* name, const Sha256Thumbprint& wanted) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG |
                                         CERT_STORE_READONLY_FLAG,
                                     name);
    if (store == nullptr) return nullptr;
    // Searched by hashing each: a SHA-256 find type is not on every platform.
    PCCERT_CONTEXT found = nullptr;
    PCCERT_CONTEXT at = nullptr;
    while (found == nullptr && (at = CertEnumCertificatesInStore(store, at)) != nullptr) {
        Sha256Thumbprint sha256;
        if (sha256_of(at, &sha256) && sha256 == wanted) found = CertDuplicateCertificateContext(at);
    }
    if (at != nullptr) CertFreeCertificateContext(at);
    CertCloseStore(store, 0);
    return found;
}

// Whether `issuer` names and signed `subject`.
bool issued_by(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer) {
    return same_blob(subject->pCertInfo->Issuer, issuer->pCertInfo->Subject) &&
           CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                             const_cast<CERT_CONTEXT*>(subject), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                             const_cast<CERT_CONTEXT*>(issuer), 0, nullptr);
}

bool reaches_an_issuer_pin(const std::vector<CertificatePin>& pins, const PresentedChain& chain) {
    for (const CertificatePin& pin : pins)
        for (size_t i = 1; i < chain.size(); ++i)
            if (pin.kind == PinKind::issuer && chain[i].sha256 == pin.sha256) return true;
    return false;
}

// The pinned CA from the machine's stores above `simple`'s element `top` (the
// chain's last one, or the one below a root the client sent): *chain is cut
// after `top` and the CA appended. False when no pinned CA there issued it.
bool end_at_stored_ca(const std::vector<CertificatePin>& pins, const CERT_SIMPLE_CHAIN* simple, PresentedChain* chain) {
    size_t top = chain->size() - 1;
    if (top > 0 && (*chain)[top].extensions.self_issued) --top;
    PCCERT_CONTEXT below = simple->rgpElement[top]->pCertContext;
    static const char* const kStores[] = {"Root", "CA"};
    for (const CertificatePin& pin : pins) {
        if (pin.kind != PinKind::issuer) continue;
        for (const char* name : kStores) {
            PCCERT_CONTEXT ca = find_in_machine_store(name, pin.sha256);
            if (ca == nullptr) continue;
            CertificateFacts facts;
            const bool taken = issued_by(below, ca) && facts_of(ca, &facts);
            CertFreeCertificateContext(ca);
            if (!taken) continue;
            chain->resize(top + 1);
            (*chain)[top].signature_verified = true;
            facts.signature_verified = true;  // the anchor: taken as it is
            chain->push_back(facts);
            return true;
        }
    }
    return false;
}

}  // namespace

int gather_presented_chain(PCCERT_CONTEXT peer, const std::vector<CertificatePin>& pins, PresentedChain* chain) {
    chain->clear();
    CERT_CHAIN_PARA para;
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 0;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = nullptr;
    // Built from what is here alone: a certificate a client sends must not make
    // the service fetch from the addresses it names (authority information
    // access), nor wait for the system's root list to update.
    const DWORD offline = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AIA |
                          CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (!CertGetCertificateChain(nullptr, peer, nullptr, peer->hCertStore, &para, offline, nullptr, &built))
        return -1;
    int result = -1;
    if (built->cChain >= 1 && built->rgpChain[0]->cElement >= 1) {
        const CERT_SIMPLE_CHAIN* simple = built->rgpChain[0];
        size_t count = simple->cElement < kLongestPresentedChain ? simple->cElement : kLongestPresentedChain;
        result = 0;
        for (size_t i = 0; i < count && result == 0; ++i) {
            const CERT_CHAIN_ELEMENT* element = simple->rgpElement[i];
            CertificateFacts facts;
            if (!facts_of(element->pCertContext, &facts)) result = -1;
            if (i + 1 < simple->cElement) {
                facts.signature_verified = !doubtful(element) && !doubtful(simple->rgpElement[i + 1]);
            } else {
                facts.signature_verified = (element->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0 &&
                                           !doubtful(element);
            }
            chain->push_back(facts);
        }
        if (result == 0 && !reaches_an_issuer_pin(pins, *chain)) end_at_stored_ca(pins, simple, chain);
    }
    CertFreeCertificateChain(built);
    if (result != 0) chain->clear();
    return result;
}

std::string certificate_sha256_hex(PCCERT_CONTEXT certificate) {
    Sha256Thumbprint sha256;
    if (!sha256_of(certificate, &sha256)) return std::string();
    return thumbprint_hex(sha256.data(), sha256.size());
}

uint64_t certificate_time_now() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return ((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime;
}
