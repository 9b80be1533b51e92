// The encrypted channel on Linux: OpenSSL over the system's sockets, compiled
// apart from the stand-in (whose declarations of the same calls it must not
// see). One connection, one handshake, one pump thread.
#include "peers/reference_client/secured_channel.h"

#include "peers/reference_client/local_peer.h"
#include "peers/reference_client/pem_files.h"
#include "peers/reference_client/service_refusal.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace peers::reference_client {

namespace {

using Clock = std::chrono::steady_clock;

// How often the pump and the waits look at the stop flag.
constexpr int kPollMs = 50;
// What the pump holds in each direction at most: one record's plaintext.
constexpr size_t kChunk = 16 * 1024;
// How long close() lets the pump pass on what it holds and send the TLS close.
constexpr auto kCloseGrace = std::chrono::seconds(2);
// The service's certificate's common name, as the summary shows it at most.
constexpr size_t kShownNameMax = 128;
// TLS 1.2 suites: ephemeral keys and authenticated encryption only (TLS 1.3's are all such).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct ConnectionFree {
    void operator()(SSL* connection) const { SSL_free(connection); }
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;
using Connection = std::unique_ptr<SSL, ConnectionFree>;

// A descriptor with one owner.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, kPollMs));
}

// Waits until `fd` is ready for `events`, the deadline passes or `stop` is set.
bool wait_ready(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& stop) {
    while (!stop.load() && Clock::now() < deadline) {
        pollfd one{fd, events, 0};
        const int ready = ::poll(&one, 1, remaining_ms(deadline));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
    return false;
}

// "10 s", or "250 ms" for a bound that is not whole seconds.
std::string duration_text(unsigned ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string hex_of(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

std::string sha256_of(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return std::string();
    return hex_of(digest, length);
}

// Text from a certificate, safe to print: visible ASCII kept, the rest as \xNN.
std::string shown(const unsigned char* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length && out.size() < kShownNameMax; ++i) {
        if (text[i] >= 0x20 && text[i] < 0x7f && text[i] != '\\') {
            out += static_cast<char>(text[i]);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", text[i]);
            out += escaped;
        }
    }
    return out;
}

std::string common_name_of(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    const int at = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (at < 0) return std::string();
    unsigned char* text = nullptr;
    const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (length < 0) return std::string();
    const std::string name = shown(text, static_cast<size_t>(length));
    OPENSSL_free(text);
    return name;
}

// The reason of the latest OpenSSL error of this thread, or `otherwise`.
std::string openssl_reason(const char* otherwise) {
    const unsigned long error = ERR_peek_last_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    return reason != nullptr ? reason : otherwise;
}

// ---- the socket under OpenSSL -----------------------------------------------------
// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// connection the service has reset; this one sends with MSG_NOSIGNAL.

int fd_of(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int socket_write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(fd_of(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return -1;
}

int socket_read(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t got = ::recv(fd_of(bio), data, static_cast<size_t>(length), 0);
    if (got >= 0) return static_cast<int>(got);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
    return -1;
}

long socket_control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int socket_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* socket_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nxr-client socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, socket_write);
            BIO_meth_set_read(m, socket_read);
            BIO_meth_set_ctrl(m, socket_control);
            BIO_meth_set_create(m, socket_create);
        }
        return m;
    }();
    return method;
}

}  // namespace

struct SecuredChannel::State {
    Context context;
    Connection connection;   // owns its BIO, not the descriptor
    Descriptor service;      // the TCP connection to the service
    Descriptor listener;     // 127.0.0.1, for the conversation's connection
    sockaddr_in listener_address{};
    Clock::time_point deadline;  // of the handshake, then of the conversation's connection
    std::string description;
    std::string pinned_sha256;   // the pin, or empty
    std::string refused_because; // the pin check's verdict
    ChannelFailure open_failure = ChannelFailure::none;
    std::atomic<int> alert{-1};  // the first alert the service sent, other than close_notify
    std::atomic<bool> stop{false};
    std::thread pump;

    std::mutex mutex;  // the state below
    std::condition_variable changed;
    bool opened = false;
    bool conversation_connected = false;
    bool pump_ended = false;
    std::string failure;

