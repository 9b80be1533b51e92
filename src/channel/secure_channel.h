// The secure channel of one connection: TLS between the socket and everything
// that reads or writes it. The client opened the connection; over it the
// client (the exporting side, as a USB/IP server is) is the TLS server and the
// service the TLS client, with Schannel, and both present certificates. The
// service judges the client's certificate itself, by the policy's pins, as
// soon as the handshake ends and before it opens any record of data: a client
// it does not accept gets an access_denied alert (a close_notify where the
// platform makes no alert) and nothing else; a suite other than ECDHE with
// AES-GCM is refused next.
//
// Sans-I/O, after rustls's connection: it owns no socket. The caller moves the
// bytes: ciphertext it read goes in (receive_space/received, or feed), process()
// takes every step that allows (handshake, judgement, records opened), the
// plaintext is read out, plaintext written goes out as records (pending_output,
// then sent). For the relay, records can also be opened in place over the
// caller's buffer and plaintext sealed into the fewest records. The object is
// movable and holds what it has not handed out yet (ciphertext and
// plaintext), so a connection's devices hand it on as they take turns.
//
// One thread at a time: a caller that reads and writes on two threads holds a
// lock around its calls.
#pragma once

#include "channel/channel_credential.h"
#include "channel/channel_description.h"
#include "platform/win32.h"
#include "policy/certificate_policy.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class ChannelState {
    idle,         // not started
    handshaking,  // handshake records go both ways
    open,         // the peer's certificate was accepted: data both ways
    ended,        // a clean end: the peer's close_notify came, or close() sent ours
    failed        // see failure(); nothing more is read or written
};

enum class ChannelFailure {
    none,
    handshake,           // the platform failed the handshake
    not_tls,             // bytes that are no TLS record
    record_too_long,     // a record length past the largest TLS allows
    too_much_without_record,  // the platform waited for more than the largest record
    certificate_refused,      // the policy refused the peer's certificate (peer().decision says why)
    suite_refused,            // a cipher suite other than ECDHE with AES-GCM was negotiated
    renegotiation,            // the peer asked for a new handshake
    open_failed,              // a record that did not open (decrypt)
    seal_failed,              // plaintext that did not seal (encrypt)
    platform                  // a platform call the channel needs failed
};

// What the peer showed, once the handshake ended.
struct PeerCertificate {
    bool judged = false;
    PresentedChain chain;  // the client's certificate first
    CertificateDecision decision;
    std::string subject;  // of the client's certificate ("CN=..."): the peer's text
};

// The records opened in place over a caller's buffer.
struct OpenedRecords {
    size_t plaintext = 0;  // plaintext bytes now at the front of the buffer, in order
    size_t consumed = 0;   // ciphertext used up; [consumed, length) begins a record not yet whole
    bool ended = false;    // the peer's close_notify came (the channel has ended)
};

// The ciphertext the channel holds at most (records of a handshake flight, or
// of data, whole or begun), and the plaintext waiting for the reader past which
// it opens no more records (so at most this and one record's worth).
constexpr size_t kChannelCiphertextCapacity = 65536;
constexpr size_t kChannelPlaintextAhead = 65536;

class SecureChannel {
public:
    SecureChannel();
    ~SecureChannel();
    SecureChannel(SecureChannel&& other) noexcept;
    SecureChannel& operator=(SecureChannel&& other) noexcept;
    SecureChannel(const SecureChannel&) = delete;
    SecureChannel& operator=(const SecureChannel&) = delete;

    // Starts the handshake with the desktop's credential: the ClientHello waits
    // in pending_output(). The pins decide about the peer. 0, or -1 (failed;
    // also for a channel started before, which goes on as it was).
    int start(std::shared_ptr<ChannelCredential> credential, std::vector<CertificatePin> pins);

    // ---- ciphertext in ----
    // Where the next ciphertext goes and how much fits now: 0 while the
    // buffer is full (process() opens no more while the reader is behind, so
    // the rest waits on the socket) or once the channel has ended or failed.
    uint8_t* receive_space(size_t* room);
    void received(size_t count);  // count <= the room given
    // Copies what fits; returns how much it took.
    size_t feed(const uint8_t* data, size_t length);
    // Takes every step the ciphertext held allows. 0, or -1 once failed.
    int process();

    // ---- plaintext out ----
    size_t plaintext_available() const;
    size_t read_plaintext(uint8_t* out, size_t capacity);

