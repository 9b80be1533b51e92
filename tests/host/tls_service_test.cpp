// The whole service with RequireEncryption: a device over TLS end to end, the
// clients refused before any data (plain, wrong pin, unknown issuer, expired),
// peers that send garbage or stall mid-handshake, a policy that cannot be used
// (never plain), and the client's close_notify ending its device cleanly. The
// client's side is nxr-client's channel (OpenSSL) with the emulated device
// behind it, or raw bytes.
#include "admission/intake_crowd.h"
#include "driver/driver_interface.h"
#include "host/device_scripts.h"
#include "host/host_fixture.h"
#include "policy_registry/policy_registry.h"
#include "kestro/service_host/service.h"
#include "log/event_log.h"
#include "peers/emulated_client.h"
#include "peers/reference_client/secured_channel.h"
#include "peers/scripted_client.h"
#include "peers/test_certificates.h"
#include "peers/tls_server_peer.h"
#include "peers/usb_device_emulator.h"
#include "peers/virtual_host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

using namespace peers;
using peers::reference_client::SecuredChannel;
using peers::reference_client::TlsSettings;

namespace {

constexpr int8_t kPort = 3;

std::string hex(const Sha256Thumbprint& t) { return thumbprint_hex(t.data(), t.size()); }
std::string hex(const Sha1Thumbprint& t) { return thumbprint_hex(t.data(), t.size()); }
std::string dword(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

// Whether the service closed `s` (its end, or a reset) within `timeout_ms`;
// what it sent before is appended to *received.
bool closed_within(SOCKET s, DWORD timeout_ms, std::string* received = nullptr) {
    const ULONGLONG until = GetTickCount64() + timeout_ms;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        if (now >= until) return false;
        WSAPOLLFD entry{};
        entry.fd = s;
        entry.events = POLLRDNORM;
        if (WSAPoll(&entry, 1, (INT)(until - now)) <= 0) continue;
        char buffer[4096];
        const int got = recv(s, buffer, sizeof buffer, 0);
        if (got <= 0) return true;
        if (received != nullptr) received->append(buffer, (size_t)got);
    }
}

// The whole service on its own port 9527, the desktop's certificate in
// LocalMachine\My, and nxr-client's certificates in files.
class TlsServiceTest : public WholeServiceTest {
protected:
    void SetUp() override {
        WholeServiceTest::SetUp();
        ASSERT_FALSE(pki.desktop.certificate_pem.empty()) << "the test certificates could not be made";
        ASSERT_TRUE(standin::add_machine_certificate(pki.desktop.certificate_pem, pki.desktop.key_pem));
        standin::set_setup_devices({standin::SetupDevice{{"root\\NXRUSBRedirect"}, false, kRedirectDriverPath}});
        driver.set_port(kPort);
        service = std::make_unique<standin::ScmProcess>(run_service_process);
        ASSERT_TRUE(service->wait_for_state(SERVICE_RUNNING));
        ASSERT_TRUE(wait_until_port_accepts(kServicePort));
    }
    void TearDown() override {
        service.reset();
        standin::set_setup_devices({});
        WholeServiceTest::TearDown();
    }
    // RequireEncryption 1 with the desktop's certificate and `pins`.
    void require_tls(const std::vector<std::string>& pins, const Sha1Thumbprint* service_certificate = nullptr) {
        standin::registry_set_value(kPolicyKeyPath, kServiceCertificateValue, REG_SZ,
                                    hex(service_certificate ? *service_certificate : pki.desktop.sha1) +
                                        std::string(1, '\0'));
        set_policy(kClientCertificatesValue, pins);
        standin::registry_set_value(kPolicyKeyPath, kRequireEncryptionValue, REG_DWORD, dword(1));
    }
    // nxr-client's settings presenting `certificate` (then `chain`), pinning the desktop's.
    TlsSettings client_settings(const TestCertificate& certificate, const std::vector<const TestCertificate*>& chain = {}) {
        std::string pem = certificate.certificate_pem;
        for (const TestCertificate* c : chain) pem += c->certificate_pem;
        const std::string name = "c" + std::to_string(files_++);
        write_file(folder.file(name + ".pem"), pem);
        write_file(folder.file(name + ".key"), certificate.key_pem);
        TlsSettings settings;
        settings.certificate_file = folder.file(name + ".pem");
        settings.key_file = folder.file(name + ".key");
        settings.service_sha256 = hex(pki.desktop.sha256);
        settings.handshake_ms = 10000;
        return settings;
    }
    bool wait_plugins(size_t count) {
        return wait_until([&] { return driver.plugin_records().size() >= count; }, 10000);
    }
    bool wait_unplugs(size_t count) {
        return wait_until([&] { return driver.unplug_records().size() >= count; }, 10000);
    }
    // The certificate as events 3000, 3001 and 4000 show it.
    static std::string certificate_insert(const TestCertificate& c) {
        return "\"CN=" + c.common_name + "\", sha256=" + hex(c.sha256);
    }

