// A record engine without cryptography, for fuzzing the secure channel's record
// handling at speed: the handshake is one record each way, and records are TLS
// 1.2 records as an AES-GCM suite lays them out (header, 8-byte explicit nonce,
// data, 16-byte tag) whose tag is a checksum of the header, the data and the
// record's sequence number. Schannel's calls around it are the OpenSSL path's,
// so statuses and buffer layout are the same; only what a record opens to, or
// whether it opens at all, comes from here.
#include "standin/win32/null_cipher.h"

#include "standin/fakes/standin_control.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace standin {
namespace {

// These are the TLS content types that records carry in their first byte.
constexpr uint8_t kAlert = 21;
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kApplicationData = 23;
constexpr size_t kHeader = 5;
constexpr size_t kNonce = 8;
constexpr size_t kTag = 16;
constexpr size_t kMaxPlaintext = 16384;
// read() checks a record's length field against this before waiting for the rest of the record to
// arrive.
constexpr size_t kMaxCiphertext = kMaxPlaintext + 2048;  // as TLS 1.2 allows
// Every record carries this same explicit nonce, and null_cipher_open rejects a record with any
// other.
const uint8_t kFixedNonce[kNonce] = {'n', 'u', 'l', 'l', 'n', 'o', 'n', 'c'};
// A 9-byte record: handshake type, version 3,3, body length 4, then four letters. Each side sends
// it and expects exactly the same bytes back.
const uint8_t kHello[] = {kHandshake, 3, 3, 0, 4, 'n', 'u', 'l', 'l'};

// `lock` guards `on` and `peer_chain`; sequence_epoch is atomic and is read without the lock.
struct Settings {
    std::mutex lock;
    bool on = false;
    std::vector<ossl::CertificatePtr> peer_chain;
    // Raised by null_cipher_restart_sequences(): a context that sees it
    // changed counts its records from 0 again.
    std::atomic<uint64_t> sequence_epoch{0};
};

Settings& settings() {
    static Settings* s = new Settings;
    return *s;
}

// Each byte is folded in with the 64-bit FNV-1a prime. Chaining calls hashes several buffers as if
// they were one.
uint64_t fnv1a(uint64_t hash, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) hash = (hash ^ data[i]) * 0x100000001b3ULL;
    return hash;
}

// Two 64-bit checksums of the sequence number, the header and the plaintext.
void tag_of(uint64_t sequence, const uint8_t* header, const uint8_t* plaintext, size_t length, uint8_t tag[kTag]) {
    uint8_t number[8];
    for (int i = 0; i < 8; ++i) number[i] = (uint8_t)(sequence >> (56 - 8 * i));
    for (int half = 0; half < 2; ++half) {
        uint64_t h = half == 0 ? 0xcbf29ce484222325ULL : 0x84222325cbf29ce4ULL;
        h = fnv1a(fnv1a(fnv1a(h, number, 8), header, kHeader), plaintext, length);
        for (int i = 0; i < 8; ++i) tag[8 * half + i] = (uint8_t)(h >> (56 - 8 * i));
    }
}

class NullTlsClient : public ossl::TlsClient {
public:
    // The epoch is read at construction, so a restart made before the client exists does not reset
    // its counters.
    explicit NullTlsClient(std::vector<ossl::CertificatePtr> peer_chain)
        : peer_chain_(std::move(peer_chain)), sequence_epoch_(settings().sequence_epoch.load()) {}

    void put_input(const uint8_t* data, size_t length) override { input_.insert(input_.end(), data, data + length); }

    // Reports how many bytes were still unread, and discards all buffered input, consumed or not.
    size_t drop_unread_input() override {
        size_t unread = input_.size() - read_at_;
        input_.clear();
        read_at_ = 0;
        return unread;
    }

    // The first call queues the hello and asks for input. Later calls wait until 9 bytes are
    // present, fail on any mismatch, and consume the peer's hello only when it matches exactly.
    Step handshake() override {
        if (established_) return Step::done;
        if (!hello_sent_) {
            hello_sent_ = true;
            output_.insert(output_.end(), kHello, kHello + sizeof kHello);
            return Step::need_input;
        }
        const size_t left = input_.size() - read_at_;
        if (left < sizeof kHello) return Step::need_input;
        if (std::memcmp(input_.data() + read_at_, kHello, sizeof kHello) != 0) return Step::failed;
        read_at_ += sizeof kHello;
        established_ = true;
        return Step::done;
    }

