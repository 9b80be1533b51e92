#include "channel/peer_certificate.h"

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

}  // namespace

int gather_presented_chain(PCCERT_CONTEXT peer, PresentedChain* chain) {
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
            if (!sha256_of(element->pCertContext, &facts.sha256)) result = -1;
            facts.not_before = ticks_of(element->pCertContext->pCertInfo->NotBefore);
            facts.not_after = ticks_of(element->pCertContext->pCertInfo->NotAfter);
            facts.subject = subject_of(element->pCertContext);
            if (i + 1 < simple->cElement) {
                facts.signature_verified = !doubtful(element) && !doubtful(simple->rgpElement[i + 1]);
            } else {
                facts.signature_verified = (element->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0 &&
                                           !doubtful(element);
            }
            chain->push_back(facts);
        }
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