    const TestPki& pki = test_pki();
    standin::ScriptedDriver driver{kRedirectDriverPath};
    UsbDeviceEmulator emulator;
    std::unique_ptr<standin::ScmProcess> service;
    int files_ = 0;
};

}  // namespace

// A device over TLS through the whole service: the import through the
// channel, 1 MiB of bulk out and back byte for byte, the events naming the
// client's certificate; then the client's close_notify in the middle of the
// relay unplugs it cleanly, as "the client ended".
TEST_F(TlsServiceTest, ADeviceOverTlsWorksEndToEndAndItsCloseNotifyEndsItCleanly) {
    require_tls({"sha256=" + hex(pki.client.sha256)});
    const size_t events_before = standin::recorded_events().size();
    SecuredChannel channel;
    std::string failure;
    ASSERT_TRUE(channel.open(client_settings(pki.client), "127.0.0.1", kServicePort, &failure)) << failure;
    EmulatedClient client(emulator, "1-1", channel.plaintext_port(), 1, 2);
    ASSERT_TRUE(client.start()) << client.failure();
    ASSERT_TRUE(client.wait_for(EmulatedClient::State::relaying, 10000)) << client.failure();
    ASSERT_TRUE(wait_plugins(1));

    VirtualHost host(driver, 10000, 0x00010002);
    DeviceSummary device = host.enumerate();
    ASSERT_TRUE(device.ok) << device.failure;
    EXPECT_EQ(device.device_descriptor, emulator.device_descriptor());
    std::string sent, returned;
    for (int chunk = 0; chunk < 16; ++chunk) {
        std::string data(65536, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31 + chunk * 7) ^ (i >> 9));
        TransferResult out = host.bulk_out(kEmulatorBulkOut, data);
        ASSERT_TRUE(out.ok()) << out.failure;
        TransferResult in = host.bulk_in(kEmulatorBulkIn, 65536);
        ASSERT_TRUE(in.ok()) << in.failure;
        sent += data;
        returned += in.data;
    }
    EXPECT_EQ(returned.size(), 1048576u);
    EXPECT_TRUE(returned == sent) << "the loopback came back changed";
    EXPECT_TRUE(host.unexpected().empty());

    const std::vector<std::string> plugged = events_since(events_before, EventId::device_plugged_in);
    ASSERT_EQ(plugged.size(), 1u);
    EXPECT_TRUE(std::regex_search(plugged[0], std::regex("\\|3\\|" + std::regex_replace(certificate_insert(pki.client),
                                                                                       std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                                                       R"(\$&)") +
                                                         "$")))
        << plugged[0];

    client.stop();  // the conversation ends: nxr-client sends its close_notify
    channel.close();
    ASSERT_TRUE(wait_unplugs(1));
    std::vector<std::string> unplugged;
    ASSERT_TRUE(wait_until([&] { return !(unplugged = events_since(events_before, EventId::device_unplugged)).empty(); }));
    EXPECT_NE(unplugged[0].find("|the client ended|"), std::string::npos) << unplugged[0];
    EXPECT_EQ(unplugged[0].substr(unplugged[0].rfind('|') + 1), certificate_insert(pki.client)) << unplugged[0];
    EXPECT_EQ(channel.failure(), "") << "the service answered the close in order";
}