    // Opens every complete record in turn. It returns `data` as soon as a header or body is
    // incomplete, with whatever plaintext it has appended so far. A record that fails to open is
    // not consumed.
    Read read(std::vector<uint8_t>* plaintext) override {
        if (!established_) return Read::failed;
        catch_up_sequences();
        for (;;) {
            const size_t left = input_.size() - read_at_;
            if (left < kHeader) return Read::data;
            const uint8_t* record = input_.data() + read_at_;
            // The body length is big-endian in bytes 3 and 4. Example: 0x00,0x1A gives 26, which
            // is the 8-byte nonce, a 2-byte alert and the 16-byte tag.
            const size_t body = ((size_t)record[3] << 8) | record[4];
            if (body > kMaxCiphertext) return Read::failed;
            if (left < kHeader + body) return Read::data;
            uint8_t type = 0;
            std::vector<uint8_t> opened;
            if (!null_cipher_open(record, kHeader + body, read_sequence_, &type, &opened)) return Read::failed;
            read_at_ += kHeader + body;
            ++read_sequence_;
            if (type == kApplicationData) {
                // Each record's plaintext is bounded on its own, even though plaintext from
                // several records may be appended.
                if (opened.size() > kMaxPlaintext) return Read::failed;
                plaintext->insert(plaintext->end(), opened.begin(), opened.end());
                continue;
            }
            // An alert must be exactly 2 bytes with level 1 (warning). A fatal level, a handshake
            // record or any other type fails the read.
            if (type != kAlert || opened.size() != 2 || opened[0] != 1) return Read::failed;  // fatal, or no alert
            // close_notify (description 0) stops reading, and any bytes after it stay in the
            // input.
            if (opened[1] == 0) return Read::closed;
            // A warning other than close_notify is passed over, as OpenSSL does.
        }
    }

    // An empty write succeeds without producing a record, and a write over 16384 bytes is refused
    // rather than split.
    bool write(const uint8_t* data, size_t length) override {
        if (length == 0) return true;
        if (!established_ || length > kMaxPlaintext) return false;
        catch_up_sequences();
        std::vector<uint8_t> record = null_cipher_record(kApplicationData, data, length, write_sequence_++);
        output_.insert(output_.end(), record.begin(), record.end());
        return true;
    }

    // Sends at most one warning-level close_notify, and uses up one write sequence number.
    void shutdown() override {
        if (!established_ || close_sent_) return;
        catch_up_sequences();
        close_sent_ = true;
        const uint8_t close_notify[2] = {1, 0};
        std::vector<uint8_t> record = null_cipher_record(kAlert, close_notify, 2, write_sequence_++);
        output_.insert(output_.end(), record.begin(), record.end());
    }

    // The sealed alert goes to the caller's buffer rather than output_, but it still takes the
    // next write sequence number.
    bool seal_alert(uint8_t level, uint8_t number, std::vector<uint8_t>* out) override {
        if (!established_) return false;
        catch_up_sequences();
        const uint8_t alert[2] = {level, number};
        std::vector<uint8_t> record = null_cipher_record(kAlert, alert, 2, write_sequence_++);
        out->insert(out->end(), record.begin(), record.end());
        return true;
    }

    void take_output(std::vector<uint8_t>* out) override {
        out->insert(out->end(), output_.begin(), output_.end());
        output_.clear();
    }

    std::vector<ossl::CertificatePtr> peer_chain() const override { return peer_chain_; }

    // Reports the same fixed TLS 1.2 ECDHE-ECDSA AES-256-GCM values, whatever happened on the
    // wire.
    ossl::Negotiated negotiated() const override {
        ossl::Negotiated n;
        n.version = 0x0303;
        n.suite = 0xC02C;
        n.suite_name = "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384";
        n.cipher_bits = 256;
        n.hash_bits = 384;
        n.exchange_bits = 256;
        n.ecdsa = true;
        return n;
    }

private:
    // Both counters return to 0 together as soon as the epoch differs from the last one this
    // client saw.
    void catch_up_sequences() {
        const uint64_t epoch = settings().sequence_epoch.load();
        if (epoch == sequence_epoch_) return;
        sequence_epoch_ = epoch;
        read_sequence_ = write_sequence_ = 0;
    }

