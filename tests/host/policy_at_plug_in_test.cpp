// Decisions that hold for the policy in force when a device is plugged in,
// not the one in force when its connection came: a client whose exchange is
// slow enough to straddle a change, a TLS device waiting for its turn, a
// change seen just before the plug-in; and the device share of a TLS client,
// which is its certificate's, from whatever address.
#include "host/device_scripts.h"
#include "host/host_fixture.h"
#include "kestro/listener/kestro_rdp.h"
#include "log/log.h"
#include "policy_registry/policy_registry.h"
#include "policy_watch/policy_watch.h"
#include "peers/reference_client/secured_channel.h"
#include "peers/scripted_client.h"
#include "peers/test_certificates.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace peers;
using peers::reference_client::SecuredChannel;
using peers::reference_client::TlsSettings;

namespace {

const InterfaceRecord kVendorInterface{0xff, 0, 0, 0};

std::string hex(const Sha256Thumbprint& t) { return thumbprint_hex(t.data(), t.size()); }
std::string hex(const Sha1Thumbprint& t) { return thumbprint_hex(t.data(), t.size()); }
std::string dword(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

// A listener on a free port with a driver, the desktop's certificate in
// LocalMachine\My for clients over TLS, and the event log recording.
class PolicyAtPlugInTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        standin::set_module_path(folder.windows() + "\\nxrservice.exe");
        log_init();
        ASSERT_TRUE(event_log_open());
        standin::shorten_wait(60000, 300);  // workers left waiting on a test's client
        ASSERT_FALSE(pki.desktop.certificate_pem.empty()) << "the test certificates could not be made";
        ASSERT_TRUE(standin::add_machine_certificate(pki.desktop.certificate_pem, pki.desktop.key_pem));
        standin::set_setup_devices({standin::SetupDevice{{"root\\NXRUSBRedirect"}, false, kRedirectDriverPath}});
        driver.set_port(3);
        ASSERT_NE(listener.start(), -1);
    }
    void TearDown() override {
        standin::set_setup_devices({});
        event_log_close();
        log_close();
        StandinTest::TearDown();
    }
    // RequireEncryption 1 with the desktop's certificate and `pins`.
    static void require_tls(const std::vector<std::string>& pins) {
        standin::registry_set_value(kPolicyKeyPath, kServiceCertificateValue, REG_SZ,
                                    hex(test_pki().desktop.sha1) + std::string(1, '\0'));
        set_policy(kClientCertificatesValue, pins);
        standin::registry_set_value(kPolicyKeyPath, kRequireEncryptionValue, REG_DWORD, dword(1));
    }
    // nxr-client's channel settings presenting `certificate` (then `chain`).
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
    // Sets the policy and waits until a watch has applied a change after it.
    static void change_policy(const std::function<void()>& change) {
        const uint64_t applied = policy_changes_applied();
        change();
        ASSERT_TRUE(wait_until([&] { return policy_changes_applied() > applied; }, 10000));
    }

    WinsockSession winsock;
    ScratchFolder folder;
    ThrottleClock throttle_clock;  // each refusal a test expects is the first of its interval
    const TestPki& pki = test_pki();
    standin::ScriptedDriver driver{kRedirectDriverPath};
    ProbedListener listener;
    int files_ = 0;
};

const DeviceRecord kDevice = make_device("1-1", 1, 2, 1);

