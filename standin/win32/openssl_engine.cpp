/*
 * Wraps OpenSSL for parsing certificates and keys, answering chain questions, hashing, and running
 * a TLS 1.2 client over memory buffers. Each certificate is parsed once into a Certificate that
 * holds the X509 together with precomputed CertificateFields. names_issuer, signature_verifies and
 * name_text memoise their answers in process-wide Memo tables, keyed by pairs of SHA-256 digests
 * or by name bytes. TlsClient keeps its SSL_CTX, SSL and two memory BIOs in State. Callers feed
 * received records with put_input, call handshake or read until more input is needed, and collect
 * records to send with take_output. seal_alert rebuilds the TLS 1.2 key block from the master
 * secret and uses the count of writes to encrypt an alert outside OpenSSL.
 */
#include "standin/win32/openssl_engine.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

namespace ossl {

namespace {

// Answers that depend on certificates' bytes alone, kept once per process:
// every handshake builds and names its peer's chain again, and OpenSSL's
// parsing and verifying would be most of a test's time. Bounded for the tests
// that make certificates by the thousand.
template <typename Key, typename Value>
class Memo {
public:
    // On a hit, copies the cached answer into *value and returns true. On a miss it leaves *value
    // untouched, so callers preset the result they want on failure.
    bool find(const Key& key, Value* value) {
        std::lock_guard<std::mutex> guard(lock_);
        auto known = answers_.find(key);
        if (known == answers_.end()) return false;
        *value = known->second;
        return true;
    }
    // At 4096 entries the whole table is emptied rather than trimmed, so memory stays bounded and
    // evicted answers are simply computed again. A key already present is overwritten.
    void keep(const Key& key, const Value& value) {
        std::lock_guard<std::mutex> guard(lock_);
        if (answers_.size() >= 4096) answers_.clear();
        answers_[key] = value;
    }

private:
    // Serialises find and keep, so one table can be used from several threads at once.
    std::mutex lock_;
    std::map<Key, Value> answers_;
};

}  // namespace

// ---- certificates and keys ----------------------------------------------------------
class Certificate {
public:
    // Owned: the destructor frees it, which is why peer_chain takes an extra reference before
    // wrapping an X509 that OpenSSL still holds.
    X509* x509 = nullptr;
    CertificateFields fields;
    ~Certificate() { X509_free(x509); }
};

// Owns key and frees it on destruction; private_key_from_pem is the only place shown that fills
// it.
class PrivateKey {
public:
    EVP_PKEY* key = nullptr;
    ~PrivateKey() { EVP_PKEY_free(key); }
};

namespace {

// Two certificates, by their DER's SHA-256.
using CertificatePair = std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>>;

// Keys the memo tables by content, so the same two certificates parsed separately share one cached
// answer. The order counts: (A, B) and (B, A) are different keys.
CertificatePair pair_of(const Certificate& subject, const Certificate& issuer) {
    CertificatePair pair;
    std::copy(std::begin(subject.fields.sha256), std::end(subject.fields.sha256), pair.first.begin());
    std::copy(std::begin(issuer.fields.sha256), std::end(issuer.fields.sha256), pair.second.begin());
    return pair;
}

// FILETIME ticks of an ASN.1 time (100 ns since 1601-01-01 UTC); 0 when unreadable.
uint64_t filetime_ticks(const ASN1_TIME* time) {
    // Zeroed first, so any field that ASN1_TIME_to_tm does not set is 0 and timegm reads no
    // garbage.
    struct tm t;
    std::memset(&t, 0, sizeof t);
    if (time == nullptr || ASN1_TIME_to_tm(time, &t) != 1) return 0;
    // timegm reads the struct as UTC, and adding 11644473600 moves the origin from 1970 to 1601.
    // Example: 1970-01-01T00:00:00Z gives 11644473600 s, which is 116444736000000000 ticks.
    int64_t seconds = (int64_t)timegm(&t) + 11644473600LL;
    // Times before 1601 come out as 0, which is the same value as unreadable.
    return seconds < 0 ? 0 : (uint64_t)seconds * 10000000ULL;
}

// Returns an empty vector when encoding fails. i2d allocates der itself, and it is released with
// OPENSSL_free.
std::vector<uint8_t> name_der(const X509_NAME* name) {
    unsigned char* der = nullptr;
    int length = i2d_X509_NAME(name, &der);
    std::vector<uint8_t> out;
    if (length > 0) out.assign(der, der + length);
    OPENSSL_free(der);
    return out;
}

// Takes ownership of x509. Once it is stored in certificate, the early return when DER encoding
// fails frees it through Certificate's destructor.
CertificatePtr wrap(X509* x509) {
    if (x509 == nullptr) return nullptr;
    auto certificate = std::make_shared<Certificate>();
    certificate->x509 = x509;
    CertificateFields& f = certificate->fields;
    unsigned char* der = nullptr;
    int length = i2d_X509(x509, &der);
    if (length <= 0) return nullptr;
    f.der.assign(der, der + length);
    OPENSSL_free(der);
    // ASN.1 integer contents are big-endian, and the loop copies them last byte first. Example:
    // serial bytes 01 02 become {02, 01}.
    if (const ASN1_INTEGER* serial = X509_get0_serialNumber(x509)) {
        const unsigned char* bytes = ASN1_STRING_get0_data(serial);
        for (int i = ASN1_STRING_length(serial); i > 0; --i) f.serial.push_back(bytes[i - 1]);
    }
    f.issuer = name_der(X509_get_issuer_name(x509));
    f.subject = name_der(X509_get_subject_name(x509));
    f.not_before = filetime_ticks(X509_get0_notBefore(x509));
    f.not_after = filetime_ticks(X509_get0_notAfter(x509));
    sha1(f.der.data(), f.der.size(), f.sha1);
    sha256(f.der.data(), f.der.size(), f.sha256);
    const uint32_t flags = X509_get_extension_flags(x509);  // also caches the extensions
    // EXFLAG_BCONS means the extension is present. A certificate without basic constraints
    // therefore gets false, and only an explicit cA false gives true.
    f.forbids_issuing = (flags & EXFLAG_BCONS) != 0 && (flags & EXFLAG_CA) == 0;
    return certificate;
}

}  // namespace

// d2i advances p past the bytes it consumed, so requiring p to reach der + length rejects a
// certificate followed by anything else. A parse failure reaches wrap(nullptr), which returns
// null.
CertificatePtr certificate_from_der(const uint8_t* der, size_t length) {
    const unsigned char* p = der;
    X509* x509 = d2i_X509(nullptr, &p, (long)length);
    if (x509 != nullptr && p != der + length) {  // trailing bytes: not one certificate
        X509_free(x509);
        return nullptr;
    }
    return wrap(x509);
}

// Reads the first PEM certificate in the text and ignores what follows. When no certificate
// parses, x509 is null and the result is null.
CertificatePtr certificate_from_pem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
    if (bio == nullptr) return nullptr;
    X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return wrap(x509);
}