// Each client the policy does not accept is refused before any data: closed,
// nothing plugged in, and one event 2000 that says why.
TEST_F(TlsServiceTest, ClientsThatAreNotAcceptedAreRefusedBeforeAnyData) {
    struct Case {
        const char* what;
        std::vector<std::string> pins;
        const TestCertificate* presented;  // null: a plain client announcing a device
        std::vector<const TestCertificate*> chain;
        std::string why;  // the event's reason, a regular expression
        bool certificate_withheld = false;  // the platform gives the service no certificate of the peer
    };
    const std::string ca_pin = "issuer-sha256=" + hex(pki.ca.sha256);
    CertificateRequest client_auth_request{"clientauth.example.test"};
    client_auth_request.key_usages = "clientAuth";
    const TestCertificate client_auth = make_test_certificate(client_auth_request, &pki.ca);
    const Case cases[] = {
        {"a plain client", {ca_pin}, nullptr, {}, "no TLS handshake"},
        {"a wrong pin", {"sha256=" + hex(pki.stranger.sha256)}, &pki.client, {},
         R"(the certificate is not accepted \(not pinned\): sha256=)" + hex(pki.client.sha256) + R"(, subject "CN=)" +
             pki.client.common_name + "\""},
        {"an unknown issuer", {ca_pin}, &pki.stranger, {&pki.other_ca},
         R"(the certificate is not accepted \(not pinned\): sha256=)" + hex(pki.stranger.sha256) + ".*"},
        {"an expired certificate", {ca_pin}, &pki.expired, {&pki.ca},
         R"(the certificate is not accepted \(not valid now\): sha256=)" + hex(pki.expired.sha256) + ".*"},
        {"no client certificate", {ca_pin}, &pki.client, {&pki.ca}, R"(the certificate is not accepted \(no certificate\))",
         true},
        {"a certificate of the pinned CA for Client Authentication only", {ca_pin}, &client_auth, {&pki.ca},
         R"(the certificate is not accepted \(not for this service: no Server Authentication usage\): sha256=)" +
             hex(client_auth.sha256) + ".*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        require_tls(c.pins);
        const size_t events_before = standin::recorded_events().size();
        // The fixture's probes of the port may still be refused meanwhile:
        // only this client's refusal counts.
        std::string mine = R"(127\.0\.0\.1:\d+\|the certificate.*)";
        // The second attribute the channel asks for is the peer's certificate.
        if (c.certificate_withheld) standin::fail_call("QueryContextAttributesA", 2, (DWORD)SEC_E_NO_CREDENTIALS);
        if (c.presented == nullptr) {
            SOCKET plain = connect_local(kServicePort);
            ASSERT_NE(plain, INVALID_SOCKET);
            struct sockaddr_in local;
            int length = sizeof local;
            ASSERT_EQ(getsockname(plain, reinterpret_cast<struct sockaddr*>(&local), &length), 0);
            mine = "127\\.0\\.0\\.1:" + std::to_string(ntohs(local.sin_port)) + "\\|.*";
            ASSERT_TRUE(send_all(plain, announcement_bytes({"1-1"})));
            std::string received;
            EXPECT_TRUE(closed_within(plain, 10000, &received));
            // The ClientHello at most: never a device-list request.
            EXPECT_TRUE(received.empty() || received[0] == '\x16') << "the service answered in plain";
            closesocket(plain);
        } else {
            SecuredChannel channel;
            std::string failure;
            if (channel.open(client_settings(*c.presented, c.chain), "127.0.0.1", kServicePort, &failure)) {
                // Its side of the handshake ended: the service's refusal comes as a close.
                EmulatedClient client(emulator, "1-1", channel.plaintext_port(), 1, 2);
                ASSERT_TRUE(client.start()) << client.failure();
                EXPECT_TRUE(wait_until([&] { return client.state() != EmulatedClient::State::setting_up; }, 10000));
                EXPECT_NE(client.state(), EmulatedClient::State::relaying);
                client.stop();
                channel.close();
            }
        }
        std::vector<std::string> refused;
        auto find_mine = [&] {
            refused.clear();
            for (const std::string& r : events_since(events_before, EventId::client_refused))
                if (std::regex_match(r, std::regex(mine))) refused.push_back(r);
            return !refused.empty();
        };
        ASSERT_TRUE(wait_until(find_mine));
        ASSERT_EQ(refused.size(), 1u) << refused[0] << "\n" << refused.back();
        EXPECT_TRUE(std::regex_match(refused[0], std::regex(R"(127\.0\.0\.1:\d+\|)" + c.why))) << refused[0];
        EXPECT_TRUE(driver.plugin_records().empty());
    }
}

