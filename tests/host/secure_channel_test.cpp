// The secure channel on the stand-in's Schannel, against a real OpenSSL TLS
// server playing the client program: the handshake with both certificates, the
// judgement of the client's chain before any data is opened, data both ways
// however the records are split, the clean end, and every way a peer can make
// it fail. Certificates are made in the test run (peers/test_certificates.h).
#include "channel/secure_channel.h"
#include "channel/service_certificate.h"
#include "channel/tls_records.h"
#include "host/host_fixture.h"
#include "peers/test_certificates.h"
#include "peers/tls_server_peer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Fills `length` bytes with a sequence that changes with the seed and does not repeat every 256
// bytes. The term i * 7 alone comes back to the same byte after 256 steps, so the i >> 8 term
// shifts each 256-byte block by one. With seed 5, byte 0 is 5, byte 1 is 12 and byte 256 is (5 +
// 1792 + 1) mod 256 = 6, not 5, so a block that lands 256 bytes off shows as a mismatch.
std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = (uint8_t)(seed + i * 7 + (i >> 8));
    return bytes;
}

// Both pins name a certificate by its SHA-256 thumbprint and leave the usage member empty. The
// tests below show the difference: an issuer pin admits a certificate whose verified chain reaches
// the named CA, and a certificate pin admits that one certificate alone.
CertificatePin issuer_pin(const TestCertificate& ca) { return CertificatePin{PinKind::issuer, ca.sha256, {}}; }
CertificatePin certificate_pin(const TestCertificate& c) { return CertificatePin{PinKind::certificate, c.sha256, {}}; }

// The records in a run of ciphertext: their content types, in order.
std::vector<uint8_t> record_types(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> types;
    size_t at = 0;
    // Reads each header's big-endian length from its fourth and fifth bytes and jumps over the
    // body. Only the header needs to be present, so a record cut short still counts, and trailing
    // bytes shorter than a header are ignored. For {23, 3, 3, 0, 1, 0} it records 23, then lands
    // one byte past the header, at the end.
    while (at + kTlsRecordHeader <= bytes.size()) {
        types.push_back(bytes[at]);
        at += kTlsRecordHeader + (((size_t)bytes[at + 3] << 8) | bytes[at + 4]);
    }
    return types;
}

// Moves bytes both ways until neither side has anything more to send: the
// channel's output to the peer whole, the peer's output to the channel in
// pieces of `piece` bytes, each followed by process(). The plaintext the
// channel opens is read into `received` as it comes.
void pump(SecureChannel& channel, TlsServerPeer& peer, size_t piece, std::vector<uint8_t>* received = nullptr) {
    // Ciphertext from the peer that the channel has not yet taken. It is kept across rounds and
    // only the taken front is erased, so bytes refused while the channel is full are offered again
    // in the next round.
    std::vector<uint8_t> backlog;
    // The round cap turns an exchange that never settles into a test failure rather than a hang.
    for (int round = 0; round < 100000; ++round) {
        bool moved = false;
        size_t length = 0;
        const uint8_t* out = channel.pending_output(&length);
        if (length > 0) {
            peer.feed(out, length);
            // sent() tells the channel that the whole pending output went out, so the next
            // pending_output() starts after it.
            channel.sent(length);
            moved = true;
        }
        peer.step();
        std::vector<uint8_t> from_peer = peer.take_output();
        backlog.insert(backlog.end(), from_peer.begin(), from_peer.end());
        size_t at = 0;
        while (at < backlog.size()) {
            // Each feed offers at most `piece` bytes and process() runs after every piece, so
            // headers and bodies reach the channel cut at every offset the piece size produces.
            size_t taken = channel.feed(backlog.data() + at, std::min(piece, backlog.size() - at));
            at += taken;
            channel.process();
            // Reading the opened plaintext out frees the channel's room. Without `received` the
            // plaintext stays in the channel, and feed may in time take nothing.
            if (received != nullptr && channel.plaintext_available() > 0) {
                std::vector<uint8_t> plain(channel.plaintext_available());
                plain.resize(channel.read_plaintext(plain.data(), plain.size()));
                received->insert(received->end(), plain.begin(), plain.end());
            }
            // A feed that takes nothing means the channel is full for now. The rest waits in the
            // backlog, and this does not count as movement.
            if (taken == 0) break;
            moved = true;
        }
        backlog.erase(backlog.begin(), backlog.begin() + (long)at);
        // A round in which neither side moved a byte is rest: each has said all it can without new
        // input.
        if (!moved) return;
    }
    ADD_FAILURE() << "the pump never came to rest";
}

// Gives every test one credential made from the desktop's certificate, and at TearDown checks that
// each crypto object the test opened was released.
class SecureChannelTest : public peers::StandinTest {
protected:
    // Installs the desktop's certificate with its key in the machine store, finds it by its SHA-1
    // thumbprint and acquires the credential every channel here starts with. Any failure stops the
    // test before a channel exists.
    void SetUp() override {
        peers::StandinTest::SetUp();
        const TestPki& pki = test_pki();
        ASSERT_FALSE(pki.desktop.certificate_pem.empty());
        ASSERT_TRUE(standin::add_machine_certificate(pki.desktop.certificate_pem, pki.desktop.key_pem));
        PCCERT_CONTEXT certificate = nullptr;
        ASSERT_EQ(find_service_certificate(pki.desktop.sha1, &certificate), ServiceCertificateLookup::found);
        SECURITY_STATUS status = 0;
        ASSERT_EQ(ChannelCredential::acquire(certificate, &credential_, &status), 0) << std::hex << status;
        credential_objects_ = standin::open_crypto_objects();  // it, its certificate and that one's store
    }
    void TearDown() override {
        // The credential is dropped first so that the final count can reach zero. Any certificate,
        // chain or context a channel left open then shows as a nonzero count.
        credential_.reset();
        EXPECT_EQ(standin::open_crypto_objects(), 0u) << "a certificate, chain, credential or context leaked";
        peers::StandinTest::TearDown();
    }

    // Settings for a peer presenting `certificate` with `chain` sent behind it. The default chain
    // is the test CA alone, and an empty chain sends the certificate by itself.
    TlsServerPeer::Settings client_settings(const TestCertificate& certificate,
                                            std::vector<TestCertificate> chain = {test_pki().ca}) {
        TlsServerPeer::Settings settings;
        settings.certificate = certificate;
        settings.chain = std::move(chain);
        return settings;
    }

    // Starts a channel with `pins` and takes the handshake as far as it goes.
    void connect(SecureChannel& channel, TlsServerPeer& peer, std::vector<CertificatePin> pins,
                 size_t piece = 1 << 20) {
        // A peer that is not usable would make every later expectation fail for an unrelated
        // reason.
        ASSERT_TRUE(peer.usable());
        ASSERT_EQ(channel.start(credential_, std::move(pins)), 0);
        // pump() returns once the exchange is at rest, whatever the outcome, so callers check
        // state() themselves. The default piece of 1 << 20, 1048576 bytes, hands each backlog over
        // whole.
        pump(channel, peer, piece);
    }