const CertificateFields& fields(const Certificate& certificate) { return certificate.fields; }

bool names_issuer(const Certificate& subject, const Certificate& issuer) {
    // The table is created with new and never deleted, so no destructor runs at exit and the table
    // cannot be destroyed while another thread still uses it.
    static Memo<CertificatePair, bool>& answers = *new Memo<CertificatePair, bool>;
    const CertificatePair pair = pair_of(subject, issuer);
    bool ok = false;
    if (answers.find(pair, &ok)) return ok;
    // Names and key identifiers only: whether the issuer may issue (basic
    // constraints, key usage) is the chain's verdict on it, not a reason to
    // look past it, as Windows builds chains.
    ok = X509_NAME_cmp(X509_get_issuer_name(subject.x509), X509_get_subject_name(issuer.x509)) == 0;
    // The key identifier is checked only once the names match. A subject without the extension
    // gives a null akid, which X509_check_akid accepts, as the header says.
    if (ok) {
        auto* akid = static_cast<AUTHORITY_KEYID*>(
            X509_get_ext_d2i(subject.x509, NID_authority_key_identifier, nullptr, nullptr));
        ok = X509_check_akid(issuer.x509, akid) == X509_V_OK;
        AUTHORITY_KEYID_free(akid);
        // Failed lookups leave entries in the thread's error queue. Clearing them keeps a later
        // SSL_get_error from reading them as a TLS failure.
        ERR_clear_error();
    }
    answers.keep(pair, ok);
    return ok;
}