// A peer that sends no TLS is closed at its first record header; one that
// stalls in the middle of the handshake is closed at the deadline. Neither
// holds back a client that completes its handshake meanwhile.
TEST_F(TlsServiceTest, GarbageAndAStallMidHandshakeAreClosedWhileAnotherClientIsServed) {
    require_tls({"sha256=" + hex(pki.client.sha256)});
    const size_t events_before = standin::recorded_events().size();
    SOCKET stall = connect_local(kServicePort);
    ASSERT_NE(stall, INVALID_SOCKET);
    const auto stall_start = std::chrono::steady_clock::now();
    // The ClientHello comes; the ServerHello record is begun and never finished.
    const std::string hello_header = read_exactly(stall, 5, 10000);
    ASSERT_EQ(hello_header.size(), 5u);
    EXPECT_EQ(hello_header[0], '\x16');
    ASSERT_TRUE(send_all(stall, std::string("\x16\x03\x03\x00\x40\x02\x00", 7)));

    SOCKET garbage = connect_local(kServicePort);
    ASSERT_NE(garbage, INVALID_SOCKET);
    ASSERT_TRUE(send_all(garbage, "GET / HTTP/1.1\r\nHost: desktop\r\n\r\n"));
    EXPECT_TRUE(closed_within(garbage, 10000));

    SecuredChannel channel;
    std::string failure;
    ASSERT_TRUE(channel.open(client_settings(pki.client), "127.0.0.1", kServicePort, &failure)) << failure;
    EmulatedClient client(emulator, "1-1", channel.plaintext_port(), 1, 2);
    ASSERT_TRUE(client.start()) << client.failure();
    ASSERT_TRUE(client.wait_for(EmulatedClient::State::relaying, 10000)) << client.failure();
    ASSERT_TRUE(wait_plugins(1));

    EXPECT_TRUE(closed_within(stall, 15000));
    const double stalled_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stall_start).count();
    EXPECT_GE(stalled_s, 4.5) << "closed before the deadline";
    EXPECT_LT(stalled_s, 12.0) << "held well past the deadline";
    std::vector<std::string> refused;
    ASSERT_TRUE(wait_until([&] { return (refused = events_since(events_before, EventId::client_refused)).size() >= 2; }));
    for (const std::string& r : refused) EXPECT_TRUE(std::regex_match(r, std::regex(R"(127\.0\.0\.1:\d+\|no TLS handshake)"))) << r;
    closesocket(stall);
    closesocket(garbage);
    client.stop();
    channel.close();
}

// Encryption required without a usable ServiceCertificate (one not in the
// store): every client is refused, TLS or plain, never served plain, and
// event 5000 names the value once.
TEST_F(TlsServiceTest, WithoutTheServiceCertificateEveryClientIsRefusedNeverPlain) {
    require_tls({"sha256=" + hex(pki.client.sha256)}, &pki.ca.sha1);  // the CA is not in LocalMachine\My
    const size_t events_before = standin::recorded_events().size();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        SOCKET plain = connect_local(kServicePort);
        ASSERT_NE(plain, INVALID_SOCKET);
        ASSERT_TRUE(send_all(plain, announcement_bytes({"1-1"})));
        std::string received;
        EXPECT_TRUE(closed_within(plain, 10000, &received));
        EXPECT_EQ(received, "") << "nothing is sent, not even a ClientHello";
        closesocket(plain);

        SecuredChannel channel;
        std::string failure;
        EXPECT_FALSE(channel.open(client_settings(pki.client), "127.0.0.1", kServicePort, &failure));
    }
    std::vector<std::string> refused;
    ASSERT_TRUE(wait_until([&] { return (refused = events_since(events_before, EventId::client_refused)).size() >= 4; }));
    for (const std::string& r : refused)
        EXPECT_TRUE(std::regex_match(r, std::regex(R"(127\.0\.0\.1:\d+\|ServiceCertificate cannot be used: .*)"))) << r;
    const std::vector<std::string> unusable = events_since(events_before, EventId::policy_value_unusable);
    ASSERT_EQ(unusable.size(), 1u);
    EXPECT_EQ(unusable[0], "ServiceCertificate|the certificate is not in the local machine's Personal store");
    EXPECT_TRUE(driver.plugin_records().empty());
}