// A client that keeps its exchange slow: the change comes while its
// announcement is read (records still to come), or while the service waits for
// its device list. A change that no longer admits it closes it with its event
// (2000 in the intake, 4000 for a device) and nothing reaches the driver; one
// that still admits it lets it be plugged in.
TEST_F(PolicyAtPlugInTest, AClientStraddlingAChangeIsJudgedUnderThePolicyInForce) {
    enum class Phase { announcement, device_list };
    const std::string both_pins_tls[] = {"sha256=" + hex(pki.client.sha256),
                                         "issuer-sha256=" + hex(pki.other_ca.sha256)};
    const std::vector<std::string> both_pins(std::begin(both_pins_tls), std::end(both_pins_tls));
    const std::function<void()> require_encryption = [&] { require_tls({both_pins[0]}); };
    const std::function<void()> narrow_allowed_clients = [] { set_policy(kAllowedClientsValue, {"10.0.0.0/8"}); };
    const std::function<void()> remove_the_pin = [&] { set_policy(kClientCertificatesValue, {both_pins[1]}); };
    const std::function<void()> unrelated = [] { set_policy(kDeviceRulesValue, {"deny class=09 # hubs"}); };
    struct Case {
        const char* what;
        bool tls;  // over TLS with the client's certificate, both pins set; plain without a policy
        Phase phase;
        std::function<void()> change;
        const char* refusal;  // the reason the event gives; null: it is plugged in
    };
    const Case cases[] = {
        {"plain, RequireEncryption set during the announcement", false, Phase::announcement, require_encryption,
         "a plain connection while TLS is required after a policy change"},
        {"plain, AllowedClients narrowed during the announcement", false, Phase::announcement,
         narrow_allowed_clients, "outside AllowedClients after a policy change"},
        {"TLS, its pin removed during the announcement", true, Phase::announcement, remove_the_pin,
         "the client's certificate is no longer accepted (not pinned) after a policy change"},
        {"plain, an unrelated change during the announcement", false, Phase::announcement, unrelated, nullptr},
        {"TLS, an unrelated change during the announcement", true, Phase::announcement, unrelated, nullptr},
        {"plain, RequireEncryption set while its device list is awaited", false, Phase::device_list,
         require_encryption, "a plain connection while TLS is required"},
        {"TLS, its pin removed while its device list is awaited", true, Phase::device_list, remove_the_pin,
         "the client's certificate is no longer accepted (not pinned)"},
        {"plain, an unrelated change while its device list is awaited", false, Phase::device_list, unrelated, nullptr},
    };
    const std::string announcement = announcement_bytes({"1-1"});
    const std::string list = device_list_reply_bytes({{kDevice, {kVendorInterface}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::registry_clear();
        if (c.tls) require_tls(both_pins);
        WatchLoop watch(&listener);  // after the policy the client connects under
        throttle_clock.next_interval();
        const size_t events_before = standin::recorded_events().size();
        const size_t plugins = driver.plugin_records().size();
        const unsigned receives = standin::call_count("recv");

        SecuredChannel channel;
        unsigned short port = listener.listening_port();
        if (c.tls) {
            std::string failure;
            ASSERT_TRUE(channel.open(client_settings(pki.client), "127.0.0.1", port, &failure)) << failure;
            port = channel.plaintext_port();
        }
        ScriptedClient client(port);
        ASSERT_TRUE(client.connected());
        if (c.phase == Phase::announcement) {
            ASSERT_TRUE(client.send(announcement.substr(0, 12)));  // the header and the count; the record comes late
            // Admitted and reading its announcement: plain, its reader has begun to read it.
            ASSERT_TRUE(wait_until([&] {
                return listener.in_reading() == 1 && (c.tls || standin::call_count("recv") > receives);
            }));
            change_policy(c.change);
            client.answer(kOpDeviceListRequest, list);
            client.answer(kOpImportRequest, import_reply_bytes(kDevice));
            client.start();
            ASSERT_TRUE(client.send(announcement.substr(12)));
        } else {
            client.start();
            ASSERT_TRUE(client.send(announcement));
            ASSERT_TRUE(client.wait_received(8, 5000)) << "its device list request";
            change_policy(c.change);
            if (c.refusal == nullptr) {
                client.answer(kOpImportRequest, import_reply_bytes(kDevice));
                ASSERT_TRUE(client.send(list));
            }
        }

        if (c.refusal != nullptr) {
            EXPECT_TRUE(client.wait_closed_by_service(10000));
            // Refused in the intake over TLS, the client hears access_denied (49).
            if (c.tls && c.phase == Phase::announcement) {
                EXPECT_TRUE(wait_until([&] { return channel.service_alert() == 49; })) << channel.service_alert();
            }
            const EventId id = c.phase == Phase::announcement ? EventId::client_refused : EventId::device_refused;
            std::vector<std::string> refused;
            EXPECT_TRUE(wait_until([&] { return !(refused = events_since(events_before, id)).empty(); }));
            EXPECT_EQ(refused.size(), 1u);
            if (refused.empty()) refused.push_back("(none)");
            // 2000: the client, why; 4000: the client, bus, identity, the check, why, the connection.
            const std::string expected = id == EventId::client_refused
                                             ? std::string("|") + c.refusal
                                             : std::string("|after a policy change|") + c.refusal + "|";
            EXPECT_NE(refused[0].find(expected), std::string::npos) << refused[0];
            const std::vector<uint16_t> no_import =
                c.phase == Phase::announcement ? std::vector<uint16_t>{} : std::vector<uint16_t>{kOpDeviceListRequest};
            EXPECT_EQ(client.requests(), no_import);
            EXPECT_EQ(driver.plugin_records().size(), plugins) << "nothing reached the driver";
        } else {
            EXPECT_TRUE(wait_until([&] { return driver.plugin_records().size() == plugins + 1; }, 10000));
            EXPECT_TRUE(events_since(events_before, EventId::client_refused).empty());
            EXPECT_TRUE(events_since(events_before, EventId::device_refused).empty());
        }
        const size_t unplugs = driver.unplug_records().size();
        client.close();
        channel.close();
        if (c.refusal == nullptr) {
            EXPECT_TRUE(wait_until([&] { return driver.unplug_records().size() == unplugs + 1; }));
        }
    }
}

// The second device of a TLS connection, waiting for its turn while the first
// one's device list is awaited, is as secured as its connection: a change of
// the device rules judges both and refuses neither, and it is plugged in when
// its turn comes.
TEST_F(PolicyAtPlugInTest, ATlsDeviceWaitingForItsTurnSurvivesAnUnrelatedChange) {
    require_tls({"sha256=" + hex(pki.client.sha256)});
    WatchLoop watch(&listener);
    SecuredChannel channel;
    std::string failure;
    ASSERT_TRUE(channel.open(client_settings(pki.client), "127.0.0.1", listener.listening_port(), &failure))
        << failure;
    ScriptedClient client(channel.plaintext_port());
    ASSERT_TRUE(client.connected());
    client.start();
    ASSERT_TRUE(client.send(announcement_bytes({"1-1", "1-2"})));
    ASSERT_TRUE(client.wait_received(8, 5000)) << "the first device's list request";

    const size_t events_before = standin::recorded_events().size();
    change_policy([] { set_policy(kDeviceRulesValue, {"deny class=09"}); });
    std::vector<std::string> applied;
    ASSERT_TRUE(wait_until([&] { return !(applied = events_since(events_before, EventId::policy_change_applied)).empty(); }));
    EXPECT_EQ(applied[0], "2|0") << "both devices judged, none refused";
    EXPECT_TRUE(events_since(events_before, EventId::device_refused).empty());

    // The first is not in the list: its session hands the channel on to the second.
    const DeviceRecord second = make_device("1-2", 1, 3, 1);
    const std::string only_second = device_list_reply_bytes({{second, {kVendorInterface}}});
    client.answer(kOpDeviceListRequest, only_second);
    client.answer(kOpImportRequest, import_reply_bytes(second));
    ASSERT_TRUE(client.send(only_second));
    EXPECT_TRUE(wait_until([&] { return driver.plugin_records().size() == 1; }, 10000)) << "the second is plugged in";
    client.close();
    channel.close();
}

// A change seen after the watch listed the live devices but before a device's
// plug-in (the service's watch still to judge it): the device is judged again
// before the plug-in, and one the policy in force refuses is not plugged in.
TEST_F(PolicyAtPlugInTest, AChangeSeenBeforeThePlugInIsJudgedBeforeIt) {
    ScriptedClient client(listener.listening_port());
    ASSERT_TRUE(client.connected());
    client.answer(kOpDeviceListRequest, device_list_reply_bytes({{kDevice, {kVendorInterface}}}));
    client.start();
    ASSERT_TRUE(client.send(announcement_bytes({"1-1"})));
    ASSERT_TRUE(wait_until([&] {
        const std::vector<uint16_t> requests = client.requests();
        return std::count(requests.begin(), requests.end(), kOpImportRequest) == 1;
    })) << "its import request";
    const size_t events_before = standin::recorded_events().size();
    set_policy(kAllowedClientsValue, {"10.0.0.0/8"});
    note_policy_change();  // seen; no watch judges the live devices in this test
    ASSERT_TRUE(client.send(import_reply_bytes(kDevice)));
    EXPECT_TRUE(client.wait_closed_by_service(10000));
    std::vector<std::string> refused;
    EXPECT_TRUE(wait_until([&] { return !(refused = events_since(events_before, EventId::device_refused)).empty(); }));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("|after a policy change|outside AllowedClients|plain"), std::string::npos) << refused[0];
    EXPECT_EQ(driver.plugin_records().size(), 0u);
}

// Over TLS a client's devices count against its certificate's share, from
// whatever addresses it connects: 16 devices of one certificate from 8 other
// addresses leave it no room, while another certificate from the same address
// is served.
TEST_F(PolicyAtPlugInTest, ATlsClientsShareIsItsCertificatesAcrossAddresses) {
    require_tls({"sha256=" + hex(pki.client.sha256), "issuer-sha256=" + hex(pki.other_ca.sha256)});
    for (unsigned i = 0; i < kDefaultMaxDevicesPerClient; ++i) {
        const std::string address = "127.0.0." + std::to_string(2 + i % 8);
        listener.register_device(
            (new StubDevice("0-" + std::to_string(i), nullptr, address.c_str()))->plugged()->of_certificate(pki.client.sha256));
    }
    struct Case {
        const char* what;
        const TestCertificate* certificate;
        std::vector<const TestCertificate*> chain;
        bool served;
    };
    const Case cases[] = {
        {"the certificate that holds its share elsewhere", &pki.client, {}, false},
        {"another certificate", &pki.stranger, {&pki.other_ca}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        throttle_clock.next_interval();
        const size_t events_before = standin::recorded_events().size();
        SecuredChannel channel;
        std::string failure;
        ASSERT_TRUE(channel.open(client_settings(*c.certificate, c.chain), "127.0.0.1", listener.listening_port(),
                                 &failure))
            << failure;
        ScriptedClient client(channel.plaintext_port());
        ASSERT_TRUE(client.connected());
        client.start();
        ASSERT_TRUE(client.send(announcement_bytes({"5-1"})));
        if (c.served) {
            EXPECT_TRUE(client.wait_received(8, 5000)) << "its device list request";
        } else {
            EXPECT_TRUE(client.wait_closed_by_service(10000));
            std::vector<std::string> refused;
            EXPECT_TRUE(wait_until([&] { return !(refused = events_since(events_before, EventId::device_refused)).empty(); }));
            ASSERT_FALSE(refused.empty());
            EXPECT_NE(refused[0].find("|at the announcement|1 record over the client's share of 16 devices|"),
                      std::string::npos)
                << refused[0];
        }
        client.close();
        channel.close();
    }
}

}  // namespace
