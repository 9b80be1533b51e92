// What an administrator sees of the secure channel and of the driver: the
// status's lines and JSON with TLS required (the desktop's certificate found,
// missing, keyless, expiring, expired; pins that cannot be used), the start
// event's inserts, the certificate's warnings and errors on a clock the test
// moves, and a missing virtual host-controller driver said once per streak.
#include "host/device_scripts.h"
#include "host/host_fixture.h"
#include "kestro/service_host/service.h"
#include "log/event_log.h"
#include "log/log.h"
#include "log/utc_time.h"
#include "peers/scripted_client.h"
#include "peers/test_certificates.h"
#include "policy_registry/policy_registry.h"
#include "policy_watch/certificate_watch.h"
#include "status/status_command.h"
#include "status/status_pipe.h"
#include "status/status_report.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

using namespace peers;

namespace {

constexpr int64_t kDay = 86400;

std::string hex(const Sha256Thumbprint& t) { return thumbprint_hex(t.data(), t.size()); }
std::string hex(const Sha1Thumbprint& t) { return thumbprint_hex(t.data(), t.size()); }
std::string dword(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

// The wall clock in the test's hand while the object lives.
std::atomic<int64_t> g_now{0};
class MovedClock {
public:
    explicit MovedClock(int64_t now) {
        g_now = now;
        set_wall_clock([] { return g_now.load(); });
    }
    ~MovedClock() { set_wall_clock(nullptr); }
    void set(int64_t now) { g_now = now; }
    void advance(int64_t seconds) { g_now += seconds; }
};

// The desktop's certificate of these tests: from the test CA, valid a year and
// a day from when it was made (EC: made at once).
const TestCertificate& desktop_certificate() {
    static const TestCertificate made = [] {
        CertificateRequest request;
        request.common_name = "desktop.status.test";
        request.not_after = 366L * 24 * 3600;
        return make_test_certificate(request, &test_pki().ca);
    }();
    return made;
}

void require_tls(const Sha1Thumbprint& service_certificate, const std::vector<std::string>& pins) {
    standin::registry_set_value(kPolicyKeyPath, kServiceCertificateValue, REG_SZ,
                                hex(service_certificate) + std::string(1, '\0'));
    set_policy(kClientCertificatesValue, pins);
    standin::registry_set_value(kPolicyKeyPath, kRequireEncryptionValue, REG_DWORD, dword(1));
}

// One pin of each kind.
std::vector<std::string> two_pins() {
    return {"sha256=" + hex(test_pki().client.sha256), "# the CA\nissuer-sha256=" + hex(test_pki().ca.sha256)};
}

class ChannelStatusTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        ASSERT_FALSE(desktop().certificate_pem.empty());
        note_driver_opened();  // no streak of an earlier test's
        ASSERT_TRUE(standin::add_machine_certificate(desktop().certificate_pem, desktop().key_pem));
        not_after = look_up_service_certificate(desktop().sha1).not_after;
        // Made within the last minutes, valid a year and a day from then.
        const int64_t made = not_after - 366 * kDay;
        ASSERT_LE(made, static_cast<int64_t>(std::time(nullptr)));
        ASSERT_GE(made, static_cast<int64_t>(std::time(nullptr)) - 3600);
    }
    static const TestCertificate& desktop() { return desktop_certificate(); }
    // The text's lines from MaxDevicesPerClient on, as the status pipe reads them now.
    static std::string channel_lines() {
        const std::string text = status_text(take_status_snapshot(nullptr));
        const size_t at = text.find("policy: MaxDevicesPerClient");
        return at == std::string::npos ? text : text.substr(at);
    }
    int64_t not_after = 0;
};

// ---- the status -----------------------------------------------------------------------