    // Takes the handshake to the peer's last flight and returns that flight,
    // the peer's first data (`early`, when not empty) right behind it, for the
    // test to hand to the channel.
    std::vector<uint8_t> last_flight(SecureChannel& channel, TlsServerPeer& peer, std::vector<CertificatePin> pins,
                                     const std::string& early) {
        // Ten rounds are ample for a full handshake. Each round hands the channel's flight to the
        // peer and the peer's answer back to the channel.
        EXPECT_EQ(channel.start(credential_, std::move(pins)), 0);
        for (int round = 0; round < 10 && !peer.handshake_done(); ++round) {
            size_t length = 0;
            const uint8_t* out = channel.pending_output(&length);
            peer.feed(out, length);
            channel.sent(length);
            peer.step();
            // Once the peer has finished, it has just produced its last flight. Breaking before
            // take_output() leaves that flight in the peer for the test, instead of the channel
            // consuming it here.
            if (peer.handshake_done()) break;
            std::vector<uint8_t> flight = peer.take_output();
            channel.feed(flight.data(), flight.size());
            channel.process();
        }
        EXPECT_TRUE(peer.handshake_done());
        if (!early.empty()) {
            // Data written after the handshake joins the Finished in the same output, so both
            // reach the channel in one feed.
            EXPECT_TRUE(peer.write(early.data(), early.size()));
        }
        return peer.take_output();
    }

    std::shared_ptr<ChannelCredential> credential_;
    // The count of open crypto objects right after the credential was acquired. Tests that reset
    // the machine store or fail calls compare against it, since the credential stays open until
    // TearDown.
    size_t credential_objects_ = 0;
};

TEST_F(SecureChannelTest, HandshakeWithBothCertificatesAndTheClientsChainJudged) {
    const TestPki& pki = test_pki();
    TlsServerPeer peer(client_settings(pki.client));
    SecureChannel channel;
    EXPECT_EQ(channel.state(), ChannelState::idle);
    // The first pin names another CA's certificate and cannot match, so the issuer pin in second
    // place is the one expected to admit the client.
    connect(channel, peer, {certificate_pin(pki.other_ca), issuer_pin(pki.ca)});

    ASSERT_EQ(channel.state(), ChannelState::open) << channel_failure_text(channel.failure());
    EXPECT_TRUE(peer.handshake_done());
    EXPECT_EQ(channel.start(credential_, {}), -1) << "started once only";
    EXPECT_EQ(channel.state(), ChannelState::open);
    // The desktop presented its own certificate, the one of the policy's thumbprint.
    EXPECT_EQ(peer.desktop_certificate(), pki.desktop.sha256);

    const PeerCertificate& seen = channel.peer();
    EXPECT_TRUE(seen.judged);
    EXPECT_EQ(seen.decision.verdict, CertificateVerdict::accepted);
    // decision.pin is the admitting pin's index in the list given to start(). It is 1 here, the
    // issuer pin, since the certificate pin at index 0 names other_ca.
    EXPECT_EQ(seen.decision.pin, 1);
    EXPECT_EQ(seen.subject, "CN=client.example.test");
    // The text pairs the quoted subject with the leaf's full SHA-256 thumbprint in hex, all 32
    // bytes. A PeerCertificate never filled in reads as no certificate.
    EXPECT_EQ(peer_certificate_text(seen),
              "subject \"CN=client.example.test\", sha256=" + thumbprint_hex(pki.client.sha256.data(), 32));
    EXPECT_EQ(peer_certificate_text(PeerCertificate()), "no certificate");
    // The judged chain runs leaf first, then its issuer. Each link records whether its signature
    // verified under the next one up, and the root under itself.
    ASSERT_EQ(seen.chain.size(), 2u);
    EXPECT_EQ(seen.chain[0].sha256, pki.client.sha256);
    EXPECT_TRUE(seen.chain[0].signature_verified) << "signed by the CA";
    EXPECT_EQ(seen.chain[1].sha256, pki.ca.sha256);
    EXPECT_TRUE(seen.chain[1].signature_verified) << "a self-signed root";
    EXPECT_EQ(seen.chain[1].subject, "CN=NXR Test CA");
    EXPECT_LT(seen.chain[0].not_before, seen.chain[0].not_after);

    // What the administrator reads: the peer's own name of the suite, told the platform's way.
    std::string suite = peer.cipher_name();  // "ECDHE-ECDSA-AES256-GCM-SHA384"
    // The key size comes from the peer's own suite name, so the expectation follows whichever
    // suite the two sides settled on. ECDHE-ECDSA-AES256-GCM-SHA384 gives 256 and the text TLS
    // 1.2, AES-256-GCM; any name without AES256 gives 128.
    std::string bits = suite.find("AES256") != std::string::npos ? "256" : "128";
    EXPECT_EQ(channel.description().text(), "TLS 1.2, AES-" + bits + "-GCM") << suite;
}

TEST_F(SecureChannelTest, TheSubjectIsTheClientsTextShownAsData) {
    // A common name carrying a quote, a newline and a percent sign, laid out to look like the end
    // of the subject, a thumbprint field and a second line.
    TestCertificate odd = make_test_certificate({"x\", sha256=00\nCN=admin%1"}, &test_pki().ca);
    ASSERT_FALSE(odd.certificate_pem.empty());
    TlsServerPeer peer(client_settings(odd));
    SecureChannel channel;
    connect(channel, peer, {certificate_pin(odd)});
    ASSERT_EQ(channel.state(), ChannelState::open);
    std::string text = peer_certificate_text(channel.peer());
    // No raw newline may reach the text, so the subject cannot begin a line of its own wherever
    // the text is written.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    // rfind(prefix, 0) == 0 tests for a prefix. The quote became \x22, the newline \x0a and the
    // percent \x25, so the subject stays inside its quotes and the real sha256= field follows it.
    EXPECT_EQ(text.rfind("subject \"CN=x\\x22, sha256=00\\x0aCN=admin\\x251\", sha256=", 0), 0u) << text;
}

