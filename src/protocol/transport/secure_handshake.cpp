/*
 * Runs the TLS handshake on an accepted socket as a loop: send what the SecureChannel holds, read
 * its state, read more bytes into its receive space, then let take_step advance it. A
 * HandshakeTurns schedule, when given, brackets each step until the second flight is out, so that
 * steps that may sign are paced between clients. The other functions turn a handshake's end or a
 * channel into text. report_failed_record writes an event, and a throttled log line, for a channel
 * that failed on a record that did not open.
 */
#include "protocol/transport/secure_handshake.h"

#include "protocol/transport/peer_wait.h"
#include "protocol/transport/transport.h"

#include "log/address_text.h"
#include "log/client_text.h"
#include "log/event_log.h"
#include "log/log.h"
#include "log/report_throttle.h"

namespace {

// Shared by every call of report_failed_record. It decides per client address whether the log line
// is written; the event is written either way.
ReportThrottle g_failed_records("report_failed_record", "TLS records that failed to open");

// Sends what the channel holds, quietly: a refused peer may be gone already.
bool send_pending(SOCKET s, SecureChannel* channel) {
    // Repeats until pending_output reports nothing left. A send may move only part of the buffer,
    // and sent() advances it by exactly what moved.
    for (;;) {
        size_t length = 0;
        const uint8_t* pending = channel->pending_output(&length);
        if (length == 0) return true;
        // Any wait result but 0 returns false, and the caller maps that to failed or no_tls.
        if (wait_for_peer(s, true) != 0) return false;
        // At most 65536 bytes per call: for example, 100000 pending bytes go as 65536 and then
        // 34464.
        const int piece = (int)(length > 65536 ? 65536 : length);
        const int moved = send(s, reinterpret_cast<const char*>(pending), piece, 0);
        if (moved <= 0) return false;
        channel->sent((size_t)moved);
    }
}

// One step of the channel, inside a turn while it may still sign. 0, or the
// end when the step may not run.
int take_step(SecureChannel* channel, HandshakeTurns* turns, bool* second_flight_out, HandshakeEnd* end) {
    // Checked before a turn is asked for, so a stop is seen without taking a turn.
    if (peer_stop_requested()) {
        *end = HandshakeEnd::stopped;
        return -1;
    }
    // Once second_flight_out is set, later steps skip begin_step and end_step. Nothing here clears
    // the flag.
    const bool scheduled = turns != nullptr && !*second_flight_out;
    if (scheduled && !turns->begin_step()) {
        *end = peer_stop_requested() ? HandshakeEnd::stopped : HandshakeEnd::no_turn;
        return -1;
    }
    channel->process();  // a failure shows in its state; a refusal leaves an alert to send
    size_t pending = 0;
    channel->pending_output(&pending);
    // The flight counts as out as soon as a step leaves output to send, or moves the channel out
    // of handshaking.
    if (pending > 0 || channel->state() != ChannelState::handshaking) *second_flight_out = true;
    // Reached only after a begin_step that returned true, so each turn taken is given back before
    // returning 0.
    if (scheduled) turns->end_step();
    return 0;
}

}  // namespace