// The policy key that cannot be opened when a connection reads whether
// encryption is required: the client is refused, TLS or plain, never served
// plain, and event 5000 names RequireEncryption once. Only the reads of the
// connections' readers fail: the accept's (AllowedClients) and the policy
// watch's go on, so that the refusal is the encryption check's own.
TEST_F(TlsServiceTest, APolicyKeyThatCannotBeOpenedRefusesEveryClientNeverPlain) {
    struct Faults {
        std::mutex lock;
        std::set<std::thread::id> spared;  // the accept thread, the policy watch's
        bool accept_seen = false;
        bool watch_seen = false;
        bool failing = false;
        unsigned failed = 0;
    };
    const auto faults = std::make_shared<Faults>();
    standin::set_call_hook([faults](const char* function) {
        std::lock_guard<std::mutex> guard(faults->lock);
        const bool accept = std::strcmp(function, "accept") == 0;
        const bool watch = std::strcmp(function, "RegNotifyChangeKeyValue") == 0;
        if (accept || watch) {
            faults->spared.insert(std::this_thread::get_id());
            (accept ? faults->accept_seen : faults->watch_seen) = true;
        } else if (std::strcmp(function, "RegOpenKeyExA") == 0 && faults->failing &&
                   faults->spared.count(std::this_thread::get_id()) == 0) {
            ++faults->failed;
            standin::fail_call("RegOpenKeyExA", 1, ERROR_ACCESS_DENIED);
        }
    });
    const auto seen = [faults](bool Faults::*flag) {
        std::lock_guard<std::mutex> guard(faults->lock);
        return (*faults).*flag;
    };
    require_tls({"sha256=" + hex(pki.client.sha256)});  // the watch arms again
    ASSERT_TRUE(wait_until([&] { return seen(&Faults::watch_seen); }, 10000));
    SOCKET first = connect_local(kServicePort);  // the accept thread goes back to its accept
    ASSERT_NE(first, INVALID_SOCKET);
    ASSERT_TRUE(wait_until([&] { return seen(&Faults::accept_seen); }, 10000));
    closesocket(first);
    const size_t events_before = standin::recorded_events().size();
    {
        std::lock_guard<std::mutex> guard(faults->lock);
        faults->failing = true;
    }

    SOCKET plain = connect_local(kServicePort);
    ASSERT_NE(plain, INVALID_SOCKET);
    struct sockaddr_in local;
    int length = sizeof local;
    ASSERT_EQ(getsockname(plain, reinterpret_cast<struct sockaddr*>(&local), &length), 0);
    const std::string mine = "127.0.0.1:" + std::to_string(ntohs(local.sin_port)) +
                             "|RequireEncryption cannot be used: TLS is required, nothing is served plain";
    ASSERT_TRUE(send_all(plain, announcement_bytes({"1-1"})));
    std::string received;
    EXPECT_TRUE(closed_within(plain, 10000, &received));
    EXPECT_EQ(received, "") << "the service answered in plain";
    closesocket(plain);
    std::vector<std::string> refused;
    EXPECT_TRUE(wait_until([&] {
        refused = events_since(events_before, EventId::client_refused);
        return std::find(refused.begin(), refused.end(), mine) != refused.end();
    })) << (refused.empty() ? "no refusal" : refused.back());

    SecuredChannel channel;
    std::string failure;
    EXPECT_FALSE(channel.open(client_settings(pki.client), "127.0.0.1", kServicePort, &failure))
        << "served while the policy cannot be read";
    // Once for each stretch of failed reads (a read of the watch's between them starts another).
    const std::vector<std::string> unusable = events_since(events_before, EventId::policy_value_unusable);
    EXPECT_FALSE(unusable.empty());
    for (const std::string& u : unusable) EXPECT_EQ(u, "RequireEncryption|the key cannot be opened (error 5)");
    EXPECT_TRUE(driver.plugin_records().empty());
    {
        std::lock_guard<std::mutex> guard(faults->lock);
        EXPECT_GE(faults->failed, 2u);
        faults->failing = false;
    }
    // Open again, it serves over TLS.
    SecuredChannel again;
    EXPECT_TRUE(again.open(client_settings(pki.client), "127.0.0.1", kServicePort, &failure)) << failure;
    again.close();
    standin::set_call_hook(nullptr);
}

// The desktop's certificate is looked for at each connection: once it has
// left LocalMachine\My (removed, or replaced by a renewal under another
// thumbprint), a new client is refused as without it, never served with the
// credential made while it was there; back in the store, it serves again.
TEST_F(TlsServiceTest, ACertificateGoneFromTheStoreServesNoNewClient) {
    require_tls({"sha256=" + hex(pki.client.sha256)});
    std::string failure;
    {
        SecuredChannel first;
        ASSERT_TRUE(first.open(client_settings(pki.client), "127.0.0.1", kServicePort, &failure)) << failure;
        first.close();
    }
    const size_t events_before = standin::recorded_events().size();
    standin::clear_machine_certificates();
    SecuredChannel refused;
    EXPECT_FALSE(refused.open(client_settings(pki.client), "127.0.0.1", kServicePort, &failure))
        << "served with a certificate no longer in the store";
    std::vector<std::string> events;
    ASSERT_TRUE(wait_until([&] { return !(events = events_since(events_before, EventId::client_refused)).empty(); }));
    EXPECT_TRUE(std::regex_match(events[0], std::regex(R"(127\.0\.0\.1:\d+\|ServiceCertificate cannot be used: .*)")))
        << events[0];
    const std::vector<std::string> unusable = events_since(events_before, EventId::policy_value_unusable);
    ASSERT_EQ(unusable.size(), 1u);
    EXPECT_EQ(unusable[0], "ServiceCertificate|the certificate is not in the local machine's Personal store");

    ASSERT_TRUE(standin::add_machine_certificate(pki.desktop.certificate_pem, pki.desktop.key_pem));
    SecuredChannel again;
    EXPECT_TRUE(again.open(client_settings(pki.client), "127.0.0.1", kServicePort, &failure)) << failure;
    again.close();
}

