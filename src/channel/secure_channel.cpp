/*
 * Runs one TLS channel over the platform's security context, kept as a state machine of idle,
 * handshaking, open, ended and failed. start() makes the first token. Ciphertext then enters the
 * fixed buffer in_, through receive_space() and received() or through feed(). process() either
 * drives InitializeSecurityContextA or opens records into plain_, and read_plaintext() drains
 * plain_. Every record is checked with check_record before the platform sees it. write_plaintext()
 * seals data into out_, which the caller empties through pending_output() and sent(). No record of
 * data is opened until the peer's certificate has been judged against pins_ and the suite has been
 * accepted.
 */
#include "channel/secure_channel.h"

#include "channel/channel_description.h"
#include "channel/peer_certificate.h"
#include "channel/text_table.h"
#include "channel/tls_records.h"
#include "log/client_text.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Manual validation leaves the peer's certificate to judge_peer(), not the platform. Allocated
// memory means every token the platform returns must go back through FreeContextBuffer, as each
// caller here does.
constexpr ULONG kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                  ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                  ISC_REQ_USE_SUPPLIED_CREDS | ISC_REQ_MANUAL_CRED_VALIDATION;

// The platform may ask once more for the credentials it was given (a server
// that names CAs the certificate is not from); twice is a loop.
constexpr int kCredentialRetries = 1;

// The length is narrowed to ULONG. Callers pass sizes of held buffers or sizes the platform
// reported.
SecBuffer buffer(ULONG type, void* data, size_t length) {
    SecBuffer b;
    b.BufferType = type;
    b.pvBuffer = data;
    b.cbBuffer = (ULONG)length;
    return b;
}

// Whether [inner, inner + inner_length) lies within [outer, outer + outer_length).
bool within(const void* inner, size_t inner_length, const void* outer, size_t outer_length) {
    const uint8_t* i = static_cast<const uint8_t*>(inner);
    const uint8_t* o = static_cast<const uint8_t*>(outer);
    // An empty range counts as within whatever its pointer, so a null plaintext of length 0
    // passes.
    if (inner_length == 0) return true;
    // The subtraction only happens once inner_length <= outer_length holds, so it cannot wrap.
    // With outer of 100 bytes, 10 bytes at offset 90 fit (90 <= 90), but 11 bytes there do not.
    return i >= o && inner_length <= outer_length && (size_t)(i - o) <= outer_length - inner_length;
}

}  // namespace

// ---- the platform's context ------------------------------------------------------------
SecureChannel::Context::Context(Context&& other) noexcept
    : handle(other.handle), held(std::exchange(other.held, false)) {}

// The context already owned is deleted before the other's handle is taken. `other` is left not
// holding, so it deletes nothing.
SecureChannel::Context& SecureChannel::Context::operator=(Context&& other) noexcept {
    if (this != &other) {
        release();
        handle = other.handle;
        held = std::exchange(other.held, false);
    }
    return *this;
}

SecureChannel::Context::~Context() { release(); }

// Can be called any number of times, because held is cleared after the one delete.
void SecureChannel::Context::release() {
    if (held) DeleteSecurityContext(&handle);
    held = false;
}

// ---- the channel -------------------------------------------------------------------------
SecureChannel::SecureChannel() = default;
SecureChannel::~SecureChannel() = default;
// Members start default-constructed, then the move assignment takes everything.
SecureChannel::SecureChannel(SecureChannel&& other) noexcept { *this = std::move(other); }