    static bool fail_with(std::string* out, const std::string& why) {
        *out = why;
        return false;
    }
    // The service ended the handshake: *out is the refusal's line.
    bool refused_by_service(std::string* out) {
        open_failure = ChannelFailure::refused;
        return fail_with(out, refusal_text(alert.load()));
    }
    bool load(const TlsSettings& settings, std::string* failure);
    bool connect_to(const std::string& address, unsigned short port, std::string* failure);
    bool handshake(const TlsSettings& settings, const std::string& where, std::string* failure);
    bool listen_locally(std::string* failure);
    void run_pump();
    // Pumps until either side ends; false with *failure when the channel failed.
    bool pump_between(int plain, std::string* failure);
    void end_pump(const std::string& why);
};

namespace {

// Replaces the chain's verification with the pin: the service's certificate
// is accepted when it is exactly the pinned one.
int check_pin(X509_STORE_CTX* store, void* argument) {
    auto* state = static_cast<SecuredChannel::State*>(argument);
    X509* presented = X509_STORE_CTX_get0_cert(store);
    const std::string sha256 = presented ? sha256_of(presented) : std::string();
    if (!sha256.empty() && sha256 == state->pinned_sha256) return 1;
    state->refused_because = "the service's certificate is not the pinned one (its sha256=" + sha256 + ")";
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

// Encrypted keys are not supported: no prompt on the terminal.
int no_password(char*, int, int, void*) { return 0; }

// Keeps the first alert the service sends (a close_notify is no refusal).
void note_alert(const SSL* connection, int where, int value) {
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT) return;  // not one this side sent
    auto* state = static_cast<SecuredChannel::State*>(SSL_get_app_data(connection));
    const int description = value & 0xff;
    if (state == nullptr || description == SSL_AD_CLOSE_NOTIFY) return;
    int none = -1;
    state->alert.compare_exchange_strong(none, description);
}

}  // namespace

bool SecuredChannel::State::load(const TlsSettings& settings, std::string* out) {
    context.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* c = context.get();
    if (c == nullptr) return fail_with(out, "TLS cannot be set up: " + openssl_reason("no context"));
    SSL_CTX_set_default_passwd_cb(c, no_password);
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // One connection a run: no sessions to resume, no renegotiation a service could repeat.
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(c, 0);
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1)
        return fail_with(out, "TLS cannot be set up: " + openssl_reason("no cipher suite"));
    // The files looked at first: OpenSSL's own reasons ("system lib", "PEM lib") say nothing to a user.
    const std::string certificate_problem = pem_file_problem(settings.certificate_file, PemContent::certificate);
    if (!certificate_problem.empty())
        return fail_with(out, "cannot load the certificate from " + settings.certificate_file + ": " + certificate_problem);
    const std::string key_problem = pem_file_problem(settings.key_file, PemContent::private_key);
    if (!key_problem.empty())
        return fail_with(out, "cannot load the private key from " + settings.key_file + ": " + key_problem);
    // The certificate, then the chain behind it: the service builds the chain
    // to a pinned CA from what is sent.
    if (SSL_CTX_use_certificate_chain_file(c, settings.certificate_file.c_str()) != 1)
        return fail_with(out, "cannot load the certificate from " + settings.certificate_file +
                                  ": it holds no valid PEM certificate");
    const std::string not_its_key =
        "the private key in " + settings.key_file + " is not the certificate's in " + settings.certificate_file;
    if (SSL_CTX_use_PrivateKey_file(c, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) return fail_with(out, not_its_key);
        return fail_with(out, "cannot load the private key from " + settings.key_file +
                                  ": it holds no valid PEM private key");
    }
    if (SSL_CTX_check_private_key(c) != 1) return fail_with(out, not_its_key);

    // The service must present a certificate, and only one that is accepted.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (!settings.service_sha256.empty()) {
        pinned_sha256 = settings.service_sha256;
        SSL_CTX_set_cert_verify_callback(c, check_pin, this);
        return true;
    }
    // Only the CA given (not the system's), for Client Authentication, under the
    // name given among the DNS names (never the common name), no partial wildcards.
    const std::string ca_problem = pem_file_problem(settings.ca_file, PemContent::certificate);
    if (!ca_problem.empty())
        return fail_with(out, "cannot load the CA certificates from " + settings.ca_file + ": " + ca_problem);
    if (SSL_CTX_load_verify_locations(c, settings.ca_file.c_str(), nullptr) != 1)
        return fail_with(out, "cannot load the CA certificates from " + settings.ca_file +
                                  ": it holds no valid PEM certificate");
    X509_VERIFY_PARAM* parameters = SSL_CTX_get0_param(c);
    X509_VERIFY_PARAM_set_hostflags(parameters,
                                    X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(parameters, settings.service_name.c_str(), settings.service_name.size()) != 1 ||
        X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_CLIENT) != 1)
        return fail_with(out, "TLS cannot be set up: " + openssl_reason("bad verification parameters"));
    // Tells the service which issuers are accepted.
    STACK_OF(X509_NAME)* issuers = SSL_load_client_CA_file(settings.ca_file.c_str());
    if (issuers != nullptr) SSL_CTX_set_client_CA_list(c, issuers);
    return true;
}