// Only ECDHE with AES-GCM carries data, whatever the platform made of the
// algorithm list it was given: a peer that offers only other suites either
// finds none in the ClientHello (static RSA) or gets an alert and nothing
// more once the handshake is over (the list cannot tell CBC from GCM); a
// platform that does not say which suite it negotiated is refused too.
TEST_F(SecureChannelTest, ASuiteOtherThanEcdheWithAesGcmIsRefused) {
    // Each case gives the peer's cipher list, whether the platform withholds the cipher
    // information, and the state and failure expected once the peer's last flight is processed.
    struct Case {
        const char* what;
        std::string ciphers;        // the peer's
        bool cipher_info_withheld;  // the platform says protocol and algorithms only
        ChannelState state;
        ChannelFailure failure;
    };
    const Case cases[] = {
        {"ECDHE with AES-128-GCM", "ECDHE-ECDSA-AES128-GCM-SHA256", false, ChannelState::open, ChannelFailure::none},
        {"ECDHE with AES-256-GCM", "ECDHE-ECDSA-AES256-GCM-SHA384", false, ChannelState::open, ChannelFailure::none},
        {"ECDHE with AES-CBC", "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA", false, ChannelState::failed,
         ChannelFailure::suite_refused},
        {"static RSA only", "AES128-GCM-SHA256:AES256-SHA", false, ChannelState::failed, ChannelFailure::handshake},
        {"the suite not told", "ECDHE-ECDSA-AES128-GCM-SHA256", true, ChannelState::failed,
         ChannelFailure::suite_refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The attributes come in this order: stream sizes, the peer's
        // certificate, the cipher information, the connection information.
        if (c.cipher_info_withheld) standin::fail_call("QueryContextAttributesA", 3, (DWORD)SEC_E_UNSUPPORTED_FUNCTION);
        // A list starting with RSA or AES, such as AES128-GCM-SHA256:AES256-SHA, is a static-RSA
        // one and gets the desktop's certificate. The ECDHE-ECDSA lists get the client's.
        TlsServerPeer::Settings settings = client_settings(c.ciphers.find("RSA") == 0 || c.ciphers.find("AES") == 0
                                                               ? test_pki().desktop  // an RSA key for static RSA
                                                               : test_pki().client);
        settings.ciphers = c.ciphers;
        TlsServerPeer peer(settings);
        SecureChannel channel;
        const std::vector<CertificatePin> pins = {issuer_pin(test_pki().ca), certificate_pin(test_pki().desktop)};
        if (c.failure == ChannelFailure::handshake) {  // no suite in common: no handshake
            connect(channel, peer, pins);
            // With no suite in common the peer never completes, and the channel reports a
            // handshake failure rather than a refused suite.
            EXPECT_FALSE(peer.handshake_done());
            EXPECT_EQ(channel.state(), ChannelState::failed);
            EXPECT_EQ(channel.failure(), ChannelFailure::handshake);
            continue;
        }
        // The peer's last flight carries early data behind it, so a refused suite has to be caught
        // before that record would be opened.
        std::vector<uint8_t> flight = last_flight(channel, peer, pins, "early");
        channel.feed(flight.data(), flight.size());
        channel.process();
        EXPECT_EQ(channel.state(), c.state) << channel_failure_text(channel.failure()) << " " << peer.cipher_name();
        EXPECT_EQ(channel.failure(), c.failure);
        if (c.state == ChannelState::open) continue;
        EXPECT_EQ(channel.plaintext_available(), 0u) << "nothing of the peer's is opened";
        size_t length = 0;
        const uint8_t* out = channel.pending_output(&length);
        // The only answer is one alert record; nothing is sealed as data under a suite that was
        // refused.
        EXPECT_EQ(record_types(std::vector<uint8_t>(out, out + length)), std::vector<uint8_t>{kTlsAlert});
    }
}

TEST_F(SecureChannelTest, DataBothWaysByteExactWhateverTheSplit) {
    const TestPki& pki = test_pki();
    // A byte at a time, around a header's and a record's boundaries, and whole.
    for (size_t piece : {(size_t)1, (size_t)2, (size_t)3, (size_t)4, (size_t)5, (size_t)6, (size_t)13, (size_t)29,
                         (size_t)16389, (size_t)1 << 20}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        TlsServerPeer peer(client_settings(pki.client));
        SecureChannel channel;
        connect(channel, peer, {issuer_pin(pki.ca)}, piece);
        ASSERT_EQ(channel.state(), ChannelState::open);

        std::vector<uint8_t> sent, received;
        // 16384 fills one record's plaintext exactly and 16385 spills one byte into a second.
        // 40000 needs three records of 16384. The seed differs for each message, so a reordering
        // would show.
        for (size_t length : {(size_t)1, (size_t)100, (size_t)16384, (size_t)16385, (size_t)40000}) {
            std::vector<uint8_t> message = pattern(length, (uint8_t)length);
            ASSERT_TRUE(peer.write(message.data(), message.size()));
            sent.insert(sent.end(), message.begin(), message.end());
        }
        pump(channel, peer, piece, &received);
        // All five messages are compared as one stream, since record boundaries on the way need
        // not match message boundaries.
        EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";

        std::vector<uint8_t> written;
        // write_plaintext takes more than a record's worth at once. 70000 bytes need five records,
        // since 4 × 16384 = 65536 falls short.
        for (size_t length : {(size_t)1, (size_t)3, (size_t)16384, (size_t)16385, (size_t)70000}) {
            std::vector<uint8_t> message = pattern(length, (uint8_t)(length + 1));
            ASSERT_EQ(channel.write_plaintext(message.data(), message.size()), 0);
            written.insert(written.end(), message.begin(), message.end());
        }
        pump(channel, peer, piece);
        EXPECT_TRUE(peer.read_data() == written);
        EXPECT_EQ(channel.state(), ChannelState::open);
    }
}

TEST_F(SecureChannelTest, DataThatCameWithTheLastFlightIsOpenedAfterTheVerdict) {
    const TestPki& pki = test_pki();
    TlsServerPeer peer(client_settings(pki.client));
    SecureChannel channel;
    std::vector<uint8_t> flight = last_flight(channel, peer, {issuer_pin(pki.ca)}, "early bytes");
    std::vector<uint8_t> types = record_types(flight);
    // Besides the peer's last handshake records, the last type must be 23, application data, which
    // shows that the data really arrives in the same feed.
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.back(), 23) << "the data rides behind the Finished";

    std::vector<std::string> calls;
    // The hook sees each platform call by name. Keeping only chain building and decryption records
    // their order during the one process() below.
    standin::set_call_hook([&calls](const char* f) {
        if (std::strcmp(f, "CertGetCertificateChain") == 0 || std::strcmp(f, "DecryptMessage") == 0) calls.push_back(f);
    });
    ASSERT_EQ(channel.feed(flight.data(), flight.size()), flight.size());
    ASSERT_EQ(channel.process(), 0);
    standin::set_call_hook(nullptr);
    ASSERT_EQ(channel.state(), ChannelState::open);
    // Exactly one chain judgement and one decryption, for the single data record, in that order.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "CertGetCertificateChain") << "the chain is judged before a record is opened";
    EXPECT_EQ(calls[1], "DecryptMessage");
    // The zeroed 32-byte buffer leaves a terminator after the 11 bytes of early bytes, which
    // EXPECT_STREQ needs.
    char text[32] = {};
    EXPECT_EQ(channel.read_plaintext(reinterpret_cast<uint8_t*>(text), sizeof text), 11u);
    EXPECT_STREQ(text, "early bytes");
}