TEST_F(ChannelStatusTest, TheChannelAsTheStatusShowsIt) {
    const std::string sha1 = hex(desktop().sha1);
    const std::string until = utc_time_text(not_after, false);
    const std::string found = "    ServiceCertificate sha1=" + sha1 + ", \"CN=desktop.status.test\", sha256=" +
                              hex(desktop().sha256) + ", valid until " + until + ", found with its private key\n";
    const std::string head = "policy: MaxDevicesPerClient not set (16, the default)\n"
                             "policy: RequireEncryption 1 (TLS on every connection)\n";
    const std::string pins = "    ClientCertificates 1 certificate pin, 1 issuer pin\n";
    const std::string json_found = "\"service_certificate\":{\"state\":\"set\",\"problem\":null,\"sha1\":\"" + sha1 +
                                   "\",\"lookup\":\"found\",\"subject\":\"CN=desktop.status.test\",\"sha256\":\"" +
                                   hex(desktop().sha256) + "\",\"valid_from\":\"";
    const std::string json_pins =
        "\"client_certificates\":{\"state\":\"set\",\"certificate_pins\":1,\"issuer_pins\":1,\"problem\":null}";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int64_t before_end;  // the clock: this long before the certificate's end
        std::string lines;
        std::vector<std::string> json;  // parts of the document
    };
    const Case cases[] = {
        {"no policy: plain", [] {}, 365 * kDay,
         "policy: MaxDevicesPerClient not set (16, the default)\npolicy: RequireEncryption not set (plain)\n",
         {"\"require_encryption\":{\"state\":\"not set\",\"value\":null,\"problem\":null},"
          "\"service_certificate\":null,\"client_certificates\":null}"}},
        {"RequireEncryption 0 and a share of 4",
         [] {
             standin::registry_set_value(kPolicyKeyPath, kRequireEncryptionValue, REG_DWORD, dword(0));
             standin::registry_set_value(kPolicyKeyPath, kMaxDevicesPerClientValue, REG_DWORD, dword(4));
         },
         365 * kDay, "policy: MaxDevicesPerClient 4\npolicy: RequireEncryption 0 (plain)\n",
         {"\"max_devices_per_client\":{\"state\":\"set\",\"devices\":4,\"problem\":null}",
          "\"require_encryption\":{\"state\":\"set\",\"value\":0,\"problem\":null}"}},
        {"RequireEncryption and MaxDevicesPerClient that cannot be used",
         [] {
             standin::registry_set_value(kPolicyKeyPath, kRequireEncryptionValue, REG_DWORD, dword(2));
             standin::registry_set_value(kPolicyKeyPath, kMaxDevicesPerClientValue, REG_DWORD, dword(0));
         },
         365 * kDay,
         "policy: MaxDevicesPerClient unusable\n"
         "    MaxDevicesPerClient cannot be used, no device is taken: ",
         {"\"max_devices_per_client\":{\"state\":\"unusable\",\"devices\":null,\"problem\":\"",
          "\"require_encryption\":{\"state\":\"unusable\",\"value\":null,\"problem\":\""}},
        {"found, a year to go", [&] { require_tls(desktop().sha1, two_pins()); }, 365 * kDay, head + found + pins,
         {json_found, "\"condition\":\"usable\",\"days_left\":365}", json_pins}},
        {"expiring in 12 days", [&] { require_tls(desktop().sha1, two_pins()); }, 12 * kDay + 3600,
         head + found + "    the desktop's certificate expires in 12 days (" + until +
             "): then every client is refused\n" + pins,
         {json_found, "\"condition\":\"expiring\",\"days_left\":12}"}},
        {"expired a second ago", [&] { require_tls(desktop().sha1, two_pins()); }, -1,
         head + found + "    the desktop's certificate expired on " + until + ": every client is refused\n" + pins,
         {json_found, "\"condition\":\"expired\",\"days_left\":null}"}},
        {"not in the store", [&] { require_tls(test_pki().client.sha1, two_pins()); }, 365 * kDay,
         head + "    ServiceCertificate sha1=" + hex(test_pki().client.sha1) +
             ", not in the local machine's Personal store\n"
             "    the desktop's certificate cannot be used, every client is refused: not in the local machine's "
             "Personal store\n" +
             pins,
         {"\"lookup\":\"not in the local machine's Personal store\",\"subject\":null,\"sha256\":null,"
          "\"valid_from\":null,\"valid_until\":null,\"condition\":\"unusable\",\"days_left\":null}"}},
        {"in the store without its key",
         [&] {
             ASSERT_TRUE(standin::add_machine_certificate(test_pki().stranger.certificate_pem, ""));
             require_tls(test_pki().stranger.sha1, two_pins());
         },
         365 * kDay, "", {"\"lookup\":\"without its private key\",\"subject\":\"CN=", "\"condition\":\"unusable\""}},
        {"a pin line that cannot be used",
         [&] { require_tls(desktop().sha1, {"sha256=" + hex(test_pki().client.sha256), "issuer-sha256=12"}); },
         365 * kDay,
         head + found + "    ClientCertificates cannot be used, every client is refused: entry 2 stops at position ",
         {"\"client_certificates\":{\"state\":\"unusable\",\"certificate_pins\":null,\"issuer_pins\":null,"
          "\"problem\":\"entry 2 stops at position "}},
        {"no pin at all, no ServiceCertificate",
         [&] {
             require_tls(desktop().sha1, {"# nobody yet"});
             standin::registry_delete_value(kPolicyKeyPath, kServiceCertificateValue);
         },
         365 * kDay,
         head +
             "    ServiceCertificate cannot be used, every client is refused: it is missing while RequireEncryption "
             "is 1\n"
             "    ClientCertificates cannot be used, every client is refused: it holds no pin, so it accepts no "
             "client\n",
         {"\"service_certificate\":{\"state\":\"not set\",\"problem\":\"it is missing while RequireEncryption is "
          "1\",\"sha1\":null,"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::registry_clear();
        c.arrange();
        MovedClock clock(not_after - c.before_end);
        const std::string lines = channel_lines();
        if (c.lines.empty()) {
            EXPECT_NE(lines.find(", found without its private key\n    the desktop's certificate cannot be used, "
                                 "every client is refused: it is without its private key\n"),
                      std::string::npos)
                << lines;
        } else {
            EXPECT_EQ(lines.substr(0, c.lines.size()), c.lines);
        }
        const std::string json = status_json(take_status_snapshot(nullptr));
        for (const std::string& part : c.json) EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
        EXPECT_EQ(count_of(json, "\n"), 1u) << json;
    }
}

// ---- the certificate's end --------------------------------------------------------------

// The watch on a clock the test moves: silent while a month is left; then a
// warning at once and once a day; one error once it has expired, another
// once it has left the store; nothing once TLS is no longer required.
TEST_F(ChannelStatusTest, TheCertificatesEndIsAnnouncedOnceADayThenOnce) {
    require_tls(desktop().sha1, two_pins());
    ASSERT_TRUE(event_log_open());
    const size_t from = standin::recorded_events().size();
    MovedClock clock(not_after - 31 * kDay);
    CertificateWatch watch;
    watch.check();  // a month and a day: nothing
    clock.set(not_after - 20 * kDay);
    watch.check();  // the first warning
    clock.advance(kDay - 1);
    watch.check();  // not a day after it
    clock.advance(1);
    watch.check();  // a day after it: the second
    clock.set(not_after + 1);
    watch.check();  // expired: the error
    clock.advance(3 * kDay);
    watch.check();  // said already
    standin::clear_machine_certificates();
    watch.check();  // it left the store: said once more, for the new reason
    watch.check();
    standin::registry_set_value(kPolicyKeyPath, kRequireEncryptionValue, REG_DWORD, dword(0));
    watch.check();  // plain: nothing to say
    event_log_close();  // everything queued is written

    const std::string sha1 = hex(desktop().sha1);
    const std::string until = utc_time_text(not_after, false);
    EXPECT_EQ(events_since(from, EventId::certificate_expiring),
              (std::vector<std::string>{sha1 + "|\"CN=desktop.status.test\"|" + until + "|20",
                                        sha1 + "|\"CN=desktop.status.test\"|" + until + "|19"}));
    EXPECT_EQ(events_since(from, EventId::certificate_unusable),
              (std::vector<std::string>{sha1 + "|\"CN=desktop.status.test\"|it expired on " + until,
                                        sha1 + "|(not in the store)|not in the local machine's Personal store"}));
    for (const standin::RecordedEvent& e : standin::recorded_events()) {
        if (e.id == static_cast<DWORD>(EventId::certificate_expiring)) {
            EXPECT_EQ(e.type, EVENTLOG_WARNING_TYPE);
        } else if (e.id == static_cast<DWORD>(EventId::certificate_unusable)) {
            EXPECT_EQ(e.type, EVENTLOG_ERROR_TYPE);
        }
    }
}

// A certificate renewed after the warning (another thumbprint, usable) ends
// the warnings; the clock set back warns again rather than waiting a day.
TEST_F(ChannelStatusTest, ARenewedCertificateEndsTheWarnings) {
    require_tls(desktop().sha1, two_pins());
    ASSERT_TRUE(event_log_open());
    const size_t from = standin::recorded_events().size();
    MovedClock clock(not_after - 10 * kDay);
    CertificateWatch watch;
    watch.check();
    clock.advance(-3600);  // set back
    watch.check();
    CertificateRequest request;
    request.common_name = "renewed.status.test";
    request.not_after = 366L * 24 * 3600;
    const TestCertificate renewed = make_test_certificate(request, &test_pki().ca);
    ASSERT_TRUE(standin::add_machine_certificate(renewed.certificate_pem, renewed.key_pem));
    const int64_t renewed_end = look_up_service_certificate(renewed.sha1).not_after;
    clock.set(renewed_end - 100 * kDay);
    require_tls(renewed.sha1, two_pins());
    watch.check();
    clock.advance(2 * kDay);
    watch.check();
    event_log_close();
    EXPECT_EQ(events_since(from, EventId::certificate_expiring).size(), 2u);
    EXPECT_TRUE(events_since(from, EventId::certificate_unusable).empty());
}

// ---- the whole service ------------------------------------------------------------------

class ChannelServiceTest : public WholeServiceTest {
protected:
    void SetUp() override {
        WholeServiceTest::SetUp();
        standin::ServiceEntry entry;  // as the control manager knows it before it starts it
        entry.service_type = SERVICE_WIN32_OWN_PROCESS;
        entry.current_state = SERVICE_STOPPED;
        standin::scm_database_put(kServiceName, entry);
        ASSERT_TRUE(standin::add_machine_certificate(desktop_certificate().certificate_pem,
                                                     desktop_certificate().key_pem));
        not_after = look_up_service_certificate(desktop_certificate().sha1).not_after;
    }
    void TearDown() override {
        standin::scm_database_clear();
        WholeServiceTest::TearDown();
    }
    int64_t not_after = 0;
};

// Started with a certificate that ends in 12 days: event 1000 names the
// channel, the warning comes at the start; the clock moved past the end, the
// wait loop says within seconds that it has expired, as the status does.
TEST_F(ChannelServiceTest, TheStartEventAndTheWaitLoopSayWhatTheStatusSays) {
    require_tls(desktop_certificate().sha1, two_pins());
    MovedClock clock(not_after - 12 * kDay - 3600);
    const size_t from = standin::recorded_events().size();
    standin::ScmProcess process(run_service_process);
    ASSERT_TRUE(process.wait_for_state(SERVICE_RUNNING));
    ASSERT_TRUE(wait_until([&] { return events_since(from, EventId::certificate_expiring).size() == 1; }, 10000));
    const std::vector<std::string> started = events_since(from, EventId::service_started);
    ASSERT_EQ(started.size(), 1u);
    const std::string sha1 = hex(desktop_certificate().sha1);
    const std::string until = utc_time_text(not_after, false);
    EXPECT_EQ(started[0], "9527|DeviceRules not set, AllowedClients not set|1 (TLS on every connection)|sha1=" + sha1 +
                              ", \"CN=desktop.status.test\", sha256=" + hex(desktop_certificate().sha256) +
                              ", valid until " + until + ", found with its private key; it expires in 12 days (" +
                              until + "): then every client is refused|1 certificate pin, 1 issuer pin|not set (16, "
                              "the default)");
    ASSERT_TRUE(wait_until([] { return ask_status(false).exit_code == kStatusAnswered; }));
    EXPECT_NE(ask_status(false).document.find("    the desktop's certificate expires in 12 days"), std::string::npos);

    clock.set(not_after + 60);
    ASSERT_TRUE(wait_until([&] { return events_since(from, EventId::certificate_unusable).size() == 1; }, 10000));
    EXPECT_EQ(events_since(from, EventId::certificate_unusable)[0],
              sha1 + "|\"CN=desktop.status.test\"|it expired on " + until);
    EXPECT_NE(ask_status(false).document.find("    the desktop's certificate expired on " + until), std::string::npos);
    EXPECT_EQ(process.control(SERVICE_CONTROL_STOP), (DWORD)NO_ERROR);
    ASSERT_TRUE(process.wait_for_exit());
    EXPECT_EQ(events_since(from, EventId::certificate_expiring).size(), 1u);
    EXPECT_EQ(events_since(from, EventId::certificate_unusable).size(), 1u);
    const std::string logged = read_file(folder.file(kLogFileName));
    EXPECT_EQ(count_of(logged, "the desktop's certificate sha1=" + sha1 + " expires on "), 1u) << logged;
    EXPECT_EQ(count_of(logged, "the desktop's certificate sha1=" + sha1 + " cannot be used"), 1u) << logged;
}

// ---- the driver ---------------------------------------------------------------------------

// Without the driver every device's connection is closed, as ever; the first
// of a streak is said (a log line, event 5005), the status says so while it
// lasts, and a device plugged in ends the streak, so that the next failure is
// said again.
class MissingDriverTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        note_driver_opened();
        standin::set_module_path(folder.windows() + "\\nxrservice.exe");
        log_init();
        ASSERT_TRUE(event_log_open());
        driver.set_port(3);
        listener = std::make_unique<ProbedListener>();
        ASSERT_NE(listener->start(), -1);
    }
    void TearDown() override {
        listener.reset();
        event_log_close();
        standin::set_setup_devices({});
        log_close();
        note_driver_opened();
        StandinTest::TearDown();
    }
    // A client that lists and imports "1-1" and announces it; true when the
    // service closed its connection.
    bool announce_and_see_closed() {
        ScriptedClient client(listener->listening_port());
        const DeviceRecord device = make_device("1-1", 1, 2, 1);
        client.answer(0x8005, device_list_reply_bytes({{device, {InterfaceRecord{0xff, 0, 0, 0}}}}));
        client.answer(0x8003, import_reply_bytes(device));
        client.start();
        if (!client.send(announcement_bytes({"1-1"}))) return false;
        return client.wait_closed_by_service(10000);
    }
    std::string status() { return status_text(take_status_snapshot(listener.get())); }

    WinsockSession winsock;
    ScratchFolder folder;
    standin::ScriptedDriver driver{kRedirectDriverPath};
    std::unique_ptr<ProbedListener> listener;
};