bool SecuredChannel::State::connect_to(const std::string& address, unsigned short port, std::string* out) {
    const std::string where = address + ":" + std::to_string(port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return fail_with(out, where + " is not an IPv4 address");
    service = Descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!service.valid()) return fail_with(out, "cannot make a socket: " + std::string(std::strerror(errno)));
    int error = 0;
    if (::connect(service.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS) {
            error = errno;
        } else if (!wait_ready(service.get(), POLLOUT, deadline, stop)) {
            return fail_with(out, "cannot connect to " + where + ": timed out");
        } else {
            socklen_t length = sizeof error;
            if (::getsockopt(service.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        }
    }
    if (error != 0) return fail_with(out, "cannot connect to " + where + ": " + std::strerror(error));
    // Whole records go out at once: nothing to gain from waiting for more.
    const int on = 1;
    ::setsockopt(service.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

bool SecuredChannel::State::handshake(const TlsSettings& settings, const std::string& where, std::string* out) {
    const std::string failing = "TLS handshake with " + where + " failed: ";
    connection.reset(SSL_new(context.get()));
    BIO* bio = socket_method() ? BIO_new(socket_method()) : nullptr;
    if (!connection || bio == nullptr) {
        BIO_free(bio);
        return fail_with(out, failing + "out of memory");
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(service.get())));
    SSL_set_bio(connection.get(), bio, bio);
    SSL_set_app_data(connection.get(), this);
    SSL_set_info_callback(connection.get(), note_alert);
    SSL_set_accept_state(connection.get());

    for (;;) {
        ERR_clear_error();
        const int result = SSL_accept(connection.get());
        if (result == 1) break;
        const int error = SSL_get_error(connection.get(), result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!wait_ready(service.get(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, stop))
                return fail_with(out, failing + "not completed within " + duration_text(settings.handshake_ms));
            continue;
        }
        // This side's verdict on the service first; then the service's on this client.
        if (!refused_because.empty()) return fail_with(out, failing + refused_because);
        const long verified = SSL_get_verify_result(connection.get());
        if (verified != X509_V_OK) {
            std::string why = X509_verify_cert_error_string(verified);
            if (verified == X509_V_ERR_HOSTNAME_MISMATCH) why += " (not " + settings.service_name + ")";
            return fail_with(out, failing + "the service's certificate is refused: " + why);
        }
        const int reason = ERR_GET_REASON(ERR_peek_last_error());
        if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
            return fail_with(out, failing + "the service presented no certificate");
        if (alert.load() >= 0 || error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN ||
            ERR_peek_last_error() == 0 || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return refused_by_service(out);
        return fail_with(out, failing + openssl_reason("protocol error"));
    }

    X509* presented = SSL_get0_peer_certificate(connection.get());
    if (presented == nullptr) return fail_with(out, failing + "the service presented no certificate");
    std::string version = SSL_get_version(connection.get());
    if (version.compare(0, 4, "TLSv") == 0) version = "TLS " + version.substr(4);
    const std::string name = common_name_of(presented);
    description = version + ", " + SSL_get_cipher_name(connection.get()) + ", service " +
                  (name.empty() ? std::string("(no CN)") : "CN=" + name) + ", sha256=" + sha256_of(presented);
    return true;
}

bool SecuredChannel::State::listen_locally(std::string* out) {
    listener = Descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    listener_address.sin_family = AF_INET;
    listener_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof listener_address;
    if (!listener.valid() ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&listener_address), sizeof listener_address) != 0 ||
        ::listen(listener.get(), 4) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&listener_address), &length) != 0)
        return fail_with(out, "cannot listen on 127.0.0.1 for the conversation: " + std::string(std::strerror(errno)));
    return true;
}