// Checks only the signature, not whether the names match. The result is memoised per ordered pair,
// like names_issuer.
bool signature_verifies(const Certificate& subject, const Certificate& issuer) {
    static Memo<CertificatePair, bool>& answers = *new Memo<CertificatePair, bool>;
    const CertificatePair pair = pair_of(subject, issuer);
    bool ok = false;
    if (answers.find(pair, &ok)) return ok;
    // get0: the key is borrowed from the issuer's X509 and must not be freed here.
    EVP_PKEY* key = X509_get0_pubkey(issuer.x509);
    ok = key != nullptr && X509_verify(subject.x509, key) == 1;
    ERR_clear_error();
    answers.keep(pair, ok);
    return ok;
}

PrivateKeyPtr private_key_from_pem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
    if (bio == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // Cleared whether or not parsing succeeded, because failed PEM parsing leaves errors queued.
    ERR_clear_error();
    if (key == nullptr) return nullptr;
    auto out = std::make_shared<PrivateKey>();
    out->key = key;
    return out;
}

bool key_matches(const Certificate& certificate, const PrivateKey& key) {
    // Checks that the certificate's public key and this private key form one pair.
    bool ok = X509_check_private_key(certificate.x509, key.key) == 1;
    ERR_clear_error();
    return ok;
}

bool name_text(const uint8_t* der, size_t length, std::string* text) {
    // The table is keyed by the full DER bytes, and only successes are kept, so bad DER is parsed
    // again on every call.
    static Memo<std::vector<uint8_t>, std::string>& texts = *new Memo<std::vector<uint8_t>, std::string>;
    const std::vector<uint8_t> key(der, der + length);
    if (texts.find(key, text)) return true;
    const unsigned char* p = der;
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, (long)length);
    if (name == nullptr) return false;
    BIO* bio = BIO_new(BIO_s_mem());
    // DN_REV reverses the order of the name's components, so the last-encoded one comes first.
    // SEP_COMMA_PLUS separates them with ", ", and FN_SN uses short field names such as CN.
    bool ok = bio != nullptr &&
              X509_NAME_print_ex(bio, name, 0, XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_DN_REV | XN_FLAG_FN_SN |
                                                    ASN1_STRFLGS_UTF8_CONVERT) >= 0;
    if (ok) {
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        // Memory BIO data is not NUL-terminated, so the copy uses the length n.
        text->assign(data, data + n);
    }
    BIO_free(bio);
    X509_NAME_free(name);
    if (ok) texts.keep(key, *text);
    return ok;
}

void sha1(const uint8_t* data, size_t length, uint8_t out[20]) {
    // On input this is the buffer size; EVP_Digest overwrites it with the digest length it wrote.
    unsigned int n = 20;
    EVP_Digest(data, length, out, &n, EVP_sha1(), nullptr);
}

void sha256(const uint8_t* data, size_t length, uint8_t out[32]) {
    unsigned int n = 32;
    EVP_Digest(data, length, out, &n, EVP_sha256(), nullptr);
}