// A change applies to live devices within a second: a plain device is
// unplugged once encryption is required, and a TLS device whose client's
// certificate the new pins no longer accept is unplugged (judged again from
// its handshake's facts), each with event 4000 and 5001; a TLS device whose
// pin stays keeps going.
TEST_F(TlsServiceTest, APolicyChangeUnplugsAPlainDeviceAndATlsDeviceWhosePinWasRemoved) {
    // Plain, then required.
    {
        const size_t events_before = standin::recorded_events().size();
        EmulatedClient client(emulator, "1-1", kServicePort, 1, 2);
        ASSERT_TRUE(client.start()) << client.failure();
        ASSERT_TRUE(client.wait_for(EmulatedClient::State::relaying, 10000)) << client.failure();
        ASSERT_TRUE(wait_plugins(1));
        require_tls({"sha256=" + hex(pki.client.sha256)});
        ASSERT_TRUE(wait_unplugs(1));
        std::vector<std::string> refused;
        ASSERT_TRUE(wait_until([&] { return !(refused = events_since(events_before, EventId::device_refused)).empty(); }));
        EXPECT_TRUE(std::regex_match(refused[0], std::regex(R"(127\.0\.0\.1:\d+\|"1-1"\|1234:5678\|after a policy change\|)"
                                                            R"(a plain connection while TLS is required\|plain)")))
            << refused[0];
        std::vector<std::string> unplugged;
        ASSERT_TRUE(wait_until([&] { return !(unplugged = events_since(events_before, EventId::device_unplugged)).empty(); }));
        EXPECT_NE(unplugged[0].find("|refused|"), std::string::npos) << unplugged[0];
        EXPECT_EQ(unplugged[0].substr(unplugged[0].rfind('|') + 1), "plain");
        client.stop();
    }
    // Two TLS devices; the pin of one is removed.
    require_tls({"sha256=" + hex(pki.client.sha256), "issuer-sha256=" + hex(pki.other_ca.sha256)});
    const size_t events_before = standin::recorded_events().size();
    UsbDeviceEmulator other_emulator;
    SecuredChannel kept_channel, removed_channel;
    std::string failure;
    ASSERT_TRUE(removed_channel.open(client_settings(pki.client), "127.0.0.1", kServicePort, &failure)) << failure;
    ASSERT_TRUE(kept_channel.open(client_settings(pki.stranger, {&pki.other_ca}), "127.0.0.1", kServicePort, &failure))
        << failure;
    EmulatedClient removed(emulator, "1-1", removed_channel.plaintext_port(), 1, 2);
    EmulatedClient kept(other_emulator, "2-1", kept_channel.plaintext_port(), 2, 1);
    ASSERT_TRUE(removed.start()) << removed.failure();
    ASSERT_TRUE(removed.wait_for(EmulatedClient::State::relaying, 10000)) << removed.failure();
    ASSERT_TRUE(kept.start()) << kept.failure();
    ASSERT_TRUE(kept.wait_for(EmulatedClient::State::relaying, 10000)) << kept.failure();
    ASSERT_TRUE(wait_plugins(3));
    const size_t unplugs_before = driver.unplug_records().size();

    set_policy(kClientCertificatesValue, {"issuer-sha256=" + hex(pki.other_ca.sha256)});
    std::vector<std::string> applied;
    // Changes seen before this one (the values written above) may come first.
    EXPECT_TRUE(wait_until([&] {
        applied = events_since(events_before, EventId::policy_change_applied);
        return std::find(applied.begin(), applied.end(), "2|1") != applied.end();
    })) << "two devices judged, one unplugged";
    ASSERT_TRUE(wait_unplugs(unplugs_before + 1));
    std::vector<std::string> refused;
    ASSERT_TRUE(wait_until([&] { return !(refused = events_since(events_before, EventId::device_refused)).empty(); }));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("|after a policy change|the client's certificate is no longer accepted (not pinned)|" +
                              certificate_insert(pki.client)),
              std::string::npos)
        << refused[0];
    EXPECT_EQ(kept.state(), EmulatedClient::State::relaying) << "the device whose pin stays goes on";
    kept.stop();
    removed.stop();
    kept_channel.close();
    removed_channel.close();
}

