/*
 * Decides for each accepted connection whether it stays plain or goes through TLS, and rechecks
 * admitted connections when the policy changes. secure_accepted_connection reads the encryption
 * policy, gets the credential from service_credential, and runs the handshake under a deadline;
 * each refusal goes through refuse. One TLS credential and the thumbprint it was made for are
 * shared under g_credential_lock and reused while the thumbprint stays the same.
 * device_share_owner groups a client's devices by its certificate when one was presented, else by
 * address.
 */
#include "admission/connection_security.h"

#include "admission/handshake_turns.h"

#include "channel/peer_certificate.h"
#include "channel/service_certificate.h"
#include "policy_registry/policy_registry.h"
#include "log/address_text.h"
#include "log/event_log.h"
#include "log/log.h"
#include "log/report_throttle.h"
#include "protocol/transport/peer_wait.h"
#include "protocol/transport/secure_handshake.h"
#include "protocol/transport/transport.h"

#include <atomic>
#include <mutex>

namespace {

// This throttle is separate from the one client_admitted uses, so address refusals and TLS
// refusals are counted apart.
ReportThrottle g_tls_refusals("secure_accepted_connection", "client refused");

std::mutex g_credential_lock;
// Names the certificate g_credential was made from; the two are changed together, only while
// holding g_credential_lock.
Sha1Thumbprint g_credential_thumbprint{};
std::shared_ptr<ChannelCredential> g_credential;  // for g_credential_thumbprint
// Atomic so that service_credentials_made can read it without taking the lock; it counts only
// newly made credentials, not reuses.
std::atomic<unsigned> g_credentials_made{0};

// Reports the event on every refusal; the log line goes out only when the throttle admits this
// address.
void refuse(const ClientAddress& client, const std::string& why) {
    const std::string who = ipv4_endpoint_text(client.address, client.port);
    report_client_event(EventId::client_refused, client.address, {who, why});
    if (g_tls_refusals.admit(client.address))
        log_report("ERR", "secure_accepted_connection", __LINE__, "client refused: %s, %s\n", who.c_str(),
                   why.c_str());
}

}  // namespace

// Returns 0 with *credential set, or -1 with *problem set. The lock is held across the store
// lookup and the acquire, so two connections never build a credential at once.
int service_credential(const Sha1Thumbprint& thumbprint, std::shared_ptr<ChannelCredential>* credential,
                       std::string* problem) {
    std::lock_guard<std::mutex> guard(g_credential_lock);
    // Looked for at each connection, so that a certificate removed from the store (or left
    // without its key) serves no new client with the credential made while it was there.
    PCCERT_CONTEXT certificate = nullptr;
    const ServiceCertificateLookup lookup = find_service_certificate(thumbprint, &certificate);
    if (lookup != ServiceCertificateLookup::found) {
        g_credential.reset();  // the old credential goes with its last connection
        *problem = std::string("the certificate is ") + service_certificate_lookup_text(lookup);
        return -1;
    }
    // Reuses the cached credential only for the same thumbprint; the context just found is not
    // needed then and is freed.
    if (g_credential && g_credential_thumbprint == thumbprint) {
        CertFreeCertificateContext(certificate);
        *credential = g_credential;
        return 0;
    }
    // A changed thumbprint drops the old credential before the new one is made, so a failed
    // acquire leaves nothing cached.
    g_credential.reset();
    SECURITY_STATUS status = SEC_E_OK;
    std::shared_ptr<ChannelCredential> made;
    if (ChannelCredential::acquire(certificate, &made, &status) != 0) {  // takes the certificate over
        char text[96];
        std::snprintf(text, sizeof text, "no TLS credential can be made with it (status 0x%08lx)",
                      (unsigned long)status);
        *problem = text;
        return -1;
    }
    // Counted, then cached with its thumbprint, only after acquire succeeded.
    ++g_credentials_made;
    g_credential_thumbprint = thumbprint;
    g_credential = made;
    *credential = made;
    return 0;
}

