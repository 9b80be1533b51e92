// The OpenSSL work behind the stand-in's certificates (cert_store.cpp) and its
// Schannel (schannel.cpp), with plain types only, so that no file needs both
// OpenSSL's declarations and the Windows ones (as px.h does for sockets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ossl {

// ---- certificates and keys ----------------------------------------------------------
class Certificate;
class PrivateKey;
using CertificatePtr = std::shared_ptr<const Certificate>;
using PrivateKeyPtr = std::shared_ptr<const PrivateKey>;

// What CERT_INFO and the properties give of a certificate.
struct CertificateFields {
    std::vector<uint8_t> der;
    std::vector<uint8_t> serial;   // the integer's bytes, least significant first (as CERT_INFO has it)
    std::vector<uint8_t> issuer;   // DER of the issuer's name
    std::vector<uint8_t> subject;  // DER of the subject's name
    uint64_t not_before = 0;       // FILETIME ticks
    uint64_t not_after = 0;
    uint8_t sha1[20] = {};
    uint8_t sha256[32] = {};
    // Basic constraints are present and say cA false. Like Windows' chain
    // engine, the stand-in flags only an issuer whose constraints forbid it:
    // one without the extension passes (the service judges that itself).
    bool forbids_issuing = false;
};

// Null when the bytes are no certificate.
CertificatePtr certificate_from_der(const uint8_t* der, size_t length);
CertificatePtr certificate_from_pem(const std::string& pem);
const CertificateFields& fields(const Certificate& certificate);
// Whether `issuer`'s subject (and key identifier, where both have one) names
// the issuer of `subject`.
bool names_issuer(const Certificate& subject, const Certificate& issuer);
// Whether `subject`'s signature verifies with `issuer`'s public key.
bool signature_verifies(const Certificate& subject, const Certificate& issuer);

// Null when the text is no private key.
PrivateKeyPtr private_key_from_pem(const std::string& pem);
bool key_matches(const Certificate& certificate, const PrivateKey& key);

// A DER name as "CN=..., O=...", most specific first; false when it does not parse.
bool name_text(const uint8_t* der, size_t length, std::string* text);
void sha1(const uint8_t* data, size_t length, uint8_t out[20]);
void sha256(const uint8_t* data, size_t length, uint8_t out[32]);

// ---- the TLS client ---------------------------------------------------------------
// What was negotiated, for the context's attributes.
struct Negotiated {
    int version = 0;            // wire version: 0x0303 for TLS 1.2
    uint16_t suite = 0;         // IANA number of the cipher suite
    std::string suite_name;     // "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"
    int cipher_bits = 0;        // 128 or 256
    int hash_bits = 0;          // of the suite's PRF hash: 256 or 384
    int exchange_bits = 0;      // of the key exchange group
    bool ecdsa = false;         // the server's key
};

// TLS 1.2 client over memory buffers: the suites of `ciphers` (OpenSSL's
// cipher list), no renegotiation, no session tickets, the peer's certificate
// taken as it comes (the caller judges it). Input goes in whole records;
// nothing is read past what was put.
class TlsClient {
public:
    // Null when OpenSSL refuses the certificate, key or cipher list.
    static std::unique_ptr<TlsClient> create(const CertificatePtr& certificate, const PrivateKeyPtr& key,
                                             const std::string& ciphers);
    virtual ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    virtual void put_input(const uint8_t* data, size_t length);
    // Drops the input put but not read by the engine; returns its length.
    virtual size_t drop_unread_input();

    enum class Step { done, need_input, failed };
    virtual Step handshake();

    // One record put before: its application data (possibly none), or the
    // peer's close_notify, or a failure.
    enum class Read { data, closed, failed };
    virtual Read read(std::vector<uint8_t>* plaintext);
    // One application data record of `length` bytes (at most 16384).
    virtual bool write(const uint8_t* data, size_t length);
    // Queues a close_notify.
    virtual void shutdown();
    // Appends an alert record sealed under the session's keys (AES-GCM suites
    // of an ended handshake only; false otherwise). Nothing may be written after it.
    virtual bool seal_alert(uint8_t level, uint8_t number, std::vector<uint8_t>* out);
    // Appends what the engine wrote (records to send) and forgets it.
    virtual void take_output(std::vector<uint8_t>* out);

    // Every certificate the peer sent, its own first.
    virtual std::vector<CertificatePtr> peer_chain() const;
    virtual Negotiated negotiated() const;

protected:
    // For an engine of the test's own (standin::use_null_cipher), which overrides every call.
    TlsClient();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ossl