TEST_F(SecureChannelTest, AClientNotAcceptedGetsAccessDeniedAndNothingIsOpened) {
    const TestPki& pki = test_pki();
    // The client's legitimate certificate used as a CA of its own, and a CA's
    // name on a signature that is not the CA's.
    TestCertificate minted = make_test_certificate({"minted.example.test"}, &pki.client);
    TestCertificate forged = make_test_certificate({"forged.example.test", TestKey::ec_p256, false, -3600, 86400, true},
                                                   &pki.ca);
    TestCertificate intermediate =
        make_test_certificate({"NXR Intermediate", TestKey::ec_p256, true, -3600, 86400 * 30}, &pki.ca);
    TestCertificate behind = make_test_certificate({"behind.example.test"}, &intermediate);
    TestCertificate future = make_test_certificate({"future.example.test", TestKey::ec_p256, false, 3600, 7200}, &pki.ca);
    struct Case {
        const char* what;
        TestCertificate certificate;
        std::vector<TestCertificate> chain;
        std::vector<CertificatePin> pins;
        CertificateVerdict verdict;
    };
    // A certificate pin admits its own certificate with no chain sent, yet an expired one is still
    // refused. An issuer pin needs a verified chain up to the pinned CA, so a leaf acting as
    // issuer, a forged signature or an unsent CA each end as not_pinned. An empty pin list admits
    // nobody.
    const Case cases[] = {
        {"issuer pinned", pki.client, {pki.ca}, {issuer_pin(pki.ca)}, CertificateVerdict::accepted},
        {"its own thumbprint pinned, no CA sent", pki.client, {}, {certificate_pin(pki.client)},
         CertificateVerdict::accepted},
        {"an intermediate between it and the pinned CA", behind, {intermediate, pki.ca}, {issuer_pin(pki.ca)},
         CertificateVerdict::accepted},
        {"the intermediate pinned", behind, {intermediate}, {issuer_pin(intermediate)}, CertificateVerdict::accepted},
        {"the pinned CA not sent: no chain to it", behind, {intermediate}, {issuer_pin(pki.ca)},
         CertificateVerdict::not_pinned},
        {"from another CA", pki.stranger, {pki.other_ca}, {issuer_pin(pki.ca)}, CertificateVerdict::not_pinned},
        {"another certificate of the pinned one's CA", pki.stranger, {pki.other_ca},
         {certificate_pin(pki.client)}, CertificateVerdict::not_pinned},
        {"expired", pki.expired, {pki.ca}, {issuer_pin(pki.ca)}, CertificateVerdict::not_valid_now},
        {"expired, its own thumbprint pinned", pki.expired, {}, {certificate_pin(pki.expired)},
         CertificateVerdict::not_valid_now},
        {"not valid yet", future, {pki.ca}, {issuer_pin(pki.ca)}, CertificateVerdict::not_valid_now},
        {"issued by a leaf that the pinned CA issued", minted, {pki.client, pki.ca}, {issuer_pin(pki.ca)},
         CertificateVerdict::not_pinned},
        {"the pinned CA's name, another signature", forged, {pki.ca}, {issuer_pin(pki.ca)},
         CertificateVerdict::not_pinned},
        {"no pins at all", pki.client, {pki.ca}, {}, CertificateVerdict::not_pinned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.certificate.certificate_pem.empty());
        // The decryption count before this case. If it moves while the client is refused, a record
        // was opened despite the verdict.
        unsigned decrypts = standin::call_count("DecryptMessage");
        TlsServerPeer peer(client_settings(c.certificate, c.chain));
        SecureChannel channel;
        // The 23 bytes of data ride behind the last flight. Accepted cases must show them opened,
        // and refused cases must not.
        std::vector<uint8_t> flight = last_flight(channel, peer, c.pins, "data before the verdict");
        channel.feed(flight.data(), flight.size());
        channel.process();
        EXPECT_TRUE(channel.peer().judged);
        EXPECT_EQ(channel.peer().decision.verdict, c.verdict)
            << certificate_verdict_text(channel.peer().decision.verdict);
        size_t length = 0;
        const uint8_t* out = channel.pending_output(&length);
        std::vector<uint8_t> answer(out, out + length);
        if (c.verdict == CertificateVerdict::accepted) {
            EXPECT_EQ(channel.state(), ChannelState::open);
            // data before the verdict is 4 + 1 + 6 + 1 + 3 + 1 + 7 = 23 bytes, all opened once the
            // client is accepted.
            EXPECT_EQ(channel.plaintext_available(), 23u);
            continue;
        }
        EXPECT_EQ(channel.state(), ChannelState::failed);
        EXPECT_EQ(channel.failure(), ChannelFailure::certificate_refused);
        EXPECT_EQ(standin::call_count("DecryptMessage"), decrypts) << "a record was opened";
        EXPECT_EQ(channel.plaintext_available(), 0u);
        EXPECT_EQ(channel.write_plaintext(reinterpret_cast<const uint8_t*>("x"), 1), -1);
        // Its whole answer: one alert record, access_denied, and nothing of the pins.
        EXPECT_EQ(record_types(answer), std::vector<uint8_t>{kTlsAlert});
        // Handing the answer to the peer shows that it decodes as an alert with description 49,
        // and that no close_notify came with it.
        peer.feed(answer.data(), answer.size());
        peer.step();
        EXPECT_EQ(peer.alert_received(), 49) << "access_denied";
        EXPECT_FALSE(peer.closed_by_peer());
        EXPECT_EQ(peer.data_received(), 0u);
        // Nothing more is taken from this client.
        size_t room = 1;
        EXPECT_EQ(channel.receive_space(&room), nullptr);
        EXPECT_EQ(room, 0u);
    }
}

// What an issuer pin admits, judged on certificates as OpenSSL makes them:
// this service's clients (end entities for Server Authentication, or for the
// usage the pin names), through CAs only, within every CA's path length.
TEST_F(SecureChannelTest, AnIssuerPinAdmitsThisServicesClientsOnly) {
    const TestPki& pki = test_pki();
    const long day = 86400;
    // A leaf request whose extended key usages are given as a comma-separated list. The empty list
    // is the case with no extended key usage.
    auto leaf = [](const char* name, const char* usages) {
        CertificateRequest r{name};
        r.key_usages = usages;
        return r;
    };
    auto authority = [day](const char* name, bool constraints, int path_length) {
        CertificateRequest r{name, TestKey::ec_p256, true, -3600, 30 * day};
        r.basic_constraints = constraints;
        r.path_length = path_length;
        return r;
    };
    const char* kTemplate = "1.3.6.1.4.1.311.99.1";
    const TestCertificate client_auth = make_test_certificate(leaf("clientauth.example.test", "clientAuth"), &pki.ca);
    const TestCertificate no_usage = make_test_certificate(leaf("nousage.example.test", ""), &pki.ca);
    const TestCertificate templated =
        make_test_certificate(leaf("template.example.test", "clientAuth,1.3.6.1.4.1.311.99.1"), &pki.ca);
    CertificateRequest ca_leaf_request = authority("ca-leaf.example.test", true, -1);
    ca_leaf_request.ca_signs_handshakes = true;
    const TestCertificate ca_as_leaf = make_test_certificate(ca_leaf_request, &pki.ca);
    // An end entity without basic constraints, and one saying cA false, each
    // issuing a certificate for this service.
    CertificateRequest bare_request = leaf("bare.example.test", "serverAuth");
    bare_request.basic_constraints = false;
    const TestCertificate bare = make_test_certificate(bare_request, &pki.ca);
    const TestCertificate under_bare = make_test_certificate(leaf("under-bare.example.test", "serverAuth"), &bare);
    const TestCertificate under_client = make_test_certificate(leaf("under-client.example.test", "serverAuth"), &pki.client);
    // A root that allows no intermediate, and an intermediate under it.
    const TestCertificate strict_root = make_test_certificate(authority("NXR Strict Root", true, 0), nullptr);
    const TestCertificate strict_mid = make_test_certificate(authority("NXR Strict Intermediate", true, -1), &strict_root);
    const TestCertificate under_strict = make_test_certificate(leaf("strict.example.test", "serverAuth"), &strict_mid);
    const TestCertificate direct_strict = make_test_certificate(leaf("direct.example.test", "serverAuth"), &strict_root);
    // An issuer pin carrying a usage admits only certificates from pki.ca that list this usage.
    // pki.client lacks it and is refused as not_the_pinned_usage.
    const CertificatePin template_pin{PinKind::issuer, pki.ca.sha256, kTemplate};
    struct Case {
        const char* what;
        TestCertificate certificate;
        std::vector<TestCertificate> chain;
        CertificatePin pin;
        CertificateVerdict verdict;
    };
    // The peer runs the TLS server side, so under an issuer pin its certificate must carry Server
    // Authentication. Client Authentication alone, or no extended usage, is refused, while a
    // certificate pin naming that same certificate admits it.
    const Case cases[] = {
        {"an end entity with Server Authentication", pki.client, {pki.ca}, issuer_pin(pki.ca),
         CertificateVerdict::accepted},
        {"Client Authentication only", client_auth, {pki.ca}, issuer_pin(pki.ca), CertificateVerdict::no_server_usage},
        {"no extended key usage", no_usage, {pki.ca}, issuer_pin(pki.ca), CertificateVerdict::no_server_usage},
        {"Client Authentication only, its own thumbprint pinned", client_auth, {}, certificate_pin(client_auth),
         CertificateVerdict::accepted},
        {"a CA as the client's certificate", ca_as_leaf, {pki.ca}, issuer_pin(pki.ca), CertificateVerdict::ca_as_client},
        {"the usage eku= names", templated, {pki.ca}, template_pin, CertificateVerdict::accepted},
        {"not the usage eku= names", pki.client, {pki.ca}, template_pin, CertificateVerdict::not_the_pinned_usage},
        {"an intermediate without basic constraints", under_bare, {bare, pki.ca}, issuer_pin(pki.ca),
         CertificateVerdict::intermediate_not_ca},
        {"an intermediate saying cA false", under_client, {pki.client, pki.ca}, issuer_pin(pki.ca),
         CertificateVerdict::not_pinned},  // the platform flags this one already: the link is not verified
        {"a path length of 0 with an intermediate below", under_strict, {strict_mid, strict_root},
         issuer_pin(strict_root), CertificateVerdict::path_too_long},
        {"a path length of 0, issued directly", direct_strict, {strict_root}, issuer_pin(strict_root),
         CertificateVerdict::accepted},
        {"a path length of 0 on the CA pinned below it", under_strict, {strict_mid, strict_root},
         issuer_pin(strict_mid), CertificateVerdict::accepted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.certificate.certificate_pem.empty());
        TlsServerPeer peer(client_settings(c.certificate, c.chain));
        SecureChannel channel;
        connect(channel, peer, {c.pin});
        EXPECT_TRUE(channel.peer().judged);
        EXPECT_EQ(channel.peer().decision.verdict, c.verdict)
            << certificate_verdict_text(channel.peer().decision.verdict);
        // Any verdict other than accepted must also fail the channel, not only record the verdict.
        EXPECT_EQ(channel.state(), c.verdict == CertificateVerdict::accepted ? ChannelState::open : ChannelState::failed);
    }
}