TEST_F(MissingDriverTest, EachStreakIsSaidOnceAndTheStatusShowsIt) {
    const size_t from = standin::recorded_events().size();
    // No device of the driver's interface class.
    ASSERT_TRUE(announce_and_see_closed());
    ASSERT_TRUE(announce_and_see_closed());
    const std::string lookup_said = "the lookup found no driver interface";
    ASSERT_TRUE(wait_until([&] { return events_since(from, EventId::driver_unavailable).size() == 1; }));
    std::string shown = status();
    EXPECT_NE(shown.find("\nno virtual host-controller driver: " + lookup_said + " (error "), std::string::npos)
        << shown;
    EXPECT_NE(status_json(take_status_snapshot(listener.get())).find("\"driver\":{\"missing\":true,\"step\":\"lookup\""),
              std::string::npos);
    // Its interface listed, its path opening nothing: the same streak.
    standin::set_setup_devices({standin::SetupDevice{{"root\\NXRUSBRedirect"}, false, "\\\\?\\gone"}});
    ASSERT_TRUE(announce_and_see_closed());
    // The driver there: the device is plugged in, the streak over.
    standin::set_setup_devices({standin::SetupDevice{{"root\\NXRUSBRedirect"}, false, kRedirectDriverPath}});
    {
        std::unique_ptr<ScriptedClient> client = plug_device(listener->listening_port(), driver);
        EXPECT_EQ(status().find("no virtual host-controller driver"), std::string::npos);
        client->close();
        ASSERT_TRUE(wait_until([&] { return driver.unplug_records().size() == 1; }, 10000));
    }
    // The path gone again: a new streak, said at the open.
    standin::set_setup_devices({standin::SetupDevice{{"root\\NXRUSBRedirect"}, false, "\\\\?\\gone"}});
    ASSERT_TRUE(announce_and_see_closed());
    event_log_close();
    const std::vector<std::string> said = events_since(from, EventId::driver_unavailable);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[0].rfind(lookup_said + "|", 0), 0u) << said[0];
    EXPECT_EQ(said[1], "the driver interface cannot be opened|" + std::to_string(ERROR_FILE_NOT_FOUND) +
                           "|its device went away");
    shown = status();
    EXPECT_NE(shown.find("no virtual host-controller driver: the driver interface cannot be opened (error 2: its "
                         "device went away) since "),
              std::string::npos)
        << shown;
    const std::string logged = read_file(folder.file(kLogFileName));
    EXPECT_EQ(count_of(logged, "no virtual host-controller driver: "), 2u) << logged;
    EXPECT_EQ(driver.plugin_records().size(), 1u) << "only the device with the driver there";
}

}  // namespace