    // ---- plaintext in, ciphertext out ----
    // Seals `data` into records in pending_output(). 0, or -1 (not open, or failed).
    int write_plaintext(const uint8_t* data, size_t length);
    // The ciphertext to send (handshake, records, alerts), and how much of it went.
    const uint8_t* pending_output(size_t* length) const;
    void sent(size_t count);

    // ---- in place, for the relay ----
    // Opens the whole records at the front of `buffer`, one after another,
    // moving each record's plaintext to follow the previous one's at the front.
    // Only while open and the channel holds no ciphertext or plaintext of its
    // own (take those first). 0, or -1 (failed; also on the peer's renegotiation).
    int open_in_place(uint8_t* buffer, size_t length, OpenedRecords* opened);
    // The most that seal() writes for `length` bytes of plaintext.
    size_t sealed_size(size_t length) const;
    // Seals `length` bytes into the fewest records of at most the platform's
    // largest message, written to `out` one after another. 0 with *written set,
    // or -1 (not open, `capacity` below sealed_size, or failed).
    int seal(const uint8_t* plaintext, size_t length, uint8_t* out, size_t capacity, size_t* written);
    // The ciphertext received and not yet opened (a record begun), handed over
    // to a caller that opens in place from now on; returns how much it gave.
    size_t take_held_ciphertext(uint8_t* out, size_t capacity);
    size_t held_ciphertext() const { return in_length_; }

    // A clean end from this side: a close_notify queued in pending_output().
    int close();
    // The peer is refused after the handshake (the policy no longer accepts
    // it): an access_denied alert queued in pending_output() where the platform
    // makes one, else a close_notify. Nothing more is read or written.
    void refuse();

    ChannelState state() const { return state_; }
    ChannelFailure failure() const { return failure_; }
    const PeerCertificate& peer() const { return peer_; }
    const ChannelDescription& description() const { return description_; }

private:
    // The platform's security context, released once, by its one owner.
    struct Context {
        CtxtHandle handle{};
        bool held = false;
        Context() = default;
        Context(Context&& other) noexcept;
        Context& operator=(Context&& other) noexcept;
        ~Context();
        void release();
    };

    int fail(ChannelFailure failure);
    int handshake_steps();
    int handshake_ended();
    int judge_peer();
    void describe();
    int open_held_records();
    // Opens the one record at `record` (whole, `length` bytes) in place:
    // *plaintext and *plaintext_length point into it; *used is how much of the
    // bytes given the platform used. 1 on the peer's clean end, 0, or -1.
    int open_record(uint8_t* record, size_t available, const uint8_t** plaintext, size_t* plaintext_length,
                    size_t* used);
    int seal_one(const uint8_t* plaintext, size_t length, uint8_t* out, size_t* written);
    void queue_close_notify();
    // A fatal alert (TLS's number) where the platform makes one, else a close_notify.
    void queue_alert(DWORD number);
    void take_token_after_control();
    bool suite_allowed() const;
    void append_output(const void* data, size_t length);
    void drop_input(size_t count);

    std::shared_ptr<ChannelCredential> credential_;
    std::vector<CertificatePin> pins_;
    Context context_;
    ChannelState state_ = ChannelState::idle;
    ChannelFailure failure_ = ChannelFailure::none;
    SecPkgContext_StreamSizes sizes_{};
    DWORD suite_ = 0;          // IANA number, 0 when the platform did not say
    std::string suite_name_;   // as the platform names it
    PeerCertificate peer_;
    ChannelDescription description_;

    std::unique_ptr<uint8_t[]> in_;  // kChannelCiphertextCapacity bytes once started
    size_t in_start_ = 0;
    size_t in_length_ = 0;
    std::vector<uint8_t> plain_;
    size_t plain_start_ = 0;
    std::vector<uint8_t> out_;
    size_t out_start_ = 0;
};

// What every record that fails to open is called, wherever it was read.
constexpr const char* kRecordFailedText = "a TLS record failed to open (altered or corrupted on the way)";

// The cipher suites the channel keeps (TLS 1.2, ECDHE with AES-GCM, RSA or
// ECDSA), by IANA number.
bool ecdhe_aes_gcm_suite(DWORD suite);

const char* channel_failure_text(ChannelFailure failure);
// The client's certificate as the record shows it: subject "CN=..." (quoted as
// the client's text), sha256=<hex>; "no certificate" when none was seen.
std::string peer_certificate_text(const PeerCertificate& peer);