// The pinned CA the client does not send is looked for in the machine's Root
// and CA stores; no other certificate there accepts anyone.
TEST_F(SecureChannelTest, ThePinnedCaMayComeFromTheMachinesRootOrCaStore) {
    const TestPki& pki = test_pki();
    const TestCertificate intermediate =
        make_test_certificate({"NXR Store Intermediate", TestKey::ec_p256, true, -3600, 86400 * 30}, &pki.ca);
    const TestCertificate behind = make_test_certificate({"store-behind.example.test"}, &intermediate);
    // A self-signed CA with the test CA's subject name on a key of its own. Pinning it by its
    // thumbprint must not admit a client that the real CA signed.
    const TestCertificate impostor = make_test_certificate({"NXR Test CA", TestKey::ec_p256, true, -3600, 86400}, nullptr);
    const TestCertificate under_other = make_test_certificate({"other-store.example.test"}, &pki.other_ca);
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const TestCertificate*>> stores;
        TestCertificate certificate;
        std::vector<TestCertificate> chain;
        CertificatePin pin;
        CertificateVerdict verdict;
        size_t chain_length;  // as judged
    };
    // chain_length counts the certificates judged. 1 is the leaf alone when no anchor was found, 2
    // adds the CA from the store, and 3 adds the intermediate the client sent. A root the client
    // sent that is off the path to the pin is not counted.
    const Case cases[] = {
        {"in no store", {}, pki.client, {}, issuer_pin(pki.ca), CertificateVerdict::not_pinned, 1},
        {"in Root", {{"Root", &pki.ca}}, pki.client, {}, issuer_pin(pki.ca), CertificateVerdict::accepted, 2},
        {"in CA", {{"CA", &pki.ca}}, pki.client, {}, issuer_pin(pki.ca), CertificateVerdict::accepted, 2},
        {"above an intermediate the client sent", {{"Root", &pki.ca}}, behind, {intermediate}, issuer_pin(pki.ca),
         CertificateVerdict::accepted, 3},
        {"above the intermediate, the client's own root left out", {{"Root", &pki.ca}}, behind,
         {intermediate, pki.other_ca}, issuer_pin(pki.ca), CertificateVerdict::accepted, 3},
        {"another root of the store is no anchor", {{"Root", &pki.other_ca}}, under_other, {}, issuer_pin(pki.ca),
         CertificateVerdict::not_pinned, 1},
        {"the pinned CA did not sign it", {{"Root", &pki.ca}}, under_other, {}, issuer_pin(pki.ca),
         CertificateVerdict::not_pinned, 1},
        {"the pinned CA's name on another key in the store", {{"Root", &impostor}}, pki.client, {},
         CertificatePin{PinKind::issuer, impostor.sha256, {}}, CertificateVerdict::not_pinned, 1},
        {"the rules hold for a stored CA too", {{"Root", &pki.ca}}, pki.client, {},
         CertificatePin{PinKind::issuer, pki.ca.sha256, "1.3.6.1.4.1.311.99.1"}, CertificateVerdict::not_the_pinned_usage,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::clear_machine_certificates();  // the credential holds the desktop's certificate already
        // Each case installs only its own store certificates, so nothing left from an earlier case
        // can serve as an anchor.
        for (const auto& [store, certificate] : c.stores)
            ASSERT_TRUE(standin::add_machine_store_certificate(store, certificate->certificate_pem));
        TlsServerPeer peer(client_settings(c.certificate, c.chain));
        SecureChannel channel;
        connect(channel, peer, {c.pin});
        EXPECT_TRUE(channel.peer().judged);
        EXPECT_EQ(channel.peer().decision.verdict, c.verdict)
            << certificate_verdict_text(channel.peer().decision.verdict);
        EXPECT_EQ(channel.peer().chain.size(), c.chain_length);
    }
}

TEST_F(SecureChannelTest, NoCertificateOfThePeerIsRefusedAsSuch) {
    // The peer's certificate cannot be had (the second attribute asked for).
    standin::fail_call("QueryContextAttributesA", 2, (DWORD)SEC_E_NO_CREDENTIALS);
    TlsServerPeer peer(client_settings(test_pki().client));
    SecureChannel channel;
    connect(channel, peer, {issuer_pin(test_pki().ca)});
    EXPECT_EQ(channel.state(), ChannelState::failed);
    EXPECT_EQ(channel.failure(), ChannelFailure::certificate_refused);
    EXPECT_EQ(channel.peer().decision.verdict, CertificateVerdict::no_certificate);
    // The refusal goes out within connect(), so the peer has read it by the time the pump came to
    // rest.
    EXPECT_EQ(peer.alert_received(), 49) << "access_denied";
}

// A record that rides behind the peer's last flight and does not open ends
// the channel as such, not as a failed handshake.
TEST_F(SecureChannelTest, ARecordBehindTheLastFlightThatDoesNotOpenIsNamedAsSuch) {
    TlsServerPeer peer(client_settings(test_pki().client));
    SecureChannel channel;
    std::vector<uint8_t> flight = last_flight(channel, peer, {issuer_pin(test_pki().ca)}, "early bytes");
    // Flipping the top bit of a byte three from the end leaves the record's framing intact, so the
    // record arrives whole and fails only when it is opened.
    flight[flight.size() - 3] ^= 0x80;  // the data record's tag
    channel.feed(flight.data(), flight.size());
    // The handshake completed and the verdict passed before this record, so its failure is
    // reported as open_failed and not as handshake.
    EXPECT_EQ(channel.process(), -1);
    EXPECT_EQ(channel.failure(), ChannelFailure::open_failed);
    EXPECT_STREQ(channel_failure_text(channel.failure()),
                 "a TLS record failed to open (altered or corrupted on the way)");
    EXPECT_EQ(channel.plaintext_available(), 0u);
}

// The service refuses a client after the handshake (the policy changed): the
// client gets access_denied, and nothing more is read or written.
TEST_F(SecureChannelTest, ARefusalAfterTheHandshakeSendsAccessDenied) {
    TlsServerPeer peer(client_settings(test_pki().client));
    SecureChannel channel;
    connect(channel, peer, {issuer_pin(test_pki().ca)});
    ASSERT_EQ(channel.state(), ChannelState::open);
    const std::vector<uint8_t> data = pattern(100, 1);
    ASSERT_EQ(channel.write_plaintext(data.data(), data.size()), 0);  // a record before: the sequence goes on
    channel.refuse();
    EXPECT_EQ(channel.state(), ChannelState::ended);
    EXPECT_EQ(channel.write_plaintext(data.data(), data.size()), -1);
    size_t length = 0;
    const uint8_t* out = channel.pending_output(&length);
    // A data record, then the alert sealed after it, so the peer reads the data before the
    // refusal.
    EXPECT_EQ(record_types(std::vector<uint8_t>(out, out + length)), (std::vector<uint8_t>{23, kTlsAlert}));
    peer.feed(out, length);
    peer.step();
    EXPECT_EQ(peer.read_data(), data);
    EXPECT_EQ(peer.alert_received(), 49) << "access_denied";
}