// Later calls then make a fresh credential; connections already holding the old shared pointer
// keep theirs.
void forget_service_credential() {
    std::lock_guard<std::mutex> guard(g_credential_lock);
    g_credential.reset();
}

unsigned service_credentials_made() { return g_credentials_made.load(); }

// *connection starts as a plain connection on s. The result is 0 for a plain or secured
// connection, and -1 after a refusal or a stopped handshake.
int secure_accepted_connection(SOCKET s, const ClientAddress& client, ClientConnection* connection) {
    *connection = ClientConnection(s);
    const EncryptionPolicy policy = read_encryption_policy();
    if (policy.state == PolicyState::absent) return 0;  // plain, as without the value
    if (policy.state == PolicyState::unusable) {
        refuse(client, policy.unusable_value + " cannot be used: TLS is required, nothing is served plain");
        return -1;
    }
    std::shared_ptr<ChannelCredential> credential;
    std::string problem;
    const int made = service_credential(policy.service_certificate, &credential, &problem);
    note_policy_value(kServiceCertificateValue, problem);  // once per change, as a value read
    if (made != 0) {
        refuse(client, std::string(kServiceCertificateValue) +
                           " cannot be used: TLS is required, nothing is served plain");
        return -1;
    }
    std::shared_ptr<SecureChannel> channel;
    HandshakeEnd end;
    {
        // The deadline scope and the scheduled turns both end with this block, before the
        // handshake's result is looked at.
        PeerDeadlineScope handshake_deadline(kHandshakeDeadlineMs);
        ScheduledHandshakeTurns turns(client.address, GetTickCount64() + kHandshakeDeadlineMs);
        end = secure_handshake(s, std::move(credential), policy.pins, &channel, &turns);
    }
    if (end == HandshakeEnd::secured) {
        connection->channel = std::move(channel);
        return 0;
    }
    // A stopped handshake ends without a refusal report; every other failed end is refused with
    // the handshake's own text.
    if (end != HandshakeEnd::stopped) refuse(client, handshake_refusal_text(end, channel.get()));
    return -1;
}

bool connection_admitted_under_policy_in_force(const ClientAddress& client, const ClientConnection& connection,
                                               uint64_t* generation) {
    // An unchanged policy generation admits the connection without reading anything; only a change
    // makes the policy values be read again.
    const uint64_t seen = policy_changes_seen();
    if (seen == *generation) return true;
    const AllowedClientsPolicy clients = read_allowed_clients();
    const EncryptionPolicy encryption = read_encryption_policy();
    static const PresentedChain kNoChain;
    const PresentedChain& chain = connection.secured() ? connection.channel->peer().chain : kNoChain;
    std::string why = encryption_refusal(encryption, connection.secured(), chain, certificate_time_now());
    // Encryption is judged first and AllowedClients only when it raises nothing, so the first
    // reason found is the one reported.
    if (why.empty()) why = allowed_clients_refusal(clients, true, client.address);
    if (!why.empty()) {
        refuse(client, why + " after a policy change");
        // The client learns it was refused (access_denied), nothing of why;
        // within the intake's deadline, as every send of the intake.
        if (connection.secured()) {
            connection.channel->refuse();
            flush_channel(connection.socket, connection.channel.get());
        }
        return false;
    }
    *generation = seen;
    return true;
}

DeviceShareOwner device_share_owner(const ClientAddress& client, const ClientConnection& connection) {
    DeviceShareOwner owner;
    const PresentedChain* chain = connection.secured() ? &connection.channel->peer().chain : nullptr;
    // With a chain, the first certificate's SHA-256 is the owner, so one certificate counts
    // together from any address; a plain connection or an empty chain falls back to the address.
    if (chain != nullptr && !chain->empty()) {
        owner.by_certificate = true;
        owner.certificate_sha256 = chain->front().sha256;
    } else {
        owner.address = client.address;
    }
    return owner;
}