// channel_out is set before start(), so the caller holds the channel even when start or a later
// step fails.
HandshakeEnd secure_handshake(SOCKET s, std::shared_ptr<ChannelCredential> credential,
                              std::vector<CertificatePin> pins, std::shared_ptr<SecureChannel>* channel_out,
                              HandshakeTurns* turns) {
    auto channel = std::make_shared<SecureChannel>();
    *channel_out = channel;
    if (channel->start(std::move(credential), std::move(pins)) != 0) return HandshakeEnd::failed;
    // Separates a peer that never sent a byte (no_tls) from one that stopped mid-handshake
    // (failed).
    bool received_any = false;
    bool second_flight_out = false;
    for (;;) {
        // Output is sent before the state is read, so an alert left by a refusal goes out before
        // the refusal is returned. The first pass sends whatever start() queued.
        if (!send_pending(s, channel.get())) return received_any ? HandshakeEnd::failed : HandshakeEnd::no_tls;
        switch (channel->state()) {
            case ChannelState::open: return HandshakeEnd::secured;
            case ChannelState::failed:
                if (channel->failure() == ChannelFailure::certificate_refused) return HandshakeEnd::certificate_refused;
                if (channel->failure() == ChannelFailure::suite_refused) return HandshakeEnd::weak_suite;
                if (channel->failure() == ChannelFailure::open_failed) return HandshakeEnd::record_failed;
                // Bytes that are not TLS, or a record longer than the channel takes, end as no_tls
                // like silence; any other failure ends as failed.
                return channel->failure() == ChannelFailure::not_tls || channel->failure() == ChannelFailure::record_too_long
                           ? HandshakeEnd::no_tls
                           : HandshakeEnd::failed;
            case ChannelState::handshaking: break;
            default: return HandshakeEnd::failed;  // ended before it was open
        }
        size_t room = 0;
        uint8_t* space = channel->receive_space(&room);
        // A channel with no receive space cannot take another byte, so the loop ends here instead
        // of reading nothing.
        if (space == nullptr || room == 0) return HandshakeEnd::failed;
        const int waited = wait_for_peer(s, false);
        // An interrupted wait ends as stopped only when the stop flag is set; otherwise it falls
        // to the next check like any other error.
        if (waited == WSAEINTR && peer_stop_requested()) return HandshakeEnd::stopped;
        // A timeout is no_tls even after bytes arrived; other wait errors are no_tls only before
        // the first byte.
        if (waited != 0) return waited == WSAETIMEDOUT || !received_any ? HandshakeEnd::no_tls : HandshakeEnd::failed;
        // recv takes an int count, so room is clamped to 0x7fffffff.
        const int moved = recv(s, reinterpret_cast<char*>(space), (int)(room > 0x7fffffff ? 0x7fffffff : room), 0);
        if (moved <= 0) return received_any ? HandshakeEnd::failed : HandshakeEnd::no_tls;
        received_any = true;
        channel->received((size_t)moved);
        // Stays failed unless take_step writes stopped or no_turn.
        HandshakeEnd end = HandshakeEnd::failed;
        if (take_step(channel.get(), turns, &second_flight_out, &end) != 0) return end;
    }
}

// The channel is read only for certificate_refused, so it must be non-null for that end.
std::string handshake_refusal_text(HandshakeEnd end, const SecureChannel* channel) {
    switch (end) {
        case HandshakeEnd::no_tls: return "no TLS handshake";
        case HandshakeEnd::certificate_refused: {
            const PeerCertificate& peer = channel->peer();
            std::string text = "the certificate is not accepted (";
            text += certificate_verdict_text(peer.decision.verdict);
            text += ")";
            // Thumbprint and subject are added only when the peer sent a chain; the thumbprint is
            // that of the chain's first certificate.
            if (!peer.chain.empty()) {
                const Sha256Thumbprint& sha256 = peer.chain.front().sha256;
                text += ": sha256=" + thumbprint_hex(sha256.data(), sha256.size()) + ", subject " +
                        quoted_client_text(peer.subject);
            }
            return text;
        }
        case HandshakeEnd::stopped: return "the service stopped the handshake";
        case HandshakeEnd::weak_suite: return "the TLS handshake negotiated a cipher suite other than ECDHE with AES-GCM";
        case HandshakeEnd::no_turn: return "no turn for the TLS handshake within its deadline (too many handshakes)";
        case HandshakeEnd::record_failed: return kRecordFailedText;
        default: return "the TLS handshake failed";
    }
}

std::string connection_channel_text(const SecureChannel* channel) {
    // A null channel stands for a connection without TLS.
    if (channel == nullptr) return "plain";
    const PeerCertificate& peer = channel->peer();
    if (peer.chain.empty()) return "no certificate";
    const Sha256Thumbprint& sha256 = peer.chain.front().sha256;
    return quoted_client_text(peer.subject) + ", sha256=" + thumbprint_hex(sha256.data(), sha256.size());
}

bool report_failed_record(const SecureChannel* channel, uint32_t address, unsigned port) {
    if (channel == nullptr || channel->state() != ChannelState::failed ||
        channel->failure() != ChannelFailure::open_failed)
        return false;
    const std::string who = ipv4_endpoint_text(address, port);
    report_client_event(EventId::client_refused, address, {who, kRecordFailedText});
    // The event above is written on every failed-record call; the log line only when the throttle
    // admits this address.
    if (g_failed_records.admit(address))
        log_report("ERR", "report_failed_record", __LINE__, "client refused: %s, %s\n", who.c_str(), kRecordFailedText);
    return true;
}