// Everything goes to the new owner, the ciphertext and plaintext not handed
// out yet included; the old one is left as a channel never started.
SecureChannel& SecureChannel::operator=(SecureChannel&& other) noexcept {
    if (this == &other) return *this;
    context_ = std::move(other.context_);  // the old context goes before its credential
    credential_ = std::move(other.credential_);
    pins_ = std::exchange(other.pins_, {});
    state_ = std::exchange(other.state_, ChannelState::idle);
    failure_ = std::exchange(other.failure_, ChannelFailure::none);
    sizes_ = std::exchange(other.sizes_, SecPkgContext_StreamSizes{});
    suite_ = std::exchange(other.suite_, 0);
    suite_name_ = std::exchange(other.suite_name_, std::string());
    peer_ = std::exchange(other.peer_, PeerCertificate());
    description_ = std::exchange(other.description_, ChannelDescription());
    in_ = std::move(other.in_);
    in_start_ = std::exchange(other.in_start_, 0);
    in_length_ = std::exchange(other.in_length_, 0);
    // plain_start_ and out_start_ travel with their vectors, since they index into them.
    plain_ = std::exchange(other.plain_, {});
    plain_start_ = std::exchange(other.plain_start_, 0);
    out_ = std::exchange(other.out_, {});
    out_start_ = std::exchange(other.out_start_, 0);
    return *this;
}

// Queued output is kept, so an alert or close_notify queued just before still goes out. The -1
// lets callers write `return fail(...)`.
int SecureChannel::fail(ChannelFailure failure) {
    state_ = ChannelState::failed;
    failure_ = failure;
    // Nothing more of the peer is read.
    in_start_ = in_length_ = 0;
    return -1;
}

void SecureChannel::append_output(const void* data, size_t length) {
    // The vector is reset only once every byte of it has been sent. Otherwise new bytes go behind
    // the unsent ones, which keeps their order.
    if (out_start_ > 0 && out_start_ == out_.size()) {
        out_.clear();
        out_start_ = 0;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), bytes, bytes + length);
}

// count must not exceed in_length_. Resetting in_start_ on empty lets receive_space() skip the
// memmove.
void SecureChannel::drop_input(size_t count) {
    in_start_ += count;
    in_length_ -= count;
    if (in_length_ == 0) in_start_ = 0;
}

int SecureChannel::start(std::shared_ptr<ChannelCredential> credential, std::vector<CertificatePin> pins) {
    // Any state but idle refuses, including ended and failed.
    if (state_ != ChannelState::idle) return -1;  // started once only; a running channel goes on
    if (!credential) return fail(ChannelFailure::platform);
    credential_ = std::move(credential);
    pins_ = std::move(pins);
    // Allocated here and not in the constructor, so a channel never started holds no buffer and
    // has no room to receive.
    in_.reset(new uint8_t[kChannelCiphertextCapacity]);  // bytes beyond in_length_ are never read
    state_ = ChannelState::handshaking;

    SecBuffer token = buffer(SECBUFFER_TOKEN, nullptr, 0);
    SecBufferDesc output{SECBUFFER_VERSION, 1, &token};
    ULONG attributes = 0;
    // With no context and no input, the platform creates the context and hands back the opening
    // flight.
    SECURITY_STATUS status = InitializeSecurityContextA(credential_->handle(), nullptr, nullptr, kContextRequest, 0, 0,
                                                        nullptr, 0, &context_.handle, &output, &attributes, nullptr);
    // Only these statuses leave a context to delete. release() relies on held being set to match.
    if (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK) context_.held = true;
    if (token.pvBuffer != nullptr) {
        append_output(token.pvBuffer, token.cbBuffer);
        FreeContextBuffer(token.pvBuffer);
    }
    // The handshake must go on and something must be sent. SEC_E_OK this early, or an empty token,
    // is refused.
    if (status != SEC_I_CONTINUE_NEEDED || out_.empty()) return fail(ChannelFailure::handshake);
    return 0;
}

// Moves the unread bytes to the front so that all free room is one span after them. The pointer is
// valid until the next call that changes in_.
uint8_t* SecureChannel::receive_space(size_t* room) {
    *room = 0;
    if (state_ != ChannelState::handshaking && state_ != ChannelState::open) return nullptr;
    if (in_start_ > 0) {
        if (in_length_ > 0) std::memmove(in_.get(), in_.get() + in_start_, in_length_);
        in_start_ = 0;
    }
    *room = kChannelCiphertextCapacity - in_length_;
    return in_.get() + in_length_;
}

void SecureChannel::received(size_t count) {
    // count is clamped to the room after the held bytes; with no buffer the room is 0. A caller
    // claiming more than it was offered only adds what fits.
    size_t room = in_ ? kChannelCiphertextCapacity - in_start_ - in_length_ : 0;
    in_length_ += count < room ? count : room;
}