// ---- the TLS client ---------------------------------------------------------------
struct TlsClient::State {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    BIO* input = nullptr;   // owned by ssl
    BIO* output = nullptr;  // owned by ssl
    // seal_alert relies on this count to work out the sequence number of the record after the last
    // write.
    uint64_t records_written = 0;  // application data records since the Finished
    // The SSL is freed before its context. SSL_free also frees both BIOs attached with
    // SSL_set_bio. Both calls accept null, so a State whose SSL was never made is still destroyed
    // cleanly.
    ~State() {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
};

// State starts empty. An engine built through the protected constructor for a subclass never
// creates OpenSSL objects.
TlsClient::TlsClient() : state_(new State) {}
TlsClient::~TlsClient() = default;

// Any failure returns null, and the partly built client's State frees whatever OpenSSL objects
// were already made.
std::unique_ptr<TlsClient> TlsClient::create(const CertificatePtr& certificate, const PrivateKeyPtr& key,
                                             const std::string& ciphers) {
    std::unique_ptr<TlsClient> client(new TlsClient);
    State& s = *client->state_;
    s.context = SSL_CTX_new(TLS_client_method());
    if (s.context == nullptr) return nullptr;
    // The minimum and maximum are pinned to the same value, so only TLS 1.2 can be negotiated.
    SSL_CTX_set_min_proto_version(s.context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(s.context, TLS1_2_VERSION);
    SSL_CTX_set_options(s.context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    // The handshake completes whatever certificate the server sends. The caller judges the
    // certificate through peer_chain.
    SSL_CTX_set_verify(s.context, SSL_VERIFY_NONE, nullptr);
    // Fails when no suite in the list is usable.
    if (SSL_CTX_set_cipher_list(s.context, ciphers.c_str()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    // A client certificate is set only when both the certificate and the key are given. If either
    // is missing, the client offers none.
    if (certificate && key) {
        if (SSL_CTX_use_certificate(s.context, certificate->x509) != 1 ||
            SSL_CTX_use_PrivateKey(s.context, key->key) != 1) {
            ERR_clear_error();
            return nullptr;
        }
    }
    s.ssl = SSL_new(s.context);
    s.input = BIO_new(BIO_s_mem());
    s.output = BIO_new(BIO_s_mem());
    // The BIOs are freed here only because they are not yet attached to ssl. A created ssl is
    // freed by State's destructor.
    if (s.ssl == nullptr || s.input == nullptr || s.output == nullptr) {
        BIO_free(s.input);
        BIO_free(s.output);
        return nullptr;
    }
    // A memory BIO that runs dry says "retry", not "end of file".
    BIO_set_mem_eof_return(s.input, -1);
    // From here on, ssl owns both BIOs.
    SSL_set_bio(s.ssl, s.input, s.output);
    SSL_set_connect_state(s.ssl);
    return client;
}

void TlsClient::put_input(const uint8_t* data, size_t length) {
    // Appends to what the engine has not read yet. handshake and read consume it.
    if (length > 0) BIO_write(state_->input, data, (int)length);
}

size_t TlsClient::drop_unread_input() {
    // Counts the bytes still queued. The reset then empties the input, and the end-of-file
    // behaviour is set again so an empty input still reports retry.
    size_t unread = BIO_ctrl_pending(state_->input);
    (void)BIO_reset(state_->input);
    BIO_set_mem_eof_return(state_->input, -1);
    return unread;
}

TlsClient::Step TlsClient::handshake() {
    int r = SSL_do_handshake(state_->ssl);
    if (r == 1) return Step::done;
    int error = SSL_get_error(state_->ssl, r);
    ERR_clear_error();
    // WANT_WRITE also maps to need_input. The caller should take_output, send it, and put the
    // peer's reply before calling again.
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? Step::need_input : Step::failed;
}

TlsClient::Read TlsClient::read(std::vector<uint8_t>* plaintext) {
    // 16384 is the largest plaintext a TLS record carries.
    uint8_t buffer[16384];
    // Drains every record already put. When the input runs dry, WANT_READ ends the loop with data,
    // even if nothing was appended.
    for (;;) {
        int n = SSL_read(state_->ssl, buffer, sizeof buffer);
        if (n > 0) {
            plaintext->insert(plaintext->end(), buffer, buffer + n);
            continue;
        }
        int error = SSL_get_error(state_->ssl, n);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ) return Read::data;
        // ZERO_RETURN is the peer's close_notify.
        if (error == SSL_ERROR_ZERO_RETURN) return Read::closed;
        return Read::failed;
    }
}

bool TlsClient::write(const uint8_t* data, size_t length) {
    if (length == 0) return true;
    // Without partial writes enabled, SSL_write either writes all of length or fails. A
    // zero-length call returns true and is not counted.
    int n = SSL_write(state_->ssl, data, (int)length);
    ERR_clear_error();
    if (n == (int)length) ++state_->records_written;  // the caller writes one record's worth at a time
    return n == (int)length;
}

bool TlsClient::seal_alert(uint8_t level, uint8_t number, std::vector<uint8_t>* out) {
    SSL* ssl = state_->ssl;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    SSL_SESSION* session = SSL_get_session(ssl);
    // Only an ended handshake has a session, a cipher and keys to seal with.
    if (!SSL_is_init_finished(ssl) || cipher == nullptr || session == nullptr) return false;
    const int cipher_nid = SSL_CIPHER_get_cipher_nid(cipher);
    // Only AES-GCM suites are supported. Any other cipher gives null and the call returns false.
    const EVP_CIPHER* aead = cipher_nid == NID_aes_128_gcm   ? EVP_aes_128_gcm()
                             : cipher_nid == NID_aes_256_gcm ? EVP_aes_256_gcm()
                                                             : nullptr;
    // The TLS 1.2 PRF uses the suite's handshake digest, for example SHA-384 for an _SHA384 suite.
    const EVP_MD* prf = SSL_CIPHER_get_handshake_digest(cipher);
    if (aead == nullptr || prf == nullptr) return false;
    // The key block of TLS 1.2 (client key, server key, client salt, server salt for GCM).
    uint8_t master[48];
    const size_t master_length = SSL_SESSION_get_master_key(session, master, sizeof master);
    uint8_t seed[64];
    // The key expansion seed is server_random followed by client_random. This is the reverse of
    // the order used for the master secret.
    if (SSL_get_server_random(ssl, seed, 32) != 32 || SSL_get_client_random(ssl, seed + 32, 32) != 32) return false;
    const size_t key_length = (size_t)EVP_CIPHER_get_key_length(aead);
    // Sized for the largest case: two 32-byte keys plus two 4-byte salts is 72 bytes. For AES-128,
    // block_length is 2·16+8 = 40.
    uint8_t block[2 * 32 + 2 * 4];
    const size_t block_length = 2 * key_length + 2 * 4;
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (kctx == nullptr) return false;
    char label[] = "key expansion";
    // TLS1-PRF concatenates repeated SEED parameters, so the seed becomes the label followed by
    // the two randoms.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(prf)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, master_length),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, label, sizeof label - 1),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof seed), OSSL_PARAM_construct_end()};
    const bool derived = EVP_KDF_derive(kctx, block, block_length, params) == 1;
    EVP_KDF_CTX_free(kctx);
    if (!derived) return false;
    // The client's write key and salt come first in their halves: the key is block[0, key_length)
    // and the salt is block[2·key_length, +4).
    const uint8_t* key = block;
    const uint8_t* salt = block + 2 * key_length;
    // The Finished was record 0 under these keys; each write one record more.
    const uint64_t sequence = 1 + state_->records_written;
    uint8_t nonce[12];
    std::memcpy(nonce, salt, 4);
    // The last 8 nonce bytes are the sequence number, big-endian. After three writes the sequence
    // is 4, giving 00 00 00 00 00 00 00 04.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = (uint8_t)(sequence >> (56 - 8 * i));
    const uint8_t plain[2] = {level, number};
    // The AAD is the sequence number, then type 21 (alert), version 3.3 (TLS 1.2) and plaintext
    // length 0x0002.
    uint8_t aad[13];
    std::memcpy(aad, nonce + 4, 8);
    aad[8] = 21;
    aad[9] = 3;
    aad[10] = 3;
    aad[11] = 0;
    aad[12] = 2;
    uint8_t sealed[2];
    uint8_t tag[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, aead, nullptr, key, nonce) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, aad, sizeof aad) == 1 &&
              EVP_EncryptUpdate(ctx, sealed, &n, plain, sizeof plain) == 1 && n == 2 &&
              EVP_EncryptFinal_ex(ctx, sealed + n, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // Wipes the master secret and the key block from the stack on every path past derivation.
    OPENSSL_cleanse(master, sizeof master);
    OPENSSL_cleanse(block, sizeof block);
    if (!ok) return false;
    // The record length is 26: an 8-byte explicit nonce, 2 sealed bytes and a 16-byte tag.
    const uint8_t header[5] = {21, 3, 3, 0, (uint8_t)(8 + sizeof sealed + sizeof tag)};
    out->insert(out->end(), header, header + 5);
    out->insert(out->end(), nonce + 4, nonce + 12);
    out->insert(out->end(), sealed, sealed + sizeof sealed);
    out->insert(out->end(), tag, tag + sizeof tag);
    return true;
}

void TlsClient::shutdown() {
    // Only queues the close_notify in the output BIO. The caller must still call take_output to
    // send it.
    SSL_shutdown(state_->ssl);
    ERR_clear_error();
}

void TlsClient::take_output(std::vector<uint8_t>* out) {
    char* data = nullptr;
    long n = BIO_get_mem_data(state_->output, &data);
    // Copies everything queued, and the reset then empties the BIO, so each record is handed out
    // once.
    if (n > 0) out->insert(out->end(), data, data + n);
    (void)BIO_reset(state_->output);
}

std::vector<CertificatePtr> TlsClient::peer_chain() const {
    std::vector<CertificatePtr> chain;
    // Returns null before the handshake, which gives an empty chain.
    STACK_OF(X509)* sent = SSL_get_peer_cert_chain(state_->ssl);  // the client's side holds the peer's own too
    for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
        X509* x509 = sk_X509_value(sent, i);
        // The stack keeps its own reference. The extra one is released by Certificate's
        // destructor, or by wrap when it fails.
        X509_up_ref(x509);
        if (CertificatePtr c = wrap(x509)) chain.push_back(c);
    }
    return chain;
}

Negotiated TlsClient::negotiated() const {
    Negotiated n;
    n.version = SSL_version(state_->ssl);
    // Before a cipher is agreed, the suite fields keep their zero defaults.
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(state_->ssl)) {
        n.suite = SSL_CIPHER_get_protocol_id(cipher);
        const char* name = SSL_CIPHER_standard_name(cipher);
        n.suite_name = name ? name : "";
        n.cipher_bits = SSL_CIPHER_get_bits(cipher, nullptr);
        const EVP_MD* digest = SSL_CIPHER_get_handshake_digest(cipher);
        // Converts the digest size from bytes to bits. Example: SHA-384 is 48 bytes, so 384.
        n.hash_bits = digest ? EVP_MD_get_size(digest) * 8 : 0;
        n.ecdsa = SSL_CIPHER_get_auth_nid(cipher) == NID_auth_ecdsa;
    }
    EVP_PKEY* exchange = nullptr;
    // The call returns a reference, which is released once its size has been read.
    if (SSL_get_peer_tmp_key(state_->ssl, &exchange) == 1 && exchange != nullptr) {
        n.exchange_bits = EVP_PKEY_get_bits(exchange);
        EVP_PKEY_free(exchange);
    }
    return n;
}

}  // namespace ossl