void SecuredChannel::State::end_pump(const std::string& why) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        failure = why;
        pump_ended = true;
    }
    changed.notify_all();
}

void SecuredChannel::State::run_pump() {
    // The conversation's connection, and no other.
    Descriptor plain;
    while (!plain.valid()) {
        if (!wait_ready(listener.get(), POLLIN, deadline, stop)) {
            listener.reset();
            end_pump(stop.load() ? std::string() : "the conversation did not connect to the channel");
            return;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        Descriptor accepted(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                      SOCK_NONBLOCK | SOCK_CLOEXEC));
        // Another program on the machine that connects first gets nothing.
        if (accepted.valid() && length == sizeof peer && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
            loopback_client_in_this_process(ntohs(peer.sin_port), ntohs(listener_address.sin_port)))
            plain = std::move(accepted);
    }
    listener.reset();
    // A message comes out of the channel a record at a time: each piece goes on at once,
    // not after the conversation's acknowledgement of the one before.
    const int on = 1;
    ::setsockopt(plain.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    {
        std::lock_guard<std::mutex> guard(mutex);
        conversation_connected = true;
    }
    std::string why;
    pump_between(plain.get(), &why);
    plain.reset();  // the conversation reads the end (after what the service sent)
    end_pump(why);
}

bool SecuredChannel::State::pump_between(int plain, std::string* out) {
    SSL* tls = connection.get();
    std::string to_plain, to_tls;  // held for the conversation, for the service
    size_t to_plain_at = 0, to_tls_at = 0;
    bool service_open = true;      // the service may still send
    bool service_broke = false;    // its connection failed: no TLS close can follow
    bool conversation_open = true;  // the conversation may still send
    bool told_conversation = false;  // of the service's end
    char buffer[kChunk];
    while (!stop.load()) {
        bool moved = false;
        short tls_events = 0, plain_events = 0;

        // From the service to the conversation.
        if (service_open && to_plain_at == to_plain.size()) {
            ERR_clear_error();
            const int got = SSL_read(tls, buffer, sizeof buffer);
            if (got > 0) {
                to_plain.assign(buffer, static_cast<size_t>(got));
                to_plain_at = 0;
                moved = true;
            } else {
                switch (SSL_get_error(tls, got)) {
                    case SSL_ERROR_WANT_READ: tls_events |= POLLIN; break;
                    case SSL_ERROR_WANT_WRITE: tls_events |= POLLOUT; break;
                    case SSL_ERROR_ZERO_RETURN:  // its TLS close, or the connection's end
                        service_open = false;
                        moved = true;
                        break;
                    case SSL_ERROR_SYSCALL:  // reset
                        service_open = false;
                        service_broke = true;
                        moved = true;
                        break;
                    default:
                        if (alert.load() >= 0)
                            return fail_with(out, "the service ended the channel with TLS alert " +
                                                      tls_alert_name(alert.load()));
                        return fail_with(out, "the TLS channel failed: " + openssl_reason("protocol error"));
                }
            }
        }
        if (to_plain_at < to_plain.size()) {
            const ssize_t sent = ::send(plain, to_plain.data() + to_plain_at, to_plain.size() - to_plain_at, MSG_NOSIGNAL);
            if (sent > 0) {
                to_plain_at += static_cast<size_t>(sent);
                moved = true;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                plain_events |= POLLOUT;
            } else {
                to_plain_at = to_plain.size();  // the conversation is gone
                conversation_open = false;
                moved = true;
            }
        }
        if (!service_open && to_plain_at == to_plain.size() && !told_conversation) {
            ::shutdown(plain, SHUT_WR);
            told_conversation = true;
            moved = true;
        }

        // From the conversation to the service.
        if (conversation_open && to_tls_at == to_tls.size()) {
            const ssize_t got = ::recv(plain, buffer, sizeof buffer, 0);
            if (got > 0) {
                to_tls.assign(buffer, static_cast<size_t>(got));
                to_tls_at = 0;
                moved = true;
            } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                plain_events |= POLLIN;
            } else {
                conversation_open = false;
                moved = true;
            }
        }
        if (to_tls_at < to_tls.size()) {
            if (!service_open) {
                to_tls_at = to_tls.size();  // too late for the service
            } else {
                ERR_clear_error();
                const int sent = SSL_write(tls, to_tls.data() + to_tls_at, static_cast<int>(to_tls.size() - to_tls_at));
                if (sent > 0) {
                    to_tls_at += static_cast<size_t>(sent);
                    moved = true;
                } else {
                    switch (SSL_get_error(tls, sent)) {
                        case SSL_ERROR_WANT_READ: tls_events |= POLLIN; break;
                        case SSL_ERROR_WANT_WRITE: tls_events |= POLLOUT; break;
                        case SSL_ERROR_SYSCALL:  // the service reset the connection: its end, as in the clear
                            service_open = false;
                            service_broke = true;
                            to_tls_at = to_tls.size();
                            moved = true;
                            break;
                        default: return fail_with(out, "sending to the service failed: " + openssl_reason("connection lost"));
                    }
                }
            }
        }

        if (!conversation_open && to_tls_at == to_tls.size()) {
            // The conversation ended: the service gets the TLS close, or its own
            // answered (once; not waited for).
            ERR_clear_error();
            if (!service_broke) SSL_shutdown(tls);
            return true;
        }
        if (moved) continue;
        // Only what is waited for: a hung-up descriptor nobody reads would wake the poll at once.
        pollfd fds[2] = {{tls_events ? service.get() : -1, tls_events, 0}, {plain_events ? plain : -1, plain_events, 0}};
        if (::poll(fds, 2, kPollMs) < 0 && errno != EINTR)
            return fail_with(out, "waiting failed: " + std::string(std::strerror(errno)));
    }
    return true;
}