// Two devices announced on one TLS connection take turns on its channel: the
// first is not in the client's list, so its session hands the channel on, and
// the second is listed, imported and plugged in through it. The client sends
// its announcement and its first list reply in one piece, so the channel
// holds the reply's bytes before the first session asks for them.
TEST_F(TlsServiceTest, DevicesTakingTurnsOnOneTlsConnectionHandTheChannelOn) {
    require_tls({"sha256=" + hex(pki.client.sha256)});
    SecuredChannel channel;
    std::string failure;
    ASSERT_TRUE(channel.open(client_settings(pki.client), "127.0.0.1", kServicePort, &failure)) << failure;
    ScriptedClient client(channel.plaintext_port());
    ASSERT_TRUE(client.connected());
    const DeviceRecord second = make_device("1-2", 1, 3, 1);
    const std::vector<InterfaceRecord> interfaces = {InterfaceRecord{0xff, 0, 0, 0}};
    const std::string only_second = device_list_reply_bytes({{second, interfaces}});
    // A list reply goes out with the announcement, ahead of its request; one
    // more and the import are answered when asked for.
    client.answer(kOpDeviceListRequest, only_second);
    client.answer(kOpImportRequest, import_reply_bytes(second));
    ASSERT_TRUE(client.send(announcement_bytes({"1-1", "1-2"}) + only_second));
    client.start();
    ASSERT_TRUE(wait_plugins(1)) << "the second device's session got the channel";
    PlugInRecord record;
    std::memcpy(&record, driver.plugin_records()[0].data(), sizeof record);
    EXPECT_EQ(record.bus_device_id, 0x00010003u);
    const std::vector<uint16_t> requests = client.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), kOpDeviceListRequest), 2) << "one list request per device";
    EXPECT_EQ(std::count(requests.begin(), requests.end(), kOpImportRequest), 1) << "the second device alone imported";
    client.close();
    channel.close();
}

namespace {

// The client program's side of one connection, over a socket: a TLS server
// (tls_server_peer.h) moved by hand. Each call moves what has arrived within
// `wait_ms`; false once the connection ended or failed.
struct PeerConnection {
    SOCKET s = INVALID_SOCKET;
    TlsServerPeer peer;
    PeerConnection(SOCKET socket, const TlsServerPeer::Settings& settings) : s(socket), peer(settings) {}
    ~PeerConnection() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
    bool flush() {
        const std::vector<uint8_t> out = peer.take_output();
        return out.empty() || send_all(s, std::string(out.begin(), out.end()));
    }
    bool move(int wait_ms) {
        WSAPOLLFD entry{};
        entry.fd = s;
        entry.events = POLLRDNORM;
        if (WSAPoll(&entry, 1, wait_ms) <= 0) return true;
        char buffer[16384];
        const int got = recv(s, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        peer.feed(reinterpret_cast<const uint8_t*>(buffer), (size_t)got);
        const bool stepped = peer.step();
        return flush() && stepped;
    }
};

TlsServerPeer::Settings peer_settings(const TestCertificate& certificate) {
    TlsServerPeer::Settings settings;
    settings.certificate = certificate;
    return settings;
}

}  // namespace

// Strangers from 16 addresses run handshakes back to back, each address with
// as many connections as the intake lets it hold, while the desktop's key
// signs slowly (a tenth of a second, one signature at a time, as in a TPM). A
// pinned client from an address of its own is served within 2 s all the
// same: its handshake waits for at most one of each other address's. (Under a
// sanitizer the strangers' own side, in this process, takes the machine: one
// connection each, and served before its handshake's deadline.)
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr unsigned kStrangerConnections = 1;
constexpr long kServedWithinMs = 4500;
#else
constexpr unsigned kStrangerConnections = kMaxAnnouncementsInReadingPerClient;
constexpr long kServedWithinMs = 2000;
#endif
TEST_F(TlsServiceTest, APinnedClientIsServedWithinTwoSecondsWhileStrangersHandshakeBackToBack) {
    require_tls({"sha256=" + hex(pki.client.sha256)});
    standin::set_signature_delay(100);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> handshakes{0};
    std::vector<std::thread> strangers;
    for (unsigned address = 1; address <= 16; ++address) {
        for (unsigned connection = 0; connection < kStrangerConnections; ++connection) {
            strangers.emplace_back([&, address] {
                const std::string source = "127.0.1." + std::to_string(address);
                while (!stop) {
                    PeerConnection c(connect_from(source.c_str(), kServicePort), peer_settings(pki.stranger));
                    if (c.s == INVALID_SOCKET) continue;
                    while (!stop && c.move(100)) {
                    }
                    // Refused once the desktop had signed and judged it.
                    if (c.peer.alert_received() == 49) ++handshakes;
                }
            });
        }
    }
    // The crowd is at it: the desktop has signed for some of them.
    EXPECT_TRUE(wait_until([&] { return handshakes.load() >= 8; }, 20000));
    for (int round = 0; round < 2 && !HasFailure(); ++round) {
        const std::string source = "127.0.2." + std::to_string(round + 1);
        const auto start = std::chrono::steady_clock::now();
        PeerConnection pinned(connect_from(source.c_str(), kServicePort), peer_settings(pki.client));
        EXPECT_NE(pinned.s, INVALID_SOCKET);
        bool announced = false;
        while (pinned.peer.data_received() == 0 && pinned.move(50)) {
            if (pinned.peer.handshake_done() && !announced) {
                const std::string announcement = announcement_bytes({"1-1"});
                EXPECT_TRUE(pinned.peer.write(announcement.data(), announcement.size()));
                EXPECT_TRUE(pinned.flush());
                announced = true;
            }
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) break;
        }
        const auto served = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // The device-list request came: the service accepted it and asks.
        EXPECT_GT(pinned.peer.data_received(), 0u) << source;
        EXPECT_LT(served.count(), kServedWithinMs) << source << " was served after " << served.count() << " ms";
    }
    stop = true;
    for (std::thread& t : strangers) t.join();
}

