/*
 * Runs an OpenSSL TLS server entirely over two memory BIOs, so a test drives the exchange by hand.
 * The constructor loads the PEM certificate, key and chain into a context, applies the settings
 * and puts one SSL object in accept state. feed() appends the desktop's bytes to the input BIO,
 * step() advances the handshake and then drains decrypted data into State, and take_output()
 * empties whatever OpenSSL wrote to the output BIO. A test repeats feed, step and take_output
 * until handshake_done() or failed(). Alerts reach State from OpenSSL's info callback through the
 * SSL object's app data.
 */
#include "peers/tls_server_peer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

// Owns every OpenSSL object and everything observed about the connection. The destructor frees
// only ssl and context because after SSL_set_bio the SSL object owns both BIOs, so SSL_free
// releases them.
struct TlsServerPeer::State {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    BIO* input = nullptr;
    BIO* output = nullptr;
    bool failed = false;
    bool closed_by_peer = false;
    int alert = -1;  // the description of the last alert read
    // Received application data not yet collected by read_data(); data_total keeps counting across
    // collections.
    std::vector<uint8_t> data;
    size_t data_total = 0;
    ~State() {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
};

namespace {

// Parses the first PEM certificate in the string; returns null on unparsable input, and the caller
// owns the result.
X509* read_certificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
    X509* x509 = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return x509;
}

EVP_PKEY* read_key(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return key;
}

// Remembers the alerts the desktop sends (SSL_CB_READ_ALERT: level and
// description in `value`).
void note_alert(const SSL* ssl, int where, int value) {
    if ((where & SSL_CB_READ_ALERT) == 0) return;
    // State was attached as app data by the constructor; the null check covers an SSL object
    // without it.
    auto* state = static_cast<TlsServerPeer::State*>(SSL_get_app_data(ssl));
    // The low byte is the alert description and the high byte its level, so a value of 0x0231
    // records 49.
    if (state != nullptr) state->alert = value & 0xff;
}

// Any certificate the desktop presents is taken: the tests look at it.
int accept_any(int, X509_STORE_CTX*) { return 1; }

}  // namespace

TlsServerPeer::TlsServerPeer(const Settings& settings) : state_(new State) {
    State& s = *state_;
    s.context = SSL_CTX_new(TLS_server_method());
    X509* certificate = read_certificate(settings.certificate.certificate_pem);
    EVP_PKEY* key = read_key(settings.certificate.key_pem);
    // The SSL_CTX_use_* calls take their own references, so the parsed certificate and key are
    // freed right after, whether or not setup succeeded.
    bool ok = s.context && certificate && key && SSL_CTX_use_certificate(s.context, certificate) == 1 &&
              SSL_CTX_use_PrivateKey(s.context, key) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    // add1 takes its own reference to each chain certificate; once ok is false, later entries are
    // still parsed but no longer added.
    for (const TestCertificate& c : settings.chain) {
        X509* extra = read_certificate(c.certificate_pem);
        ok = ok && extra && SSL_CTX_add1_chain_cert(s.context, extra) == 1;
        X509_free(extra);
    }
    if (ok) {
        SSL_CTX_set_min_proto_version(s.context, TLS1_2_VERSION);
        // The handshake fails when the desktop sends no certificate, while accept_any passes
        // whatever it does send so desktop_certificate() can inspect it.
        if (settings.ask_for_certificate)
            SSL_CTX_set_verify(s.context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
        if (settings.largest_record > 0) SSL_CTX_set_max_send_fragment(s.context, (long)settings.largest_record);
        if (!settings.ciphers.empty()) ok = SSL_CTX_set_cipher_list(s.context, settings.ciphers.c_str()) == 1;
        SSL_CTX_set_info_callback(s.context, note_alert);
        // The SSL object is made only if every earlier step succeeded; its app data points at
        // State so note_alert can find it.
        s.ssl = ok ? SSL_new(s.context) : nullptr;
        if (s.ssl != nullptr) SSL_set_app_data(s.ssl, &s);
        s.input = BIO_new(BIO_s_mem());
        s.output = BIO_new(BIO_s_mem());
        ok = s.ssl && s.input && s.output;
    }
    // On failure the BIOs are not yet attached, so they are freed here; failed is set and
    // OpenSSL's error queue is cleared so later calls see no stale errors.
    if (!ok) {
        BIO_free(s.input);
        BIO_free(s.output);
        s.input = s.output = nullptr;
        s.failed = true;
        ERR_clear_error();
        return;
    }
    // An empty input BIO then reports retry instead of end-of-file, so running out of bytes yields
    // SSL_ERROR_WANT_READ and the peer waits for the next feed().
    BIO_set_mem_eof_return(s.input, -1);
    SSL_set_bio(s.ssl, s.input, s.output);
    SSL_set_accept_state(s.ssl);
}

TlsServerPeer::~TlsServerPeer() = default;

bool TlsServerPeer::usable() const { return state_->ssl != nullptr; }

void TlsServerPeer::feed(const uint8_t* data, size_t length) {
    if (state_->input != nullptr && length > 0) BIO_write(state_->input, data, (int)length);
}

// Makes one handshake attempt while it is unfinished. WANT_READ and WANT_WRITE only mean more
// bytes are needed, and any other error marks the peer failed. If the handshake completes during
// this call, reading continues in the same call.
bool TlsServerPeer::step() {
    State& s = *state_;
    if (s.ssl == nullptr || s.failed) return false;
    if (!SSL_is_init_finished(s.ssl)) {
        int r = SSL_do_handshake(s.ssl);
        if (r != 1) {
            int error = SSL_get_error(s.ssl, r);
            ERR_clear_error();
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) s.failed = true;
            return !s.failed;
        }
    }
    uint8_t buffer[16384];
    // Reads until OpenSSL has nothing left. ZERO_RETURN means close_notify arrived, WANT_READ or
    // WANT_WRITE means wait, and anything else is a failure.
    for (;;) {
        int n = SSL_read(s.ssl, buffer, sizeof buffer);
        if (n > 0) {
            s.data.insert(s.data.end(), buffer, buffer + n);
            s.data_total += (size_t)n;
            continue;
        }
        int error = SSL_get_error(s.ssl, n);
        ERR_clear_error();
        if (error == SSL_ERROR_ZERO_RETURN) {
            s.closed_by_peer = true;
        } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            s.failed = true;
        }
        break;
    }
    return !s.failed;
}

