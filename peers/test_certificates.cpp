/*
 * Creates X.509 certificates and their private keys with OpenSSL for tests. make_test_certificate
 * generates a key and fills in a certificate. It then signs it itself, or with an issuer's key
 * read back from that issuer's PEM text, and returns both in PEM with SHA-1 and SHA-256 digests of
 * the DER form. test_pki builds one fixed set once per process, each leaf signed by a CA made
 * before it.
 */
#include "peers/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <mutex>

namespace {

EVP_PKEY* new_key(TestKey kind) {
    // Any kind other than rsa2048 gets an EC P-256 key.
    if (kind == TestKey::rsa2048) return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)2048);
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
}

EVP_PKEY* read_key(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return key;
}

X509* read_certificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
    X509* x509 = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return x509;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // A non-positive length yields an empty string.
    return std::string(data, data + (n > 0 ? n : 0));
}

bool add_extension(X509* x509, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The issuer certificate is given so the authority key identifier can be taken from it, and
    // the subject so that "hash" can be computed from its public key.
    X509V3_set_ctx(&context, issuer, x509, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) return false;
    bool ok = X509_add_ext(x509, extension, -1) == 1;
    // X509_add_ext keeps its own copy, so the extension made here is freed either way.
    X509_EXTENSION_free(extension);
    return ok;
}

}  // namespace

TestCertificate make_test_certificate(const CertificateRequest& request, const TestCertificate* issuer) {
    TestCertificate out;
    out.common_name = request.common_name;
    EVP_PKEY* key = new_key(request.key);
    X509* x509 = X509_new();
    X509* issuer_x509 = issuer ? read_certificate(issuer->certificate_pem) : nullptr;
    EVP_PKEY* signing_key = issuer ? read_key(issuer->key_pem) : nullptr;
    if (request.forge_signature) {  // the same names, signed with a key of its own
        EVP_PKEY_free(signing_key);
        // The issuer's name is still copied below, so only the signature fails to check against
        // the issuer's key.
        signing_key = new_key(TestKey::ec_p256);
    }
    // A missing issuer part skips the build; the cleanup below still runs and certificate_pem
    // stays empty.
    bool ok = key != nullptr && x509 != nullptr && (issuer == nullptr || (issuer_x509 && signing_key));
    if (ok) {
        // The version value 2 means an X.509 v3 certificate, which the extensions require.
        X509_set_version(x509, 2);
        unsigned char serial[16];
        RAND_bytes(serial, sizeof serial);
        // Clearing the top bit keeps the 128-bit serial positive as an ASN.1 INTEGER.
        serial[0] &= 0x7f;
        BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
        BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x509));
        BN_free(number);
        // Offsets are seconds from now: a not_before of -3600 starts the certificate an hour ago.
        X509_gmtime_adj(X509_getm_notBefore(x509), request.not_before);
        X509_gmtime_adj(X509_getm_notAfter(x509), request.not_after);
        X509_set_pubkey(x509, key);
        X509_NAME* name = X509_get_subject_name(x509);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(request.common_name.c_str()), -1, -1, 0);
        // Without an issuer the subject and issuer names match, and the certificate signs itself
        // with its own key.
        X509_set_issuer_name(x509, issuer_x509 ? X509_get_subject_name(issuer_x509) : name);
        X509* signer = issuer_x509 ? issuer_x509 : x509;
        std::string constraints = request.ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
        if (request.ca && request.path_length >= 0) constraints += ",pathlen:" + std::to_string(request.path_length);
        // A negative path_length leaves the path length unbounded, e.g. 0 gives
        // "critical,CA:TRUE,pathlen:0"; the authority key identifier is added only when there is
        // an issuer.
        ok = (!request.basic_constraints || add_extension(x509, signer, NID_basic_constraints, constraints.c_str())) &&
             add_extension(x509, signer, NID_key_usage,
                           !request.ca                   ? "critical,digitalSignature,keyEncipherment"
                           : request.ca_signs_handshakes ? "critical,keyCertSign,cRLSign,digitalSignature"
                                                         : "critical,keyCertSign,cRLSign") &&
             add_extension(x509, signer, NID_subject_key_identifier, "hash") &&
             (issuer_x509 == nullptr || add_extension(x509, signer, NID_authority_key_identifier, "keyid:always"));
        if (!request.ca && !request.key_usages.empty())
            ok = ok && add_extension(x509, signer, NID_ext_key_usage, request.key_usages.c_str());
        EVP_PKEY* signing = signing_key ? signing_key : key;
        ok = ok && X509_sign(x509, signing, EVP_sha256()) > 0;
    }
    if (ok) {
        BIO* certificate = BIO_new(BIO_s_mem());
        BIO* private_key = BIO_new(BIO_s_mem());
        ok = certificate && private_key && PEM_write_bio_X509(certificate, x509) == 1 &&
             PEM_write_bio_PrivateKey(private_key, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (ok) {
            out.certificate_pem = bio_text(certificate);
            out.key_pem = bio_text(private_key);
            unsigned char* der = nullptr;
            // The digests are taken over the DER encoding, the form that certificate fingerprints
            // use.
            int length = i2d_X509(x509, &der);
            unsigned int n = 0;
            EVP_Digest(der, (size_t)length, out.sha1.data(), &n, EVP_sha1(), nullptr);
            EVP_Digest(der, (size_t)length, out.sha256.data(), &n, EVP_sha256(), nullptr);
            OPENSSL_free(der);
        }
        BIO_free(certificate);
        BIO_free(private_key);
    }
    X509_free(x509);
    X509_free(issuer_x509);
    EVP_PKEY_free(key);
    EVP_PKEY_free(signing_key);
    // Drops queued OpenSSL errors so they do not show up in later calls on this thread.
    ERR_clear_error();
    // For callers, an empty certificate_pem is the only sign of failure.
    if (!ok) out.certificate_pem.clear();
    return out;
}

const TestPki& test_pki() {
    static std::once_flag once;
    static TestPki* pki = nullptr;
    std::call_once(once, [] {
        // Each leaf is made after its CA because it takes that CA by address; validity is in
        // seconds, so the CAs run from an hour ago for 3650 days.
        pki = new TestPki;
        const long hour = 3600;
        pki->ca = make_test_certificate({"NXR Test CA", TestKey::rsa2048, true, -hour, 3650L * 24 * hour}, nullptr);
        pki->other_ca = make_test_certificate({"NXR Other CA", TestKey::ec_p256, true, -hour, 3650L * 24 * hour}, nullptr);
        pki->desktop = make_test_certificate({"desktop.example.test", TestKey::rsa2048}, &pki->ca);
        pki->client = make_test_certificate({"client.example.test", TestKey::ec_p256}, &pki->ca);
        // Valid from 48 hours ago until one hour ago, so it has already expired.
        pki->expired = make_test_certificate({"expired.example.test", TestKey::ec_p256, false, -48 * hour, -hour},
                                             &pki->ca);
        // Signed by other_ca, so it does not chain to ca.
        pki->stranger = make_test_certificate({"stranger.example.test"}, &pki->other_ca);
    });
    return *pki;
}