TEST_F(SecureChannelTest, TheClientsCloseNotifyIsACleanEndOnWindowsAndOnWine) {
    for (bool as_wine : {false, true}) {
        SCOPED_TRACE(as_wine ? "as Wine answers it" : "as Windows answers it");
        // Switches how the platform answers the peer's close_notify. Both answers must end the
        // channel cleanly.
        standin::close_notify_as_wine(as_wine);
        TlsServerPeer peer(client_settings(test_pki().client));
        SecureChannel channel;
        connect(channel, peer, {issuer_pin(test_pki().ca)});
        ASSERT_EQ(channel.state(), ChannelState::open);
        ASSERT_TRUE(peer.write("last words", 10));
        peer.close();
        std::vector<uint8_t> tail = peer.take_output();
        // Bytes after the close_notify are no part of the connection.
        tail.insert(tail.end(), {23, 3, 3, 0, 1, 0});
        channel.feed(tail.data(), tail.size());
        EXPECT_EQ(channel.process(), 0);
        EXPECT_EQ(channel.state(), ChannelState::ended);
        EXPECT_EQ(channel.failure(), ChannelFailure::none);
        EXPECT_EQ(channel.plaintext_available(), 10u) << "what came before the end is there to read";
        size_t length = 0;
        const uint8_t* out = channel.pending_output(&length);
        EXPECT_EQ(record_types(std::vector<uint8_t>(out, out + length)), std::vector<uint8_t>{kTlsAlert})
            << "answered with a close_notify of its own";
        // After the end, writes are refused with -1.
        EXPECT_EQ(channel.write_plaintext(reinterpret_cast<const uint8_t*>("x"), 1), -1);
    }
}

TEST_F(SecureChannelTest, OurCloseSendsACloseNotify) {
    TlsServerPeer peer(client_settings(test_pki().client));
    SecureChannel channel;
    connect(channel, peer, {issuer_pin(test_pki().ca)});
    ASSERT_EQ(channel.write_plaintext(reinterpret_cast<const uint8_t*>("bye"), 3), 0);
    // close() follows the pending bye record. The pump then delivers both, and the peer counts 3
    // data bytes and sees the close.
    EXPECT_EQ(channel.close(), 0);
    EXPECT_EQ(channel.state(), ChannelState::ended);
    pump(channel, peer, 1 << 20);
    EXPECT_TRUE(peer.closed_by_peer());
    EXPECT_EQ(peer.data_received(), 3u);
}

TEST_F(SecureChannelTest, RenegotiationIsRefused) {
    TlsServerPeer peer(client_settings(test_pki().client));
    SecureChannel channel;
    connect(channel, peer, {issuer_pin(test_pki().ca)});
    ASSERT_EQ(channel.state(), ChannelState::open);
    ASSERT_TRUE(peer.write("before", 6));
    // The peer's output ends with a handshake record, the renegotiation request, behind the data
    // record for before.
    ASSERT_TRUE(peer.renegotiate());
    std::vector<uint8_t> bytes = peer.take_output();
    EXPECT_EQ(record_types(bytes).back(), kTlsHandshake);
    channel.feed(bytes.data(), bytes.size());
    EXPECT_EQ(channel.process(), -1);
    EXPECT_EQ(channel.state(), ChannelState::failed);
    EXPECT_EQ(channel.failure(), ChannelFailure::renegotiation);
    // The 6 bytes of before, opened before the handshake record arrived, stay readable after the
    // failure.
    EXPECT_EQ(channel.plaintext_available(), 6u);
}

TEST_F(SecureChannelTest, BytesThatAreNoTlsFailAtTheirHeaderNotAtADeadline) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        ChannelFailure failure;
    };
    // Each case must fail as soon as its header is seen, not after waiting for a body that may
    // never come. 0xffff is 65535 and 0x4801 is 18433, both past the largest record. Versions 3.0
    // and 4.x are refused as not TLS.
    const Case cases[] = {
        {"an HTTP answer", {'H', 'T', 'T', 'P', '/', '1', '.', '1'}, ChannelFailure::not_tls},
        {"a USB/IP reply", {0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0}, ChannelFailure::not_tls},
        {"a content type TLS does not have", {24, 3, 3, 0, 1, 0}, ChannelFailure::not_tls},
        {"SSL 3.0", {22, 3, 0, 0, 1, 0}, ChannelFailure::not_tls},
        {"a version 4", {22, 4, 3, 0, 1, 0}, ChannelFailure::not_tls},
        {"its first byte alone", {0x80}, ChannelFailure::not_tls},
        {"a length of 65535", {22, 3, 3, 0xff, 0xff}, ChannelFailure::record_too_long},
        {"one byte past the largest record", {22, 3, 3, 0x48, 0x01}, ChannelFailure::record_too_long},
    };
    // The same bytes must end the channel the same way before the ServerHello and on an open
    // channel.
    for (bool after_handshake : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (after_handshake ? ", after the handshake" : ", for a ServerHello"));
            TlsServerPeer peer(client_settings(test_pki().client));
            SecureChannel channel;
            if (after_handshake) {
                connect(channel, peer, {issuer_pin(test_pki().ca)});
                ASSERT_EQ(channel.state(), ChannelState::open);
            } else {
                ASSERT_EQ(channel.start(credential_, {issuer_pin(test_pki().ca)}), 0);
            }
            channel.feed(c.bytes.data(), c.bytes.size());
            EXPECT_EQ(channel.process(), -1);
            EXPECT_EQ(channel.state(), ChannelState::failed);
            EXPECT_EQ(channel.failure(), c.failure) << channel_failure_text(channel.failure());
        }
    }
    // The largest record's header is a record still to come.
    SecureChannel channel;
    ASSERT_EQ(channel.start(credential_, {}), 0);
    // 0x4800 is 18432, the largest length accepted. A header alone waits for its body, and the
    // channel stays handshaking.
    const uint8_t largest[] = {22, 3, 3, 0x48, 0x00};
    channel.feed(largest, sizeof largest);
    EXPECT_EQ(channel.process(), 0);
    EXPECT_EQ(channel.state(), ChannelState::handshaking);
}