    std::vector<ossl::CertificatePtr> peer_chain_;
    uint64_t sequence_epoch_;
    std::vector<uint8_t> input_;
    size_t read_at_ = 0;
    std::vector<uint8_t> output_;
    bool hello_sent_ = false;
    bool established_ = false;
    bool close_sent_ = false;
    uint64_t read_sequence_ = 0;
    uint64_t write_sequence_ = 0;
};

}  // namespace

// Returns null when the null engine is off. Each new client gets its own copy of the configured
// chain.
std::unique_ptr<ossl::TlsClient> null_cipher_client() {
    std::lock_guard<std::mutex> guard(settings().lock);
    if (!settings().on) return nullptr;
    return std::unique_ptr<ossl::TlsClient>(new NullTlsClient(settings().peer_chain));
}

// The chain is parsed before the lock is taken: a bad PEM returns false and leaves the settings
// unchanged. Turning the engine off also empties the chain.
bool use_null_cipher(bool on, const std::vector<std::string>& peer_chain_pem) {
    std::vector<ossl::CertificatePtr> chain;
    for (const std::string& pem : peer_chain_pem) {
        ossl::CertificatePtr certificate = ossl::certificate_from_pem(pem);
        if (!certificate) return false;
        chain.push_back(certificate);
    }
    std::lock_guard<std::mutex> guard(settings().lock);
    settings().on = on;
    settings().peer_chain = on ? chain : std::vector<ossl::CertificatePtr>();
    return true;
}

// The restart takes effect in each client the next time it reads, writes or sends an alert.
void null_cipher_restart_sequences() { ++settings().sequence_epoch; }

std::vector<uint8_t> null_cipher_hello() { return std::vector<uint8_t>(kHello, kHello + sizeof kHello); }

// The layout is a 5-byte header, the fixed nonce, the plaintext and the tag. Example: 2 bytes of
// plaintext give a body of 26 and a record of 31 bytes.
std::vector<uint8_t> null_cipher_record(uint8_t type, const uint8_t* plaintext, size_t length, uint64_t sequence) {
    const size_t body = kNonce + length + kTag;
    std::vector<uint8_t> record(kHeader + body);
    record[0] = type;
    record[1] = 3;
    record[2] = 3;
    record[3] = (uint8_t)(body >> 8);
    record[4] = (uint8_t)body;
    std::memcpy(record.data() + kHeader, kFixedNonce, kNonce);
    if (length > 0) std::memcpy(record.data() + kHeader + kNonce, plaintext, length);
    // The tag covers the header just written, so it also binds the type and length.
    tag_of(sequence, record.data(), plaintext, length, record.data() + kHeader + kNonce + length);
    return record;
}

bool null_cipher_open(const uint8_t* record, size_t length, uint64_t sequence, uint8_t* type,
                      std::vector<uint8_t>* plaintext) {
    // Requires at least 29 bytes, version 3,3, a length field equal to the body actually given,
    // and the fixed nonce. The content type is left for the caller to check.
    if (length < kHeader + kNonce + kTag || record[1] != 3 || record[2] != 3) return false;
    if ((((size_t)record[3] << 8) | record[4]) != length - kHeader) return false;
    if (std::memcmp(record + kHeader, kFixedNonce, kNonce) != 0) return false;
    const size_t data = length - kHeader - kNonce - kTag;
    uint8_t tag[kTag];
    tag_of(sequence, record, record + kHeader + kNonce, data, tag);
    // A tag computed for another sequence number fails here, so records delivered out of order or
    // replayed do not open.
    if (std::memcmp(tag, record + kHeader + kNonce + data, kTag) != 0) return false;
    *type = record[0];
    plaintext->assign(record + kHeader + kNonce, record + kHeader + kNonce + data);
    return true;
}

}  // namespace standin
