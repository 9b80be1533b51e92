// The secure channel after a real handshake with an in-process OpenSSL peer
// (the client program's side), fed whatever records the input makes. Byte 0
// chooses how the channel takes ciphertext (bit 0: records opened in place as
// the relay opens them, else fed and processed; bit 1: the close_notify
// answered as Wine answers it; bits 2-4: the piece size it is fed in). Then
// steps, each a kind byte, a 2-byte big-endian length and that many bytes:
//   0  the bytes themselves, as ciphertext from the peer
//   1  the peer's application data: the bytes as records
//   2  the peer's next record of the bytes with one of its bytes changed
//      (the first byte of the step says which, the second how)
//   3  the peer's close_notify
//   4  the channel's plaintext to the peer
//   5  the peer asks for a renegotiation
// Whatever comes, the plaintext the channel gives out is a prefix of what the
// peer wrote, its buffers stay within their bounds, what the channel seals
// reaches the peer byte-exact while the channel is open, and a run releases
// every certificate, chain, credential and context it took.
#include "channel/secure_channel.h"
#include "channel/service_certificate.h"
#include "peers/test_certificates.h"
#include "peers/tls_server_peer.h"
#include "standin/fakes/standin_control.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

struct Setup {
    std::shared_ptr<ChannelCredential> credential;
    size_t objects = 0;  // the credential's own, open for the process's life
};

const Setup& setup() {
    static Setup* s = [] {
        auto* made = new Setup;
        // An ECDSA key for the desktop here: an RSA signature in every handshake
        // would take most of each run.
        const TestCertificate desktop = make_test_certificate({"desktop.example.test"}, &test_pki().ca);
        require(standin::add_machine_certificate(desktop.certificate_pem, desktop.key_pem));
        PCCERT_CONTEXT certificate = nullptr;
        require(find_service_certificate(desktop.sha1, &certificate) == ServiceCertificateLookup::found);
        SECURITY_STATUS status = 0;
        require(ChannelCredential::acquire(certificate, &made->credential, &status) == 0);
        made->objects = standin::open_crypto_objects();
        return made;
    }();
    return *s;
}

struct Run {
    SecureChannel channel;
    TlsServerPeer peer;
    bool in_place = false;
    size_t piece = 1;
    std::vector<uint8_t> written_by_peer;  // every byte of data the peer sealed
    std::vector<uint8_t> received;         // every byte the channel gave out
    std::vector<uint8_t> sent_by_channel;  // what the channel sealed while open
    std::vector<uint8_t> relay_buffer;     // the in-place reader's ciphertext

    explicit Run(const TlsServerPeer::Settings& settings) : peer(settings) {}

    void take_plaintext() {
        size_t n = channel.plaintext_available();
        require(n <= kChannelPlaintextAhead + 16384);
        std::vector<uint8_t> plain(n);
        require(channel.read_plaintext(plain.data(), n) == n);
        received.insert(received.end(), plain.begin(), plain.end());
    }

    // Ciphertext from the peer, the channel's way of the run.
    void to_channel(const std::vector<uint8_t>& bytes) {
        if (in_place) {
            relay_buffer.insert(relay_buffer.end(), bytes.begin(), bytes.end());
            if (channel.state() != ChannelState::open) return;
            OpenedRecords opened;
            if (channel.open_in_place(relay_buffer.data(), relay_buffer.size(), &opened) == 0) {
                require(opened.plaintext <= opened.consumed && opened.consumed <= relay_buffer.size());
                received.insert(received.end(), relay_buffer.begin(), relay_buffer.begin() + (long)opened.plaintext);
                relay_buffer.erase(relay_buffer.begin(), relay_buffer.begin() + (long)opened.consumed);
                // A reader's buffer is bounded as the channel's is: a record that never completes ends it.
                if (relay_buffer.size() > kChannelCiphertextCapacity) relay_buffer.clear();
            }
            return;
        }
        size_t at = 0;
        while (at < bytes.size()) {
            size_t taken = channel.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
            channel.process();
            require(channel.held_ciphertext() <= kChannelCiphertextCapacity);
            take_plaintext();
            if (taken == 0) break;
            at += taken;
        }
    }

    void to_peer() {
        size_t length = 0;
        const uint8_t* out = channel.pending_output(&length);
        peer.feed(out, length);
        channel.sent(length);
        peer.step();
    }

    void check_prefix() const {
        require(received.size() <= written_by_peer.size());
        require(std::equal(received.begin(), received.end(), written_by_peer.begin()));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Setup& s = setup();
    if (size < 1) return 0;
    standin::close_notify_as_wine((data[0] & 2) != 0);
    {
        const TestPki& pki = test_pki();
        TlsServerPeer::Settings settings;
        settings.certificate = pki.client;
        settings.chain = {pki.ca};
        Run run(settings);
        run.in_place = (data[0] & 1) != 0;
        static const size_t pieces[] = {1, 2, 3, 5, 13, 100, 4096, 1 << 20};
        run.piece = pieces[(data[0] >> 2) & 7];
        require(run.channel.start(s.credential, {CertificatePin{PinKind::issuer, pki.ca.sha256, {}}}) == 0);
        bool in_place = run.in_place;
        run.in_place = false;  // the handshake goes through the channel's own buffer
        for (int round = 0; round < 20 && run.channel.state() == ChannelState::handshaking; ++round) {
            run.to_peer();
            run.to_channel(run.peer.take_output());
        }
        require(run.channel.state() == ChannelState::open);
        run.in_place = in_place;

        size_t at = 1;
        while (at + 3 <= size) {
            uint8_t kind = data[at] % 6;
            size_t length = std::min<size_t>(((size_t)data[at + 1] << 8) | data[at + 2], size - at - 3);
            const uint8_t* bytes = data + at + 3;
            at += 3 + length;
            switch (kind) {
            case 0:
                run.to_channel(std::vector<uint8_t>(bytes, bytes + length));
                break;
            case 1:
            case 2:
                if (length == 0 || !run.peer.write(bytes, length)) break;
                run.written_by_peer.insert(run.written_by_peer.end(), bytes, bytes + length);
                {
                    std::vector<uint8_t> records = run.peer.take_output();
                    if (kind == 2 && !records.empty()) records[bytes[0] % records.size()] ^= (uint8_t)(length > 1 ? bytes[1] | 1 : 1);
                    run.to_channel(records);
                }
                break;
            case 3:
                run.peer.close();
                run.to_channel(run.peer.take_output());
                break;
            case 4:
                if (run.channel.state() == ChannelState::open && length > 0) {
                    require(run.channel.write_plaintext(bytes, length) == 0);
                    run.sent_by_channel.insert(run.sent_by_channel.end(), bytes, bytes + length);
                }
                break;
            case 5:
                run.peer.renegotiate();
                run.to_channel(run.peer.take_output());
                break;
            }
            run.check_prefix();
            run.to_peer();
        }
        // What the channel sealed reached the peer whole, in order, while both lived.
        if (!run.peer.failed()) {
            std::vector<uint8_t> got = run.peer.read_data();
            require(got == run.sent_by_channel);
        }
        run.check_prefix();
    }
    require(standin::open_crypto_objects() == s.objects);
    return 0;
}