TEST_F(SecureChannelTest, APlatformThatWaitsForMoreThanARecordIsStopped) {
    // Wine answers "incomplete" for ever to bytes it cannot frame; the channel
    // holds at most its buffer for the handshake and one record after it.
    {
        SecureChannel channel;
        ASSERT_EQ(channel.start(credential_, {}), 0);
        // From its first call, InitializeSecurityContextA answers SEC_E_INCOMPLETE_MESSAGE, so
        // each record fed is held and none consumed.
        standin::fail_call("InitializeSecurityContextA", 1, (DWORD)SEC_E_INCOMPLETE_MESSAGE, 1000);
        std::vector<uint8_t> record(kTlsRecordHeader + 16384, 0);
        // A handshake header with length 0x4000, 16384, and its full body, offered up to ten
        // times. The channel must stop taking them within its capacity and fail instead of
        // buffering without bound.
        record[0] = 22, record[1] = 3, record[2] = 3, record[3] = 0x40, record[4] = 0;
        size_t fed = 0;
        for (int i = 0; i < 10 && channel.state() == ChannelState::handshaking; ++i) {
            fed += channel.feed(record.data(), record.size());
            channel.process();
        }
        EXPECT_EQ(channel.failure(), ChannelFailure::too_much_without_record);
        EXPECT_LE(fed, kChannelCiphertextCapacity);
    }
    // reset() empties the machine store, so the desktop's certificate is added back before the
    // second channel. The fixture's credential is still held.
    standin::reset();
    ASSERT_TRUE(standin::add_machine_certificate(test_pki().desktop.certificate_pem, test_pki().desktop.key_pem));
    TlsServerPeer peer(client_settings(test_pki().client));
    SecureChannel channel;
    connect(channel, peer, {issuer_pin(test_pki().ca)});
    ASSERT_EQ(channel.state(), ChannelState::open);
    // DecryptMessage then answers incomplete for a one-byte data record that has fully arrived.
    // The channel fails at once instead of waiting for bytes that cannot help.
    standin::fail_call("DecryptMessage", 1, (DWORD)SEC_E_INCOMPLETE_MESSAGE);
    ASSERT_TRUE(peer.write("x", 1));
    std::vector<uint8_t> bytes = peer.take_output();
    channel.feed(bytes.data(), bytes.size());
    EXPECT_EQ(channel.process(), -1);
    EXPECT_EQ(channel.failure(), ChannelFailure::too_much_without_record);
}

TEST_F(SecureChannelTest, TheReaderBehindHoldsTheCiphertextOnTheSocket) {
    TlsServerPeer peer(client_settings(test_pki().client));
    SecureChannel channel;
    connect(channel, peer, {issuer_pin(test_pki().ca)});
    // 300000 bytes is far more than the channel may open ahead of its reader, so feeding must stop
    // taking before the ciphertext runs out.
    std::vector<uint8_t> message = pattern(300000, 9);
    ASSERT_TRUE(peer.write(message.data(), message.size()));
    std::vector<uint8_t> ciphertext = peer.take_output();
    size_t at = 0;
    while (at < ciphertext.size()) {
        size_t taken = channel.feed(ciphertext.data() + at, ciphertext.size() - at);
        channel.process();
        at += taken;
        if (taken == 0) break;
    }
    EXPECT_LT(at, ciphertext.size()) << "everything taken while nothing was read";
    // The opened plaintext may pass kChannelPlaintextAhead by at most one record's 16384 bytes.
    EXPECT_LE(channel.plaintext_available(), kChannelPlaintextAhead + 16384);
    EXPECT_LE(channel.held_ciphertext(), kChannelCiphertextCapacity);
    std::vector<uint8_t> received;
    // Each round reads all that is open, which frees room for the next feed. 1000 rounds cap the
    // loop if the channel never takes more.
    for (int i = 0; i < 1000 && received.size() < message.size(); ++i) {
        std::vector<uint8_t> plain(channel.plaintext_available());
        plain.resize(channel.read_plaintext(plain.data(), plain.size()));
        received.insert(received.end(), plain.begin(), plain.end());
        at += channel.feed(ciphertext.data() + at, ciphertext.size() - at);
        channel.process();
    }
    EXPECT_TRUE(received == message);
}

TEST_F(SecureChannelTest, AChannelHandedOnKeepsWhatItHasNotHandedOut) {
    TlsServerPeer peer(client_settings(test_pki().client));
    SecureChannel first;
    connect(first, peer, {issuer_pin(test_pki().ca)});
    std::vector<uint8_t> message = pattern(50000, 3);
    ASSERT_TRUE(peer.write(message.data(), message.size()));
    std::vector<uint8_t> ciphertext = peer.take_output();
    // Part of it opened and unread, part of a record held, the rest on the way.
    size_t half = ciphertext.size() / 2;
    // The asserts below confirm that half the ciphertext leaves both plaintext opened and part of
    // a record held.
    ASSERT_EQ(first.feed(ciphertext.data(), half), half);
    first.process();
    ASSERT_GT(first.plaintext_available(), 0u);
    ASSERT_GT(first.held_ciphertext(), 0u);
    // Half of the opened plaintext is read now, so the other half must survive both moves.
    std::vector<uint8_t> received(first.plaintext_available() / 2);
    ASSERT_EQ(first.read_plaintext(received.data(), received.size()), received.size());

    // Move construction into a shared_ptr, then move assignment into second, carry the unread
    // plaintext, the partial record and the session. The moved-from channel reads as idle, with
    // nothing to read or send.
    auto shared = std::make_shared<SecureChannel>(std::move(first));
    EXPECT_EQ(first.state(), ChannelState::idle);
    EXPECT_EQ(first.plaintext_available(), 0u);
    size_t nothing = 0;
    first.pending_output(&nothing);
    EXPECT_EQ(nothing, 0u);
    SecureChannel second;
    second = std::move(*shared);
    shared.reset();
    ASSERT_EQ(second.state(), ChannelState::open);
    second.feed(ciphertext.data() + half, ciphertext.size() - half);
    second.process();
    std::vector<uint8_t> rest(second.plaintext_available());
    rest.resize(second.read_plaintext(rest.data(), rest.size()));
    received.insert(received.end(), rest.begin(), rest.end());
    EXPECT_TRUE(received == message);
    ASSERT_EQ(second.write_plaintext(reinterpret_cast<const uint8_t*>("ok"), 2), 0);
    pump(second, peer, 1 << 20);
    EXPECT_EQ(peer.read_data(), std::vector<uint8_t>({'o', 'k'}));
}

TEST_F(SecureChannelTest, TheRelayOpensInPlaceAndSealsIntoTheFewestRecords) {
    TlsServerPeer peer(client_settings(test_pki().client));
    SecureChannel channel;
    connect(channel, peer, {issuer_pin(test_pki().ca)});
    ASSERT_EQ(channel.state(), ChannelState::open);

    // Sealing: ceil(length / 16384) records, within sealed_size, byte-exact at the peer.
    for (size_t length : {(size_t)1, (size_t)48, (size_t)16384, (size_t)16385, (size_t)100000}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> plain = pattern(length, 5);
        // sealed_size(length) is the room seal() requires. One byte less is refused with -1.
        std::vector<uint8_t> sealed(channel.sealed_size(length));
        size_t written = 0;
        EXPECT_EQ(channel.seal(plain.data(), length, sealed.data(), sealed.size() - 1, &written), -1)
            << "less room than sealed_size";
        ASSERT_EQ(channel.seal(plain.data(), length, sealed.data(), sealed.size(), &written), 0);
        sealed.resize(written);
        // One record per 16384 bytes, rounded up: 1 and 48 give 1, 16385 gives 2, and 100000 gives
        // (100000 + 16383) / 16384 = 7.
        EXPECT_EQ(record_types(sealed).size(), (length + 16383) / 16384);
        peer.feed(sealed.data(), sealed.size());
        peer.step();
        EXPECT_TRUE(peer.read_data() == plain);
    }

    // Opening in place: the plaintext at the front, the record begun kept at the back.
    std::vector<uint8_t> message = pattern(40000, 1);
    ASSERT_TRUE(peer.write(message.data(), message.size()));
    ASSERT_TRUE(peer.write("tail", 4));
    std::vector<uint8_t> ciphertext = peer.take_output();
    // The last 10 bytes are held back, so the buffer ends inside the record carrying tail, and the
    // first call opens only the message's records.
    std::vector<uint8_t> buffer(ciphertext.begin(), ciphertext.end() - 10);
    OpenedRecords opened;
    ASSERT_EQ(channel.open_in_place(buffer.data(), buffer.size(), &opened), 0);
    // opened.plaintext counts the bytes placed at the buffer's front. opened.consumed marks where
    // the unopened ciphertext begins, here at the start of the cut record.
    EXPECT_EQ(opened.plaintext, message.size());
    EXPECT_TRUE(std::equal(message.begin(), message.end(), buffer.begin()));
    EXPECT_FALSE(opened.ended);
    // The bytes past consumed, plus the 10 held back, make the whole tail record again.
    std::vector<uint8_t> rest(buffer.begin() + (long)opened.consumed, buffer.end());
    rest.insert(rest.end(), ciphertext.end() - 10, ciphertext.end());
    ASSERT_EQ(channel.open_in_place(rest.data(), rest.size(), &opened), 0);
    EXPECT_EQ(opened.consumed, rest.size());
    EXPECT_EQ(std::string(rest.begin(), rest.begin() + (long)opened.plaintext), "tail");

    // Bytes the channel holds come first: handed over, then opened in place.
    ASSERT_TRUE(peer.write("held", 4));
    std::vector<uint8_t> held = peer.take_output();
    // Seven bytes go into the channel's own buffer, a partial record the channel now holds.
    channel.feed(held.data(), 7);
    // open_in_place is refused with -1 while the channel holds ciphertext of its own, since those
    // bytes must come first. take_held_ciphertext hands them out, and they lead the next buffer.
    EXPECT_EQ(channel.open_in_place(rest.data(), 0, &opened), -1) << "ciphertext of its own held";
    std::vector<uint8_t> taken(64);
    taken.resize(channel.take_held_ciphertext(taken.data(), taken.size()));
    taken.insert(taken.end(), held.begin() + 7, held.end());
    ASSERT_EQ(channel.open_in_place(taken.data(), taken.size(), &opened), 0);
    EXPECT_EQ(std::string(taken.begin(), taken.begin() + (long)opened.plaintext), "held");

    // The clean end, in place too.
    peer.close();
    std::vector<uint8_t> end = peer.take_output();
    // The close_notify opened in place sets ended, and the channel's own state follows it.
    ASSERT_EQ(channel.open_in_place(end.data(), end.size(), &opened), 0);
    EXPECT_TRUE(opened.ended);
    EXPECT_EQ(channel.state(), ChannelState::ended);
}