// Returns how much was taken. The rest stays with the caller for a later call, once process() has
// made room.
size_t SecureChannel::feed(const uint8_t* data, size_t length) {
    size_t room = 0;
    uint8_t* space = receive_space(&room);
    size_t taken = length < room ? length : room;
    if (taken > 0) {
        std::memcpy(space, data, taken);
        received(taken);
    }
    return taken;
}

int SecureChannel::process() {
    // Handshake steps may finish the handshake, so the open state is tested afterward. Records
    // that came with the last flight are then opened in the same call.
    if (state_ == ChannelState::handshaking && handshake_steps() != 0) return -1;
    if (state_ == ChannelState::open) return open_held_records();
    if (state_ == ChannelState::ended) in_start_ = in_length_ = 0;  // nothing after the end counts
    return state_ == ChannelState::failed ? -1 : 0;
}

// ---- the handshake -------------------------------------------------------------------------
int SecureChannel::handshake_steps() {
    // Counted per call, so each process() allows one repeated credential request.
    int credential_retries = kCredentialRetries;
    // Records already checked are not parsed again when the loop goes round with bytes still held.
    size_t checked = 0;  // the held bytes whose records were checked already
    while (state_ == ChannelState::handshaking && in_length_ > 0) {
        // Every record held must look like TLS before the platform sees it.
        size_t at = checked;
        while (at < in_length_) {
            size_t record = 0;
            // A record still incomplete stops the check without failing. Its bytes are handed to
            // the platform all the same, and it answers that more is needed.
            RecordCheck check = check_record(in_.get() + in_start_ + at, in_length_ - at, &record);
            if (check == RecordCheck::not_tls) return fail(ChannelFailure::not_tls);
            if (check == RecordCheck::too_long) return fail(ChannelFailure::record_too_long);
            if (check == RecordCheck::need_more) break;
            at += record;
        }
        checked = at;
        // The empty second buffer is where the platform reports, as SECBUFFER_EXTRA, the tail it
        // did not read.
        SecBuffer in[2] = {buffer(SECBUFFER_TOKEN, in_.get() + in_start_, in_length_), buffer(SECBUFFER_EMPTY, nullptr, 0)};
        SecBufferDesc input{SECBUFFER_VERSION, 2, in};
        SecBuffer token = buffer(SECBUFFER_TOKEN, nullptr, 0);
        SecBufferDesc output{SECBUFFER_VERSION, 1, &token};
        ULONG attributes = 0;
        SECURITY_STATUS status = InitializeSecurityContextA(credential_->handle(), &context_.handle, nullptr,
                                                            kContextRequest, 0, 0, &input, 0, nullptr, &output,
                                                            &attributes, nullptr);
        // What the platform gives to send goes, also an alert on a failure.
        if (token.pvBuffer != nullptr) {
            append_output(token.pvBuffer, token.cbBuffer);
            FreeContextBuffer(token.pvBuffer);
        }
        // Nothing is dropped, and process() resumes when more arrives. The held bytes are checked
        // again only from `checked` on.
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            // The records held are checked above; a flight may span several,
            // but the platform waiting on a full buffer waits for what never comes.
            if (in_length_ >= kChannelCiphertextCapacity) return fail(ChannelFailure::too_much_without_record);
            return 0;
        }
        // Retried with the same input, since nothing was dropped. A second such status falls to
        // the next line and fails, because it is neither OK nor continue.
        if (status == SEC_I_INCOMPLETE_CREDENTIALS && credential_retries-- > 0) continue;
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return fail(ChannelFailure::handshake);
        // The platform read everything but the extra tail. For example, 500 held bytes with 120
        // extra give 380 used, and the 120 stay held.
        size_t extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
        if (extra > in_length_) return fail(ChannelFailure::handshake);
        size_t used = in_length_ - extra;
        drop_input(used);
        // The check position moves back by the bytes dropped. In the example above, 500 checked
        // becomes 120, so the tail is not parsed again.
        checked = checked > used ? checked - used : 0;
        if (status == SEC_E_OK) return handshake_ended();
        // Continue-needed with nothing consumed would loop forever on the same bytes.
        if (used == 0) return fail(ChannelFailure::handshake);  // neither progress nor a request for more
    }
    return 0;
}