bool tls_available() { return true; }

SecuredChannel::SecuredChannel() : state_(new State) {}

SecuredChannel::~SecuredChannel() { close(); }

bool SecuredChannel::open(const TlsSettings& settings, const std::string& address, unsigned short port,
                          std::string* failure) {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.opened) return s.fail_with(failure, "the channel is opened once");
        s.opened = true;
    }
    const auto bound = std::chrono::milliseconds(settings.handshake_ms);
    s.deadline = Clock::now() + bound;
    s.open_failure = ChannelFailure::other;  // until a step says otherwise, or all succeed
    if (!s.load(settings, failure)) return false;
    if (!s.connect_to(address, port, failure)) {
        s.open_failure = ChannelFailure::unreachable;
        return false;
    }
    s.deadline = Clock::now() + bound;
    if (!s.handshake(settings, address + ":" + std::to_string(port), failure) || !s.listen_locally(failure)) {
        s.connection.reset();
        s.service.reset();  // the service gets the end, and nothing else
        return false;
    }
    s.open_failure = ChannelFailure::none;
    s.deadline = Clock::now() + bound;
    s.pump = std::thread(&State::run_pump, &s);
    return true;
}

ChannelFailure SecuredChannel::open_failure() const { return state_->open_failure; }

int SecuredChannel::service_alert() const { return state_->alert.load(); }

unsigned short SecuredChannel::plaintext_port() const { return ntohs(state_->listener_address.sin_port); }

std::string SecuredChannel::description() const { return state_->description; }

void SecuredChannel::close() {
    State& s = *state_;
    if (s.pump.joinable()) {
        {
            // A pump that has the conversation's connection passes on what it holds first.
            std::unique_lock<std::mutex> lock(s.mutex);
            if (s.conversation_connected) s.changed.wait_for(lock, kCloseGrace, [&] { return s.pump_ended; });
        }
        s.stop = true;
        s.pump.join();
    }
    s.connection.reset();
    s.service.reset();
    s.listener.reset();
}

std::string SecuredChannel::failure() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->failure;
}

}  // namespace peers::reference_client