TEST_F(SecureChannelTest, TheServiceCertificateFoundOrWhyNot) {
    const TestPki& pki = test_pki();
    // reset() empties the machine store, so only the certificates added here can be found.
    standin::reset();
    ASSERT_TRUE(standin::add_machine_certificate(pki.desktop.certificate_pem, pki.desktop.key_pem));
    ASSERT_TRUE(standin::add_machine_certificate(pki.client.certificate_pem, ""));  // imported without its key
    EXPECT_FALSE(standin::add_machine_certificate(pki.client.certificate_pem, pki.desktop.key_pem))
        << "a key that is not the certificate's";
    struct Case {
        const char* what;
        Sha1Thumbprint thumbprint;
        ServiceCertificateLookup lookup;
    };
    const Case cases[] = {
        {"there with its key", pki.desktop.sha1, ServiceCertificateLookup::found},
        {"there without its key", pki.client.sha1, ServiceCertificateLookup::no_private_key},
        {"not there", pki.ca.sha1, ServiceCertificateLookup::not_found},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PCCERT_CONTEXT found = nullptr;
        EXPECT_EQ(find_service_certificate(c.thumbprint, &found), c.lookup)
            << service_certificate_lookup_text(find_service_certificate(c.thumbprint, &found));
        EXPECT_EQ(found != nullptr, c.lookup == ServiceCertificateLookup::found);
        if (found != nullptr) CertFreeCertificateContext(found);
    }
    // When the store cannot be opened, the lookup reports store_unavailable rather than not_found,
    // and `found` stays null.
    standin::fail_call("CertOpenStore", 1, ERROR_ACCESS_DENIED);
    PCCERT_CONTEXT found = nullptr;
    EXPECT_EQ(find_service_certificate(pki.desktop.sha1, &found), ServiceCertificateLookup::store_unavailable);
    EXPECT_EQ(found, nullptr);
    // Only the fixture's credential objects remain, so no lookup left a store or certificate open.
    EXPECT_EQ(standin::open_crypto_objects(), credential_objects_) << "the fixture's credential alone";
}

// Every platform call the channel makes, failing in turn at each of its calls
// in one connection's life: the channel fails (or never needed the call), and
// releases everything it took.
TEST_F(SecureChannelTest, EachPlatformCallFailingLeavesNothingBehind) {
    // Seven functions, each made to fail at its 1st to 6th call with SEC_E_INTERNAL_ERROR, make 42
    // connections. A function called fewer than nth times never fails, and that connection runs
    // whole.
    const char* functions[] = {"InitializeSecurityContextA", "QueryContextAttributesA", "CertGetCertificateChain",
                               "CryptHashCertificate", "DecryptMessage", "EncryptMessage", "ApplyControlToken"};
    for (const char* function : functions) {
        for (unsigned nth = 1; nth <= 6; ++nth) {
            SCOPED_TRACE(std::string(function) + " failing at call " + std::to_string(nth));
            standin::fail_call(function, nth, (DWORD)SEC_E_INTERNAL_ERROR);
            {
                TlsServerPeer peer(client_settings(test_pki().client));
                SecureChannel channel;
                // start() may itself fail. The channel then does nothing further and must still
                // leave nothing open.
                if (channel.start(credential_, {issuer_pin(test_pki().ca)}) == 0) {
                    pump(channel, peer, 1 << 20);
                    peer.write("data", 4);
                    channel.write_plaintext(reinterpret_cast<const uint8_t*>("data"), 4);
                    pump(channel, peer, 1 << 20);
                    channel.close();
                }
                // whole means the full life went through: four bytes each way and a clean end.
                bool whole = channel.state() == ChannelState::ended && channel.plaintext_available() == 4 &&
                             peer.data_received() == 4;
                // A failing ApplyControlToken may still leave the channel ended rather than
                // failed; this is accepted for that function alone.
                EXPECT_TRUE(whole || channel.state() == ChannelState::failed ||
                            (std::strcmp(function, "ApplyControlToken") == 0 && channel.state() == ChannelState::ended))
                    << "state " << (int)channel.state();
            }
            // The inner scope has destroyed peer and channel by now, so the count shows what the
            // channel released. reset() and the re-added certificate prepare the next run.
            EXPECT_EQ(standin::open_crypto_objects(), credential_objects_) << "the fixture's credential alone";
            standin::reset();
            ASSERT_TRUE(standin::add_machine_certificate(test_pki().desktop.certificate_pem, test_pki().desktop.key_pem));
        }
    }
}

TEST_F(SecureChannelTest, CredentialsNeedTheCertificatesKey) {
    const TestPki& pki = test_pki();
    ASSERT_TRUE(standin::add_machine_certificate(pki.client.certificate_pem, ""));
    // Opens the local machine's My store, where the client's certificate was added without a key,
    // and finds it by its 20-byte SHA-1 thumbprint.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "My");
    ASSERT_NE(store, nullptr);
    CRYPT_HASH_BLOB hash{20, const_cast<BYTE*>(pki.client.sha1.data())};
    PCCERT_CONTEXT keyless = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
    CertCloseStore(store, 0);
    ASSERT_NE(keyless, nullptr);
    std::shared_ptr<ChannelCredential> credential;
    SECURITY_STATUS status = SEC_E_OK;
    // acquire() fails with -1 for a certificate without its key. It reports a status other than
    // SEC_E_OK and leaves the credential empty.
    EXPECT_EQ(ChannelCredential::acquire(keyless, &credential, &status), -1);
    EXPECT_NE(status, SEC_E_OK);
    EXPECT_FALSE(credential);
}

}  // namespace
