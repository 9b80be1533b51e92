// Schannel's client side (sspi: credentials, security contexts, records) over
// OpenSSL memory buffers, with the buffer conventions the secure channel relies
// on: whole records in, the rest back as SECBUFFER_EXTRA, short input as
// SEC_E_INCOMPLETE_MESSAGE with SECBUFFER_MISSING, one record per DecryptMessage.
#include "standin/fakes/controls_state.h"
#include "standin/fakes/standin_control.h"
#include "standin/win32/cert_objects.h"
#include "standin/win32/kernel_objects.h"
#include "standin/win32/null_cipher.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

// continue_context returns this status when a handshake finishes on a credential that did not ask
// for manual validation.
#define SEC_E_UNTRUSTED_ROOT ((SECURITY_STATUS)0x80090325u)

namespace standin {
namespace {

// TLS records: a 5-byte header (type, version, length) and at most 2^14 + 2048
// bytes after it.
constexpr size_t kRecordHeader = 5;
// DecryptMessage does not decrypt a record whose first (content type) byte is this value. It hands
// the record back whole with SEC_I_RENEGOTIATE.
constexpr uint8_t kHandshakeRecord = 22;
// An AES-GCM record of TLS 1.2: the header and the explicit nonce in front of
// the data, the tag after it. The trailer promised is larger than any record
// needs, as Windows promises.
constexpr ULONG kStreamHeader = kRecordHeader + 8;
// EncryptMessage requires the engine's record to be exactly header, data and these 16 bytes. The
// 16 bytes go back as the trailer.
constexpr ULONG kGcmTag = 16;
// This is 48 bytes. EncryptMessage refuses a smaller trailer buffer even though it fills only 16,
// and QueryContextAttributesA reports 48 as cbTrailer.
constexpr ULONG kStreamTrailerPromised = kGcmTag + 32;
// This is the largest plaintext EncryptMessage takes in one call, also reported as
// cbMaximumMessage.
constexpr ULONG kMaximumMessage = 16384;

// Shared by the handle table and every context started from it, so freeing the credential handle
// leaves running contexts their certificate and key.
struct Credential {
    ossl::CertificatePtr certificate;  // null: none to send
    ossl::PrivateKeyPtr key;
    // When false, a handshake that completes ends with SEC_E_UNTRUSTED_ROOT instead of SEC_E_OK.
    bool manual_validation = false;
    std::string ciphers;  // OpenSSL's cipher list, from the algorithms allowed
};

// OpenSSL's cipher list for SCHANNEL_CRED's algorithm list (none: every
// suite of TLS 1.2 with AES this stand-in offers).
std::string cipher_list(const ALG_ID* algorithms, DWORD count) {
    // No algorithm list means both exchanges with any AES size.
    if (count == 0 || algorithms == nullptr) return "ECDHE+AES:RSA+AES:!aNULL";
    // Only these three ALG_IDs matter; any other entry in the list is ignored.
    bool ecdhe = false, aes128 = false, aes256 = false;
    for (DWORD i = 0; i < count; ++i) {
        ecdhe = ecdhe || algorithms[i] == CALG_ECDH_EPHEM;
        aes128 = aes128 || algorithms[i] == CALG_AES_128;
        aes256 = aes256 || algorithms[i] == CALG_AES_256;
    }
    std::string list;
    for (const char* exchange : {"ECDHE", "RSA"}) {
        // Only one exchange is ever listed: ECDHE when CALG_ECDH_EPHEM appears, RSA otherwise.
        // Example: {CALG_ECDH_EPHEM, CALG_AES_256} gives "ECDHE+AES256:!aNULL", and {CALG_AES_128}
        // alone gives "RSA+AES128:!aNULL".
        if (std::string(exchange) == "ECDHE" ? !ecdhe : ecdhe) continue;  // ECDHE listed: nothing else
        if (aes128) list += std::string(list.empty() ? "" : ":") + exchange + "+AES128";
        if (aes256) list += std::string(list.empty() ? "" : ":") + exchange + "+AES256";
    }
    // When no AES size was allowed, nothing was appended, and the result is "NONE" rather than an
    // empty string.
    return list.empty() ? std::string("NONE") : list + ":!aNULL";
}

// The handle table and each call in progress hold their own shared_ptr, so DeleteSecurityContext
// during a call does not free the context under that call.
struct Context {
    std::mutex lock;  // one call at a time on the engine
    std::shared_ptr<Credential> credential;
    std::unique_ptr<ossl::TlsClient> tls;
    bool established = false;
    // Set by ApplyControlToken. The next InitializeSecurityContextA call then produces
    // close_notify instead of a handshake step.
    bool shutdown_asked = false;
    int alert_asked = -1;       // the alert number the next step gives, -1: none
    // Once true, the signature delay is never applied again on this context.
    bool second_flight = false; // the step that signs is behind
    bool ended = false;  // failed, or the peer's close_notify came
};

// Both handle kinds draw ids from one counter, so a credential and a context never share a
// dwLower; the dwUpper tag picks which map is searched.
struct Objects {
    std::mutex lock;
    // Ids start at 1 and only grow; a freed id is not handed out again.
    ULONG_PTR next = 1;
    std::map<ULONG_PTR, std::shared_ptr<Credential>> credentials;
    std::map<ULONG_PTR, std::shared_ptr<Context>> contexts;
};

Objects& objects() {
    static Objects* o = new Objects;  // outlives every detached thread
    return *o;
}

// When true, DecryptMessage reports the peer's close_notify as SEC_E_OK instead of
// SEC_I_CONTEXT_EXPIRED.
std::atomic<bool> g_close_notify_as_wine{false};
// continue_context sleeps this long at most once per context, and only when the credential carries
// a key.
std::atomic<unsigned> g_signature_delay_ms{0};
std::mutex g_signer;  // one signature at a time, as a TPM makes them

constexpr ULONG_PTR kCredentialTag = 0x43524544;  // "CRED"
constexpr ULONG_PTR kContextTag = 0x43545854;     // "CTXT"

// Null when the handle is null, is tagged as a context, or names an id already freed. The returned
// shared_ptr keeps the credential alive after the lock is released.
std::shared_ptr<Credential> find_credential(const SecHandle* handle) {
    if (handle == nullptr || handle->dwUpper != kCredentialTag) return nullptr;
    std::lock_guard<std::mutex> guard(objects().lock);
    auto it = objects().credentials.find(handle->dwLower);
    return it == objects().credentials.end() ? nullptr : it->second;
}

// Same rules as find_credential, for the context table.
std::shared_ptr<Context> find_context(const SecHandle* handle) {
    if (handle == nullptr || handle->dwUpper != kContextTag) return nullptr;
    std::lock_guard<std::mutex> guard(objects().lock);
    auto it = objects().contexts.find(handle->dwLower);
    return it == objects().contexts.end() ? nullptr : it->second;
}

// The first buffer of `type`, in any position; null for a null desc or when no buffer has that
// type.
SecBuffer* find_buffer(SecBufferDesc* desc, ULONG type) {
    if (desc == nullptr) return nullptr;
    for (ULONG i = 0; i < desc->cBuffers; ++i)
        if (desc->pBuffers[i].BufferType == type) return &desc->pBuffers[i];
    return nullptr;
}

// The length of the whole records at the front of `data`; *missing is what
// the first incomplete one still lacks (0 when every byte is in whole records).
size_t whole_records(const uint8_t* data, size_t length, size_t* missing) {
    // Example: a 21-byte record then 9 bytes whose header gives length 32 returns 21, with
    // *missing = 37 - 9 = 28; 3 bytes alone return 0 with *missing = 2.
    size_t at = 0;
    *missing = 0;
    while (at < length) {
        if (length - at < kRecordHeader) {
            *missing = kRecordHeader - (length - at);
            break;
        }
        // The record length is the big-endian value of header bytes 3 and 4.
        size_t record = kRecordHeader + (((size_t)data[at + 3] << 8) | data[at + 4]);
        if (length - at < record) {
            *missing = record - (length - at);
            break;
        }
        at += record;
    }
    return at;
}

// The token handed out: a block for FreeContextBuffer, or none when empty.
bool give_token(SecBufferDesc* output, const std::vector<uint8_t>& bytes) {
    // Without a token buffer, this succeeds only if there was nothing to hand out.
    SecBuffer* token = find_buffer(output, SECBUFFER_TOKEN);
    if (token == nullptr) return bytes.empty();
    // Cleared first, so an empty or failed result leaves no stale pointer for the caller to free.
    token->cbBuffer = 0;
    token->pvBuffer = nullptr;
    if (bytes.empty()) return true;
    // Allocated with malloc because FreeContextBuffer releases it with std::free.
    void* block = std::malloc(bytes.size());
    if (block == nullptr) return false;
    std::memcpy(block, bytes.data(), bytes.size());
    token->pvBuffer = block;
    token->cbBuffer = (ULONG)bytes.size();
    return true;
}

// The second input buffer says what the call left: EXTRA bytes at the end of
// the input, or the bytes MISSING for the next record.
void tell_input(SecBufferDesc* input, ULONG type, size_t count) {
    // Only the second buffer is written; a one-buffer input or a zero count leaves it unchanged.
    // The caller finds the EXTRA bytes at the tail of its own input by count, so pvBuffer is null.
    if (input == nullptr || input->cBuffers < 2 || count == 0) return;
    input->pBuffers[1].BufferType = type;
    input->pBuffers[1].cbBuffer = (ULONG)count;
    input->pBuffers[1].pvBuffer = nullptr;
}

void copy_wide(WCHAR* out, const std::string& text) {
    // Cut to SZ_ALG_MAX_SIZE - 1 characters to keep room for the terminator. Each byte is widened
    // as is, so only ASCII text keeps its meaning.
    size_t n = std::min<size_t>(text.size(), SZ_ALG_MAX_SIZE - 1);
    for (size_t i = 0; i < n; ++i) out[i] = (WCHAR)(unsigned char)text[i];
    out[n] = 0;
}

// The first step: the ClientHello.
SECURITY_STATUS start_context(PCredHandle credential, PCtxtHandle new_context, SecBufferDesc* output) {
    std::shared_ptr<Credential> cred = find_credential(credential);
    if (!cred || new_context == nullptr) return SEC_E_INVALID_HANDLE;
    auto context = std::make_shared<Context>();
    context->credential = cred;
    context->tls = null_cipher_client();  // a test's, where one turned it on
    if (!context->tls) context->tls = ossl::TlsClient::create(cred->certificate, cred->key, cred->ciphers);
    if (!context->tls) return SEC_E_INTERNAL_ERROR;
    // The first handshake call leaves the ClientHello in the engine's output.
    if (context->tls->handshake() == ossl::TlsClient::Step::failed) return SEC_E_INTERNAL_ERROR;
    std::vector<uint8_t> hello;
    context->tls->take_output(&hello);
    // The context enters the table only after its token was handed out, so an early failure leaves
    // no handle behind.
    if (!give_token(output, hello)) return SEC_E_INSUFFICIENT_MEMORY;
    std::lock_guard<std::mutex> guard(objects().lock);
    ULONG_PTR id = objects().next++;
    objects().contexts[id] = context;
    new_context->dwLower = id;
    new_context->dwUpper = kContextTag;
    // The first step always needs the server's reply.
    return SEC_I_CONTINUE_NEEDED;
}

// A later step: the server's records in, ours out.
SECURITY_STATUS continue_context(Context& c, ULONG context_req, SecBufferDesc* input, SecBufferDesc* output) {
    std::vector<uint8_t> out;
    // An alert asked for through ApplyControlToken comes before everything else. Level 2 seals it
    // as fatal, and the context ends, so later Encrypt/DecryptMessage calls get
    // SEC_E_CONTEXT_EXPIRED.
    if (c.alert_asked >= 0) {
        const uint8_t number = (uint8_t)c.alert_asked;
        c.alert_asked = -1;
        c.ended = true;
        if (!c.tls->seal_alert(2, number, &out)) return SEC_E_INTERNAL_ERROR;
        return give_token(output, out) ? SEC_E_OK : SEC_E_INSUFFICIENT_MEMORY;
    }
    if (c.shutdown_asked) {
        c.shutdown_asked = false;
        c.tls->shutdown();
        c.tls->take_output(&out);
        c.ended = true;
        return give_token(output, out) ? SEC_E_OK : SEC_E_INSUFFICIENT_MEMORY;
    }
    // Reached only with no alert or shutdown pending, and then a finished or ended context takes
    // no further steps.
    if (c.ended || c.established) return SEC_E_INTERNAL_ERROR;  // no renegotiation here
    if (input == nullptr || input->cBuffers < 1 || input->pBuffers[0].BufferType != SECBUFFER_TOKEN)
        return SEC_E_INVALID_TOKEN;
    const uint8_t* data = static_cast<const uint8_t*>(input->pBuffers[0].pvBuffer);
    size_t length = input->pBuffers[0].cbBuffer;
    size_t missing = 0;
    size_t whole = whole_records(data, length, &missing);
    // Not even one whole record is there, so nothing is fed to the engine, and MISSING tells how
    // many bytes the first record still lacks.
    if (whole == 0) {
        tell_input(input, SECBUFFER_MISSING, missing);
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    // Only whole records are fed to the engine; the partial tail is reported as EXTRA below.
    c.tls->put_input(data, whole);
    ossl::TlsClient::Step step = c.tls->handshake();
    // Bytes the engine left unread are taken back and counted into EXTRA. Example: 100 input bytes
    // with 90 in whole records, 20 of them unread, gives EXTRA 20 + 10 = 30, the last 30 bytes of
    // the caller's input.
    size_t unread = c.tls->drop_unread_input();
    c.tls->take_output(&out);
    // The first step after the ClientHello that produces output is the second flight.
    if (!out.empty() && !c.second_flight && step != ossl::TlsClient::Step::failed) {
        // This step made the second flight: with a client certificate, its
        // CertificateVerify, signed by the key (slow where a test says so).
        c.second_flight = true;
        const unsigned delay = g_signature_delay_ms.load();
        // The sleep happens only with a key, that is with a client certificate. g_signer makes
        // concurrent contexts take their delays one after another.
        if (delay > 0 && c.credential->key) {
            std::lock_guard<std::mutex> one_at_a_time(g_signer);
            Sleep(delay);
        }
    }
    if (step == ossl::TlsClient::Step::failed) {
        c.ended = true;
        // With extended errors asked for, whatever the engine produced is still handed out, but
        // the status stays an error.
        if (context_req & ISC_REQ_EXTENDED_ERROR) give_token(output, out);  // the alert
        return SEC_E_INTERNAL_ERROR;
    }
    if (!give_token(output, out)) return SEC_E_INSUFFICIENT_MEMORY;
    tell_input(input, SECBUFFER_EXTRA, unread + (length - whole));
    // The server still owes records; the caller feeds them in a later call.
    if (step == ossl::TlsClient::Step::need_input) return SEC_I_CONTINUE_NEEDED;
    if (!c.credential->manual_validation) {  // no machine store is trusted: the server's chain fails
        c.ended = true;
        return SEC_E_UNTRUSTED_ROOT;
    }
    // Once established, EncryptMessage, DecryptMessage and QueryContextAttributesA accept the
    // context, and further handshake steps fail.
    c.established = true;
    return SEC_E_OK;
}

}  // namespace

// Counts credentials and contexts whose handles have not been freed.
size_t security_objects_open() {
    std::lock_guard<std::mutex> guard(objects().lock);
    return objects().credentials.size() + objects().contexts.size();
}

void close_notify_as_wine(bool as_wine) { g_close_notify_as_wine = as_wine; }

void set_signature_delay(unsigned milliseconds) { g_signature_delay_ms = milliseconds; }

}  // namespace standin

using namespace standin;

SECURITY_STATUS AcquireCredentialsHandleA(LPSTR, LPSTR package, ULONG credential_use, void*, void* auth_data,
                                          SEC_GET_KEY_FN, void*, PCredHandle credential, PTimeStamp expiry) {
    DWORD error;
    // When enter returns true, the call fails with the error enter set, before any argument is
    // checked.
    if (enter("AcquireCredentialsHandleA", &error)) return (SECURITY_STATUS)error;
    // The package name is compared case-insensitively against the two names accepted.
    if (package == nullptr || (lstrcmpiA(package, UNISP_NAME_A) != 0 && lstrcmpiA(package, "Schannel") != 0))
        return SEC_E_SECPKG_NOT_FOUND;
    if (!(credential_use & SECPKG_CRED_OUTBOUND)) return SEC_E_UNSUPPORTED_FUNCTION;  // the client side only
    const SCHANNEL_CRED* settings = static_cast<const SCHANNEL_CRED*>(auth_data);
    // The structure's version must match, and at most one certificate may be given.
    if (credential == nullptr || settings == nullptr || settings->dwVersion != SCHANNEL_CRED_VERSION ||
        settings->cCreds > 1)
        return SEC_E_UNKNOWN_CREDENTIALS;
    // Zero protocols means the default; otherwise TLS 1.2 client must be among those enabled.
    if (settings->grbitEnabledProtocols != 0 && !(settings->grbitEnabledProtocols & SP_PROT_TLS1_2_CLIENT))
        return SEC_E_UNSUPPORTED_FUNCTION;
    auto cred = std::make_shared<Credential>();
    cred->manual_validation = (settings->dwFlags & SCH_CRED_MANUAL_CRED_VALIDATION) != 0;
    cred->ciphers = cipher_list(settings->palgSupportedAlgs, settings->cSupportedAlgs);
    if (settings->cCreds == 1) {
        if (settings->paCred == nullptr ||
            !certificate_of(settings->paCred[0], &cred->certificate, &cred->key))
            return SEC_E_UNKNOWN_CREDENTIALS;
        // A certificate given without its private key is refused.
        if (!cred->key) return SEC_E_NO_CREDENTIALS;
    }
    std::lock_guard<std::mutex> guard(objects().lock);
    ULONG_PTR id = objects().next++;
    objects().credentials[id] = cred;
    credential->dwLower = id;
    credential->dwUpper = kCredentialTag;
    // The expiry is the largest positive 64-bit value.
    if (expiry != nullptr) *expiry = SECURITY_INTEGER{0xFFFFFFFFu, 0x7FFFFFFF};
    return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential) {
    DWORD error;
    if (enter("FreeCredentialsHandle", &error)) return (SECURITY_STATUS)error;
    if (credential == nullptr || credential->dwUpper != kCredentialTag) return SEC_E_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(objects().lock);
    // A handle freed twice, or never issued, gives SEC_E_INVALID_HANDLE.
    return objects().credentials.erase(credential->dwLower) == 1 ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS InitializeSecurityContextA(PCredHandle credential, PCtxtHandle context, SEC_CHAR*,
                                           ULONG context_req, ULONG, ULONG, PSecBufferDesc input, ULONG,
                                           PCtxtHandle new_context, PSecBufferDesc output, ULONG* context_attr,
                                           PTimeStamp expiry) {
    DWORD error;
    if (enter("InitializeSecurityContextA", &error)) return (SECURITY_STATUS)error;
    if (!(context_req & ISC_REQ_ALLOCATE_MEMORY)) return SEC_E_UNSUPPORTED_FUNCTION;  // only allocated tokens here
    // The output token is cleared before any step, so every return leaves it empty or newly
    // allocated.
    if (SecBuffer* token = find_buffer(output, SECBUFFER_TOKEN)) {
        token->cbBuffer = 0;
        token->pvBuffer = nullptr;
    }
    // Attributes are reported even when the step then fails; the three optional flags are echoed
    // only if asked for.
    if (context_attr != nullptr)
        *context_attr = ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_CONFIDENTIALITY | ISC_REQ_STREAM |
                        (context_req & (ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_EXTENDED_ERROR));
    if (expiry != nullptr) *expiry = SECURITY_INTEGER{0xFFFFFFFFu, 0x7FFFFFFF};
    // A null context handle starts a new context; otherwise the handle must name a live one.
    if (context == nullptr) return start_context(credential, new_context, output);
    std::shared_ptr<Context> c = find_context(context);
    if (!c) return SEC_E_INVALID_HANDLE;
    // The lock is held per context, so steps on different contexts run in parallel.
    std::lock_guard<std::mutex> guard(c->lock);
    return continue_context(*c, context_req, input, output);
}

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context) {
    DWORD error;
    if (enter("DeleteSecurityContext", &error)) return (SECURITY_STATUS)error;
    if (context == nullptr || context->dwUpper != kContextTag) return SEC_E_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(objects().lock);
    return objects().contexts.erase(context->dwLower) == 1 ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS ApplyControlToken(PCtxtHandle context, PSecBufferDesc input) {
    DWORD error;
    if (enter("ApplyControlToken", &error)) return (SECURITY_STATUS)error;
    std::shared_ptr<Context> c = find_context(context);
    if (!c) return SEC_E_INVALID_HANDLE;
    SecBuffer* token = find_buffer(input, SECBUFFER_TOKEN);
    DWORD kind = 0;
    // The token's first DWORD picks the kind of control.
    if (token == nullptr || token->cbBuffer < sizeof kind) return SEC_E_INVALID_TOKEN;
    std::memcpy(&kind, token->pvBuffer, sizeof kind);
    std::lock_guard<std::mutex> guard(c->lock);
    if (kind == SCHANNEL_ALERT) {
        SCHANNEL_ALERT_TOKEN alert;
        if (token->cbBuffer < sizeof alert) return SEC_E_INVALID_TOKEN;
        std::memcpy(&alert, token->pvBuffer, sizeof alert);
        // Only fatal alerts whose number fits in one byte are accepted.
        if (alert.dwAlertType != TLS1_ALERT_FATAL || alert.dwAlertNumber > 255) return SEC_E_UNSUPPORTED_FUNCTION;
        // An alert needs an established context that has not ended; a shutdown request is taken in
        // any state.
        if (!c->established || c->ended) return SEC_E_UNSUPPORTED_FUNCTION;
        c->alert_asked = (int)alert.dwAlertNumber;
        return SEC_E_OK;
    }
    if (kind != SCHANNEL_SHUTDOWN) return SEC_E_UNSUPPORTED_FUNCTION;
    c->shutdown_asked = true;
    return SEC_E_OK;
}

SECURITY_STATUS EncryptMessage(PCtxtHandle context, ULONG, PSecBufferDesc message, ULONG) {
    DWORD error;
    if (enter("EncryptMessage", &error)) return (SECURITY_STATUS)error;
    std::shared_ptr<Context> c = find_context(context);
    if (!c) return SEC_E_INVALID_HANDLE;
    SecBuffer* header = find_buffer(message, SECBUFFER_STREAM_HEADER);
    SecBuffer* data = find_buffer(message, SECBUFFER_DATA);
    SecBuffer* trailer = find_buffer(message, SECBUFFER_STREAM_TRAILER);
    // Buffers are found by type, in any order in the descriptor.
    if (header == nullptr || data == nullptr || trailer == nullptr) return SEC_E_INVALID_TOKEN;
    // The header must hold 13 bytes and the trailer 48.
    if (header->cbBuffer < kStreamHeader || trailer->cbBuffer < kStreamTrailerPromised) return SEC_E_BUFFER_TOO_SMALL;
    if (data->cbBuffer == 0 || data->cbBuffer > kMaximumMessage) return SEC_E_INTERNAL_ERROR;
    std::lock_guard<std::mutex> guard(c->lock);
    if (!c->established || c->ended) return SEC_E_CONTEXT_EXPIRED;
    std::vector<uint8_t> record;
    if (!c->tls->write(static_cast<const uint8_t*>(data->pvBuffer), data->cbBuffer)) return SEC_E_INTERNAL_ERROR;
    c->tls->take_output(&record);
    // Example: 100 data bytes must come back as one 129-byte record, split into a 13-byte header,
    // 100 ciphertext bytes in place and a 16-byte tag.
    if (record.size() != kStreamHeader + data->cbBuffer + kGcmTag) return SEC_E_INTERNAL_ERROR;
    std::memcpy(header->pvBuffer, record.data(), kStreamHeader);
    std::memcpy(data->pvBuffer, record.data() + kStreamHeader, data->cbBuffer);
    std::memcpy(trailer->pvBuffer, record.data() + kStreamHeader + data->cbBuffer, kGcmTag);
    // The header reports its 13 bytes, and the trailer reports the 16 it used of the 48 promised.
    header->cbBuffer = kStreamHeader;
    trailer->cbBuffer = kGcmTag;
    return SEC_E_OK;
}

SECURITY_STATUS DecryptMessage(PCtxtHandle context, PSecBufferDesc message, ULONG, ULONG* quality) {
    DWORD error;
    if (enter("DecryptMessage", &error)) return (SECURITY_STATUS)error;
    if (quality != nullptr) *quality = 0;
    std::shared_ptr<Context> c = find_context(context);
    if (!c) return SEC_E_INVALID_HANDLE;
    // Results go into pBuffers[0] to [3] by index, so four buffers are required.
    if (message == nullptr || message->cBuffers < 4) return SEC_E_INVALID_TOKEN;
    SecBuffer* buffers = message->pBuffers;
    SecBuffer* data = find_buffer(message, SECBUFFER_DATA);
    if (data == nullptr) return SEC_E_INVALID_TOKEN;
    uint8_t* bytes = static_cast<uint8_t*>(data->pvBuffer);
    size_t length = data->cbBuffer;
    std::lock_guard<std::mutex> guard(c->lock);
    if (!c->established || c->ended) return SEC_E_CONTEXT_EXPIRED;

    // The first record alone.
    size_t record = length < kRecordHeader ? 0 : kRecordHeader + (((size_t)bytes[3] << 8) | bytes[4]);
    // Example: 3 bytes give missing 2; a header giving length 256 with 100 bytes present gives a
    // 261-byte record, so missing is 161. The first EMPTY buffer reports it.
    if (record == 0 || record > length) {
        size_t missing = record == 0 ? kRecordHeader - length : record - length;
        for (ULONG i = 0; i < message->cBuffers; ++i)
            if (buffers[i].BufferType == SECBUFFER_EMPTY) {
                buffers[i].BufferType = SECBUFFER_MISSING;
                buffers[i].cbBuffer = (ULONG)missing;
                break;
            }
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    // Bytes after the first record go back as EXTRA in buffer 3, so the caller decrypts them in a
    // later call.
    size_t extra = length - record;
    auto set = [&](ULONG i, ULONG type, size_t at, size_t count) {
        buffers[i].BufferType = type;
        buffers[i].pvBuffer = count ? bytes + at : nullptr;
        buffers[i].cbBuffer = (ULONG)count;
    };
    auto set_extra = [&]() {
        if (extra > 0)
            set(3, SECBUFFER_EXTRA, record, extra);
        else
            set(3, SECBUFFER_EMPTY, 0, 0);
    };
    // A handshake record is not decrypted; the whole record is returned as the header, with an
    // empty data buffer.
    if (bytes[0] == kHandshakeRecord) {  // the server asks for a new handshake
        set(0, SECBUFFER_STREAM_HEADER, 0, record);
        set(1, SECBUFFER_DATA, record, 0);
        set(2, SECBUFFER_STREAM_TRAILER, record, 0);
        set_extra();
        return SEC_I_RENEGOTIATE;
    }
    std::vector<uint8_t> plain;
    // Only the first record goes to the engine; whatever it leaves unread is discarded.
    c->tls->put_input(bytes, record);
    ossl::TlsClient::Read result = c->tls->read(&plain);
    c->tls->drop_unread_input();
    // Plaintext that would not fit after the header also ends the context.
    if (result == ossl::TlsClient::Read::failed || plain.size() + kRecordHeader > record) {
        c->ended = true;
        return SEC_E_INTERNAL_ERROR;
    }
    // The plaintext lies where its ciphertext was: after the header and nonce, before the tag.
    size_t head = record >= plain.size() + kGcmTag + kRecordHeader ? record - plain.size() - kGcmTag : kRecordHeader;
    // The plaintext overwrites the ciphertext in the caller's own buffer.
    if (!plain.empty()) std::memmove(bytes + head, plain.data(), plain.size());
    set(0, SECBUFFER_STREAM_HEADER, 0, head);
    set(1, SECBUFFER_DATA, head, plain.size());
    set(2, SECBUFFER_STREAM_TRAILER, head + plain.size(), record - head - plain.size());
    set_extra();
    // After close_notify the context has ended even when SEC_E_OK is returned, so the next call
    // gets SEC_E_CONTEXT_EXPIRED.
    if (result == ossl::TlsClient::Read::closed) {
        c->ended = true;
        if (!g_close_notify_as_wine) return SEC_I_CONTEXT_EXPIRED;
    }
    return SEC_E_OK;
}

SECURITY_STATUS QueryContextAttributesA(PCtxtHandle context, ULONG attribute, void* buffer) {
    DWORD error;
    if (enter("QueryContextAttributesA", &error)) return (SECURITY_STATUS)error;
    std::shared_ptr<Context> c = find_context(context);
    if (!c) return SEC_E_INVALID_HANDLE;
    if (buffer == nullptr) return SEC_E_INVALID_TOKEN;
    std::lock_guard<std::mutex> guard(c->lock);
    // Attributes are answered only once the handshake has completed.
    if (!c->established) return SEC_E_INVALID_HANDLE;
    ossl::Negotiated n = c->tls->negotiated();
    switch (attribute) {
    case SECPKG_ATTR_STREAM_SIZES: {
        // The sizes are a 13-byte header, a 48-byte trailer, a 16384-byte maximum message, 4
        // buffers and a block size of 16.
        SecPkgContext_StreamSizes sizes{kStreamHeader, kStreamTrailerPromised, kMaximumMessage, 4, 16};
        std::memcpy(buffer, &sizes, sizeof sizes);
        return SEC_E_OK;
    }
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
        // On success the caller receives a pointer to a new certificate context; with no peer
        // certificate context, the call returns SEC_E_NO_CREDENTIALS.
        PCCERT_CONTEXT peer = new_peer_certificate_context(c->tls->peer_chain());
        if (peer == nullptr) return SEC_E_NO_CREDENTIALS;
        std::memcpy(buffer, &peer, sizeof peer);
        return SEC_E_OK;
    }
    case SECPKG_ATTR_CONNECTION_INFO: {
        SecPkgContext_ConnectionInfo info;
        std::memset(&info, 0, sizeof info);
        info.dwProtocol = SP_PROT_TLS1_2_CLIENT;
        // Only two values are told apart here: any cipher size but 256 is reported as AES-128, and
        // any hash size but 384 as SHA-256. The exchange is always reported as ephemeral ECDH.
        info.aiCipher = n.cipher_bits == 256 ? CALG_AES_256 : CALG_AES_128;
        info.dwCipherStrength = (DWORD)n.cipher_bits;
        info.aiHash = n.hash_bits == 384 ? CALG_SHA_384 : CALG_SHA_256;
        info.dwHashStrength = (DWORD)n.hash_bits;
        info.aiExch = CALG_ECDH_EPHEM;
        info.dwExchStrength = (DWORD)n.exchange_bits;
        std::memcpy(buffer, &info, sizeof info);
        return SEC_E_OK;
    }
    case SECPKG_ATTR_CIPHER_INFO: {
        SecPkgContext_CipherInfo info;
        std::memset(&info, 0, sizeof info);
        info.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
        info.dwProtocol = (DWORD)n.version;
        info.dwCipherSuite = n.suite;
        info.dwBaseCipherSuite = n.suite;
        // Names longer than the field are cut by copy_wide.
        copy_wide(info.szCipherSuite, n.suite_name);
        copy_wide(info.szCipher, "AES");
        info.dwCipherLen = (DWORD)n.cipher_bits;
        info.dwCipherBlockLen = 16;
        copy_wide(info.szHash, n.hash_bits == 384 ? "SHA384" : "SHA256");
        info.dwHashLen = (DWORD)n.hash_bits;
        copy_wide(info.szExchange, "ECDHE");
        info.dwMinExchangeLen = info.dwMaxExchangeLen = (DWORD)n.exchange_bits;
        copy_wide(info.szCertificate, n.ecdsa ? "ECDSA" : "RSA");
        std::memcpy(buffer, &info, sizeof info);
        return SEC_E_OK;
    }
    default:
        // Any other attribute is refused.
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
}

SECURITY_STATUS FreeContextBuffer(void* buffer) {
    DWORD error;
    // The result of enter is ignored, so the block is freed even when a hook reports an error.
    enter("FreeContextBuffer", &error);  // counted and hooked; cannot fail
    std::free(buffer);
    return SEC_E_OK;
}