// A record of the announcement altered on the way (one byte flipped) ends the
// connection with event 2000 saying so, whether it rode behind the client's
// last handshake flight or came on its own after it; never as a failed
// handshake, and nothing is plugged in.
TEST_F(TlsServiceTest, AnAnnouncementRecordAlteredOnTheWayIsReportedAsSuch) {
    require_tls({"sha256=" + hex(pki.client.sha256)});
    for (const bool with_last_flight : {true, false}) {
        SCOPED_TRACE(with_last_flight ? "behind the last flight" : "after the handshake");
        const size_t events_before = standin::recorded_events().size();
        PeerConnection c(connect_local(kServicePort), peer_settings(pki.client));
        ASSERT_NE(c.s, INVALID_SOCKET);
        struct sockaddr_in local;
        int length = sizeof local;
        ASSERT_EQ(getsockname(c.s, reinterpret_cast<struct sockaddr*>(&local), &length), 0);
        const std::string mine = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
        // The handshake up to the client's last flight, kept back.
        for (int round = 0; round < 100 && !c.peer.handshake_done(); ++round) {
            WSAPOLLFD entry{};
            entry.fd = c.s;
            entry.events = POLLRDNORM;
            if (WSAPoll(&entry, 1, 100) <= 0) continue;
            char buffer[16384];
            const int got = recv(c.s, buffer, sizeof buffer, 0);
            ASSERT_GT(got, 0);
            c.peer.feed(reinterpret_cast<const uint8_t*>(buffer), (size_t)got);
            c.peer.step();
            if (!c.peer.handshake_done()) {
                ASSERT_TRUE(c.flush());
            }
        }
        ASSERT_TRUE(c.peer.handshake_done());
        if (!with_last_flight) {
            ASSERT_TRUE(c.flush());
            c.move(300);  // the service's Finished; it reads on
        }
        const std::string announcement = announcement_bytes({"1-1"});
        ASSERT_TRUE(c.peer.write(announcement.data(), announcement.size()));
        std::vector<uint8_t> out = c.peer.take_output();
        ASSERT_GT(out.size(), 40u);
        out[out.size() - 20] ^= 0x01;  // in the last record: the announcement's
        ASSERT_TRUE(send_all(c.s, std::string(out.begin(), out.end())));
        EXPECT_TRUE(closed_within(c.s, 10000));
        std::vector<std::string> refused;
        ASSERT_TRUE(wait_until([&] {
            refused.clear();
            for (const std::string& r : events_since(events_before, EventId::client_refused))
                if (r.rfind(mine + "|", 0) == 0) refused.push_back(r);
            return !refused.empty();
        }));
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0], mine + "|a TLS record failed to open (altered or corrupted on the way)");
    }
    EXPECT_TRUE(driver.plugin_records().empty());
}