// Sizes come first because sealing needs them. Then the peer is judged, then the suite is recorded
// and checked. State becomes open only after all three pass.
int SecureChannel::handshake_ended() {
    if (QueryContextAttributesA(&context_.handle, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK ||
        sizes_.cbMaximumMessage == 0) {
        queue_close_notify();
        return fail(ChannelFailure::platform);
    }
    if (judge_peer() != 0) return -1;
    describe();
    // Whatever the platform made of the algorithm lists it was given, only
    // these suites carry data (fail closed where it does not say which).
    if (!suite_allowed()) {
        queue_alert(TLS1_ALERT_INSUFFIENT_SECURITY);
        return fail(ChannelFailure::suite_refused);
    }
    state_ = ChannelState::open;
    return 0;
}

bool SecureChannel::suite_allowed() const {
    // A number, when the platform gives one, decides alone; the name is not consulted.
    if (suite_ != 0) return ecdhe_aes_gcm_suite(suite_);
    // A name alone (no number): "TLS_ECDHE_<RSA|ECDSA>_WITH_AES_<n>_GCM_...".
    const std::string cipher = cipher_of_suite(suite_name_);
    // Both a key exchange prefix and an AES-GCM cipher are required. An empty name, which
    // describe() leaves when only connection info was read, matches no prefix and is refused.
    return (suite_name_.rfind("TLS_ECDHE_RSA_WITH_", 0) == 0 || suite_name_.rfind("TLS_ECDHE_ECDSA_WITH_", 0) == 0) &&
           (cipher == "AES-128-GCM" || cipher == "AES-256-GCM");
}

// Any suite number outside these four is refused.
bool ecdhe_aes_gcm_suite(DWORD suite) {
    switch (suite) {
    case 0xC02B:  // TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
    case 0xC02C:  // TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384
    case 0xC02F:  // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
    case 0xC030:  // TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384
        return true;
    }
    return false;
}

// Before a single record of data is opened: the ciphertext that came with the
// last flight stays sealed until the peer is accepted.
int SecureChannel::judge_peer() {
    PCCERT_CONTEXT remote = nullptr;
    int gathered = 0;
    // When no remote certificate comes back, `gathered` stays 0. The policy then judges
    // peer_.chain without a gather call.
    if (QueryContextAttributesA(&context_.handle, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) == SEC_E_OK &&
        remote != nullptr) {
        gathered = gather_presented_chain(remote, pins_, &peer_.chain);
        // The query hands out a counted reference, which is released here once the chain has been
        // gathered.
        CertFreeCertificateContext(remote);
    }
    // judged records that the policy gave a decision. With gathered at -1 the decision is never
    // set.
    peer_.judged = gathered == 0;
    if (gathered == 0) {
        if (!peer_.chain.empty()) peer_.subject = peer_.chain.front().subject;
        peer_.decision = judge_client_certificate(pins_, peer_.chain, certificate_time_now());
    }
    // A refusal by the policy sends access_denied. A chain the platform could not build only
    // closes the channel, and is recorded as a platform failure.
    if (gathered != 0 || peer_.decision.verdict != CertificateVerdict::accepted) {
        // It learns that it is refused, and nothing of the pins.
        if (gathered == 0)
            queue_alert(TLS1_ALERT_ACCESS_DENIED);
        else
            queue_close_notify();
        return fail(gathered != 0 ? ChannelFailure::platform : ChannelFailure::certificate_refused);
    }
    return 0;
}

void SecureChannel::describe() {
    SecPkgContext_CipherInfo cipher;
    std::memset(&cipher, 0, sizeof cipher);
    // Cipher info is preferred because it carries the suite.
    if (QueryContextAttributesA(&context_.handle, SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK) {
        describe_cipher_info(cipher, &description_);
        suite_ = cipher.dwCipherSuite;
        // Reads up to the array's size or the first zero. Characters at 0x7f or above become '?',
        // so the name stays ASCII.
        for (size_t i = 0; i < SZ_ALG_MAX_SIZE && cipher.szCipherSuite[i] != 0; ++i)
            suite_name_ += cipher.szCipherSuite[i] < 0x7f ? (char)cipher.szCipherSuite[i] : '?';
        return;
    }
    // This fallback leaves suite_ at 0 and suite_name_ empty, so suite_allowed() refuses the
    // channel.
    SecPkgContext_ConnectionInfo connection;
    std::memset(&connection, 0, sizeof connection);
    if (QueryContextAttributesA(&context_.handle, SECPKG_ATTR_CONNECTION_INFO, &connection) == SEC_E_OK)
        describe_connection_info(connection, &description_);
}

void SecureChannel::queue_close_notify() {
    // With no context there is nothing to shut down and nothing is queued.
    if (!context_.held) return;
    DWORD kind = SCHANNEL_SHUTDOWN;
    SecBuffer control = buffer(SECBUFFER_TOKEN, &kind, sizeof kind);
    SecBufferDesc controls{SECBUFFER_VERSION, 1, &control};
    // The control token only arms the shutdown. The record itself comes out of the call that
    // follows.
    if (ApplyControlToken(&context_.handle, &controls) != SEC_E_OK) return;
    take_token_after_control();
}

// The alert goes out as fatal; `number` is used as given.
void SecureChannel::queue_alert(DWORD number) {
    if (!context_.held) return;
    SCHANNEL_ALERT_TOKEN alert;
    alert.dwTokenType = SCHANNEL_ALERT;
    alert.dwAlertType = TLS1_ALERT_FATAL;
    alert.dwAlertNumber = number;
    SecBuffer control = buffer(SECBUFFER_TOKEN, &alert, sizeof alert);
    SecBufferDesc controls{SECBUFFER_VERSION, 1, &control};
    size_t before = 0;
    // Pending output is measured before and after, because ApplyControlToken's status alone does
    // not show whether a record was made.
    pending_output(&before);
    if (ApplyControlToken(&context_.handle, &controls) == SEC_E_OK) take_token_after_control();
    size_t after = 0;
    pending_output(&after);
    if (after == before) queue_close_notify();  // the platform made no alert: the end at least
}

void SecureChannel::take_token_after_control() {
    SecBuffer token = buffer(SECBUFFER_TOKEN, nullptr, 0);
    SecBufferDesc output{SECBUFFER_VERSION, 1, &token};
    ULONG attributes = 0;
    // The status is not looked at. Whatever token the platform produces is queued, and nothing
    // else is.
    InitializeSecurityContextA(credential_->handle(), &context_.handle, nullptr, kContextRequest, 0, 0, nullptr, 0,
                               nullptr, &output, &attributes, nullptr);
    if (token.pvBuffer != nullptr) {
        append_output(token.pvBuffer, token.cbBuffer);
        FreeContextBuffer(token.pvBuffer);
    }
}

// ---- records in ----------------------------------------------------------------------------
int SecureChannel::open_record(uint8_t* record, size_t available, const uint8_t** plaintext,
                               size_t* plaintext_length, size_t* used) {
    size_t length = 0;
    RecordCheck check = check_record(record, available, &length);
    if (check == RecordCheck::not_tls) return fail(ChannelFailure::not_tls);
    if (check == RecordCheck::too_long) return fail(ChannelFailure::record_too_long);
    // Both callers have checked the record first, so reaching here means they disagree.
    if (check != RecordCheck::whole) return fail(ChannelFailure::open_failed);  // callers hand whole records
    uint8_t type = record[0];
    // The platform gets the whole record and nothing past it.
    SecBuffer b[4] = {buffer(SECBUFFER_DATA, record, length), buffer(SECBUFFER_EMPTY, nullptr, 0),
                      buffer(SECBUFFER_EMPTY, nullptr, 0), buffer(SECBUFFER_EMPTY, nullptr, 0)};
    SecBufferDesc message{SECBUFFER_VERSION, 4, b};
    SECURITY_STATUS status = DecryptMessage(&context_.handle, &message, 0, nullptr);
    // A whole record was given, so asking for more means this record cannot be opened.
    if (status == SEC_E_INCOMPLETE_MESSAGE) return fail(ChannelFailure::too_much_without_record);
    if (status == SEC_I_RENEGOTIATE) return fail(ChannelFailure::renegotiation);
    if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED) return fail(ChannelFailure::open_failed);
    *plaintext = nullptr;
    *plaintext_length = 0;
    size_t extra = 0;
    // The last DATA buffer found is the plaintext, and the last EXTRA gives the unread tail.
    for (const SecBuffer& part : b) {
        if (part.BufferType == SECBUFFER_DATA) {
            *plaintext = static_cast<const uint8_t*>(part.pvBuffer);
            *plaintext_length = part.cbBuffer;
        } else if (part.BufferType == SECBUFFER_EXTRA) {
            extra = part.cbBuffer;
        }
    }
    // The plaintext must lie within the record, because the callers copy it from there. An extra
    // as long as the record would mean nothing was used.
    if (extra >= length || !within(*plaintext, *plaintext_length, record, length))
        return fail(ChannelFailure::open_failed);
    *used = length - extra;
    // A close_notify: Windows says the context expired; Wine opens the alert
    // record to nothing. Either is the peer's clean end.
    if (status == SEC_I_CONTEXT_EXPIRED || (type == kTlsAlert && *plaintext_length == 0)) return 1;
    // Returns 0 for data, possibly empty, 1 for the peer's end, and -1 after fail().
    return 0;
}

int SecureChannel::open_held_records() {
    // Stops at the plaintext-ahead limit, so a reader that falls behind keeps ciphertext sealed in
    // in_ instead of growing plain_.
    while (state_ == ChannelState::open && in_length_ > 0 && plaintext_available() < kChannelPlaintextAhead) {
        size_t length = 0;
        RecordCheck check = check_record(in_.get() + in_start_, in_length_, &length);
        if (check == RecordCheck::not_tls) return fail(ChannelFailure::not_tls);
        if (check == RecordCheck::too_long) return fail(ChannelFailure::record_too_long);
        if (check == RecordCheck::need_more) break;
        const uint8_t* plaintext = nullptr;
        size_t plaintext_length = 0;
        size_t used = 0;
        // Only the checked record's length is passed, so the platform sees nothing past it.
        int opened = open_record(in_.get() + in_start_, length, &plaintext, &plaintext_length, &used);
        if (opened < 0) return -1;
        // The vector is reset only once all of it has been read, so unread plaintext keeps its
        // place.
        if (plain_start_ > 0 && plain_start_ == plain_.size()) {
            plain_.clear();
            plain_start_ = 0;
        }
        // Copied before drop_input(), since the plaintext points into in_, and the next
        // receive_space() may move those bytes.
        plain_.insert(plain_.end(), plaintext, plaintext + plaintext_length);
        drop_input(used);
        if (opened == 1) {
            queue_close_notify();  // answered in kind, as TLS asks
            state_ = ChannelState::ended;
            in_start_ = in_length_ = 0;
        }
    }
    return 0;
}

int SecureChannel::open_in_place(uint8_t* buffer_start, size_t length, OpenedRecords* opened) {
    *opened = OpenedRecords();
    // Only on an open channel with nothing held or queued, so plaintext cannot come out ahead of
    // earlier data.
    if (state_ != ChannelState::open || in_length_ > 0 || plaintext_available() > 0) return -1;
    size_t at = 0;
    while (at < length) {
        size_t record = 0;
        // Only need_more is handled here; anything else wrong fails inside open_record(), which
        // checks the record again.
        RecordCheck check = check_record(buffer_start + at, length - at, &record);
        // An incomplete tail stays with the caller, and consumed tells where it starts.
        if (check == RecordCheck::need_more) break;
        const uint8_t* plaintext = nullptr;
        size_t plaintext_length = 0;
        size_t used = 0;
        int result = open_record(buffer_start + at, length - at, &plaintext, &plaintext_length, &used);
        if (result < 0) return -1;
        // The plaintext is no longer than its record, so it never overtakes
        // the ciphertext still to open.
        if (plaintext_length > 0) std::memmove(buffer_start + opened->plaintext, plaintext, plaintext_length);
        opened->plaintext += plaintext_length;
        at += used;
        opened->consumed = at;
        if (result == 1) {
            queue_close_notify();
            state_ = ChannelState::ended;
            opened->ended = true;
            // Everything after the end is reported consumed, so the caller discards it.
            opened->consumed = length;  // nothing after the end counts
            break;
        }
    }
    return 0;
}

// Copies up to capacity from the front of the held ciphertext and drops what was copied; the rest
// stays held.
size_t SecureChannel::take_held_ciphertext(uint8_t* out, size_t capacity) {
    size_t n = in_length_ < capacity ? in_length_ : capacity;
    if (n == 0) return 0;
    std::memcpy(out, in_.get() + in_start_, n);
    drop_input(n);
    return n;
}

// ---- plaintext out -------------------------------------------------------------------------
size_t SecureChannel::plaintext_available() const { return plain_.size() - plain_start_; }

// The buffer is reset once fully read, so a reader that keeps up holds plain_ to one batch.
size_t SecureChannel::read_plaintext(uint8_t* out, size_t capacity) {
    size_t n = std::min(capacity, plaintext_available());
    if (n == 0) return 0;
    std::memcpy(out, plain_.data() + plain_start_, n);
    plain_start_ += n;
    if (plain_start_ == plain_.size()) {
        plain_.clear();
        plain_start_ = 0;
    }
    return n;
}

// ---- plaintext in, records out -------------------------------------------------------------
int SecureChannel::seal_one(const uint8_t* plaintext, size_t length, uint8_t* out, size_t* written) {
    // `out` needs room for cbHeader + length + cbTrailer. The data goes between header and trailer
    // because the platform encrypts in place.
    uint8_t* header = out;
    uint8_t* data = out + sizes_.cbHeader;
    uint8_t* trailer = data + length;
    // memmove, because plaintext may overlap `out`.
    std::memmove(data, plaintext, length);
    SecBuffer b[4] = {buffer(SECBUFFER_STREAM_HEADER, header, sizes_.cbHeader), buffer(SECBUFFER_DATA, data, length),
                      buffer(SECBUFFER_STREAM_TRAILER, trailer, sizes_.cbTrailer), buffer(SECBUFFER_EMPTY, nullptr, 0)};
    SecBufferDesc message{SECBUFFER_VERSION, 4, b};
    if (EncryptMessage(&context_.handle, 0, &message, 0) != SEC_E_OK) return fail(ChannelFailure::seal_failed);
    // The record is the three parts as the platform sized them (the trailer
    // is often shorter than promised), laid end to end.
    size_t at = 0;
    // Each part is moved down to follow the one before. With header 5, data 100 and a trailer
    // promised at 32 but sized 16, the record is 121 bytes.
    for (int i = 0; i < 3; ++i) {
        if (b[i].cbBuffer > 0 && !within(b[i].pvBuffer, b[i].cbBuffer, out, sizes_.cbHeader + length + sizes_.cbTrailer))
            return fail(ChannelFailure::seal_failed);
        if (b[i].cbBuffer > 0) std::memmove(out + at, b[i].pvBuffer, b[i].cbBuffer);
        at += b[i].cbBuffer;
    }
    *written = at;
    return 0;
}

// This is an upper bound per record. For example, 40000 bytes with a maximum of 16384 make 3
// records, so 40000 + 3 × (header + trailer). It is 0 before the sizes are known and for a length
// of 0.
size_t SecureChannel::sealed_size(size_t length) const {
    if (sizes_.cbMaximumMessage == 0) return 0;
    size_t records = (length + sizes_.cbMaximumMessage - 1) / sizes_.cbMaximumMessage;
    return length + records * (sizes_.cbHeader + sizes_.cbTrailer);
}

int SecureChannel::seal(const uint8_t* plaintext, size_t length, uint8_t* out, size_t capacity, size_t* written) {
    *written = 0;
    // The bound must fit, because seal_one() writes each record at its full promised size before
    // compacting it.
    if (state_ != ChannelState::open || capacity < sealed_size(length)) return -1;
    size_t at = 0;
    while (length > 0) {
        // Pieces are cut at the platform's maximum message size, so each becomes one record.
        size_t piece = std::min<size_t>(length, sizes_.cbMaximumMessage);
        size_t record = 0;
        if (seal_one(plaintext, piece, out + at, &record) != 0) return -1;
        at += record;
        plaintext += piece;
        length -= piece;
    }
    *written = at;
    return 0;
}

int SecureChannel::write_plaintext(const uint8_t* data, size_t length) {
    if (state_ != ChannelState::open) return -1;
    if (out_start_ > 0 && out_start_ == out_.size()) {
        out_.clear();
        out_start_ = 0;
    }
    // out_ is grown by the bound and then cut to what was written. A failed seal writes 0, so out_
    // returns to its earlier size.
    size_t before = out_.size();
    out_.resize(before + sealed_size(length));
    size_t written = 0;
    int result = seal(data, length, out_.data() + before, out_.size() - before, &written);
    out_.resize(before + written);
    return result;
}

// The pointer is valid only until the next call that appends or marks output sent.
const uint8_t* SecureChannel::pending_output(size_t* length) const {
    *length = out_.size() - out_start_;
    return out_.data() + out_start_;
}

void SecureChannel::sent(size_t count) {
    // A count larger than what is pending is clamped.
    out_start_ += std::min(count, out_.size() - out_start_);
    if (out_start_ == out_.size()) {
        out_.clear();
        out_start_ = 0;
    }
}

// Ending takes effect at once and drops any held input. Only the alert remains queued to send.
void SecureChannel::refuse() {
    if (state_ == ChannelState::open || state_ == ChannelState::handshaking) {
        queue_alert(TLS1_ALERT_ACCESS_DENIED);
        state_ = ChannelState::ended;
        in_start_ = in_length_ = 0;
    }
}

// Closing a channel that is already ended or idle changes nothing. A failed channel stays failed
// and reports -1.
int SecureChannel::close() {
    if (state_ == ChannelState::open || state_ == ChannelState::handshaking) {
        queue_close_notify();
        state_ = ChannelState::ended;
        in_start_ = in_length_ = 0;
    }
    return state_ == ChannelState::failed ? -1 : 0;
}

namespace {

// Each failure is paired with its text, looked up through text_in().
constexpr TextRow<ChannelFailure> kFailureTexts[] = {
    {ChannelFailure::none, "none"},
    {ChannelFailure::handshake, "the TLS handshake failed"},
    {ChannelFailure::not_tls, "bytes that are no TLS record"},
    {ChannelFailure::record_too_long, "a TLS record longer than TLS allows"},
    {ChannelFailure::too_much_without_record, "too much without a whole TLS record"},
    {ChannelFailure::certificate_refused, "the client's certificate was refused"},
    {ChannelFailure::suite_refused, "a cipher suite other than ECDHE with AES-GCM was negotiated"},
    {ChannelFailure::renegotiation, "the client asked for a renegotiation, which is refused"},
    {ChannelFailure::open_failed, kRecordFailedText},
    {ChannelFailure::seal_failed, "data did not encrypt"},
    {ChannelFailure::platform, "a platform call of the channel failed"},
};

}  // namespace

const char* channel_failure_text(ChannelFailure failure) { return text_in(kFailureTexts, failure); }

std::string peer_certificate_text(const PeerCertificate& peer) {
    // Without a chain, no subject or thumbprint is shown.
    if (peer.chain.empty()) return "no certificate";
    const Sha256Thumbprint& sha256 = peer.chain.front().sha256;
    // The subject is the peer's own text and goes through quoted_client_text. The thumbprint is
    // the first certificate's, the one the peer presented.
    return "subject " + quoted_client_text(peer.subject) + ", sha256=" + thumbprint_hex(sha256.data(), sha256.size());
}