// Copies everything OpenSSL wrote since the last call, then resets the output BIO so each byte is
// handed out once.
std::vector<uint8_t> TlsServerPeer::take_output() {
    std::vector<uint8_t> out;
    if (state_->output == nullptr) return out;
    char* data = nullptr;
    long n = BIO_get_mem_data(state_->output, &data);
    if (n > 0) out.assign(data, data + n);
    (void)BIO_reset(state_->output);
    return out;
}

bool TlsServerPeer::handshake_done() const { return state_->ssl && SSL_is_init_finished(state_->ssl); }
bool TlsServerPeer::failed() const { return state_->failed; }
bool TlsServerPeer::closed_by_peer() const { return state_->closed_by_peer; }
int TlsServerPeer::alert_received() const { return state_->alert; }

std::vector<uint8_t> TlsServerPeer::read_data() {
    std::vector<uint8_t> out;
    // The swap hands over the buffer and leaves State's empty; data_total is left unchanged.
    out.swap(state_->data);
    return out;
}

size_t TlsServerPeer::data_received() const { return state_->data_total; }

// Encrypts into the output BIO, so the record reaches the desktop only through take_output().
// Returns true only when the whole length was accepted.
bool TlsServerPeer::write(const void* data, size_t length) {
    if (state_->ssl == nullptr) return false;
    size_t written = 0;
    int r = SSL_write_ex(state_->ssl, data, length, &written);
    ERR_clear_error();
    return r == 1 && written == length;
}

void TlsServerPeer::close() {
    if (state_->ssl == nullptr) return;
    SSL_shutdown(state_->ssl);
    ERR_clear_error();
}

bool TlsServerPeer::renegotiate() {
    if (state_->ssl == nullptr) return false;
    // SSL_renegotiate only schedules the renegotiation, and the handshake call puts its message
    // into the output BIO.
    bool ok = SSL_renegotiate(state_->ssl) == 1;
    SSL_do_handshake(state_->ssl);  // writes the HelloRequest; the answer never comes
    ERR_clear_error();
    return ok;
}

// Stays zero-filled without an SSL object or a peer certificate; otherwise it is the SHA-256 of
// the certificate's DER encoding.
Sha256Thumbprint TlsServerPeer::desktop_certificate() const {
    Sha256Thumbprint out{};
    if (state_->ssl == nullptr) return out;
    X509* desktop = SSL_get0_peer_certificate(state_->ssl);
    unsigned int n = 0;
    if (desktop != nullptr) X509_digest(desktop, EVP_sha256(), out.data(), &n);
    return out;
}

std::string TlsServerPeer::cipher_name() const {
    // Before a suite is negotiated there is no current cipher, and the result is an empty string.
    const SSL_CIPHER* cipher = state_->ssl ? SSL_get_current_cipher(state_->ssl) : nullptr;
    return cipher ? SSL_CIPHER_get_name(cipher) : "";
}
