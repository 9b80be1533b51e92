// The administrator's policy at work on the stand-in: reading it from the
// registry, and each of its checks refusing and allowing: the client's address
// at accept, the device list, the import reply and the descriptor replies the
// relay forwards.
#include "driver/driver_interface.h"
#include "host/device_scripts.h"
#include "host/host_fixture.h"
#include "kestro/listener/kestro_rdp.h"
#include "policy_registry/policy_registry.h"
#include "policy_watch/policy_watch.h"
#include "log/log.h"
#include "log/report_throttle.h"
#include "relay/device_admission.h"
#include "relay/relay.h"
#include "peers/scripted_client.h"
#include "peers/emulated_client.h"
#include "peers/usb_device_emulator.h"
#include "peers/virtual_host.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

using namespace peers;

namespace {

const InterfaceRecord kVendorInterface{0xff, 0, 0, 0};
const InterfaceRecord kKeyboardInterface{3, 1, 1, 0};
const ConnectionRecord kNoConnection = {};

class PolicyTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        standin::set_module_path(folder.windows() + "\\nxrservice.exe");
        log_init();
        standin::shorten_wait(60000, 300);  // workers left waiting on a test's client
    }
    void TearDown() override {
        log_close();
        StandinTest::TearDown();
    }
    std::string log_text() {
        log_close();  // flushed
        const std::string text = read_file(folder.file(kLogFileName));
        log_init();
        return text;
    }
    WinsockSession winsock;
    ScratchFolder folder;
    ThrottleClock throttle_clock;  // each refusal a test expects is the first of its interval
};

// ---- reading ------------------------------------------------------------------

TEST_F(PolicyTest, ReadingTheValues) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        PolicyState state;
        size_t rules;
        const char* logged;  // in the line that says why, or null: nothing logged
    };
    const Case cases[] = {
        {"no key", [] {}, PolicyState::absent, 0, nullptr},
        {"the key without the value", [] { standin::registry_create_key(kPolicyKeyPath); }, PolicyState::absent, 0,
         nullptr},
        {"the other value alone", [] { set_policy(kAllowedClientsValue, {"10.0.0.0/8"}); }, PolicyState::absent, 0,
         nullptr},
        {"present", [] { set_policy(kDeviceRulesValue, {"deny class=03", "", "allow"}); }, PolicyState::usable, 2,
         nullptr},
        {"present and empty", [] { set_policy(kDeviceRulesValue, {}); }, PolicyState::usable, 0, nullptr},
        {"a last string without its NUL",
         [] { standin::registry_set_value(kPolicyKeyPath, kDeviceRulesValue, REG_MULTI_SZ, std::string("deny")); },
         PolicyState::usable, 1, nullptr},
        {"the wrong type",
         [] { standin::registry_set_value(kPolicyKeyPath, kDeviceRulesValue, REG_SZ, std::string("deny\0", 5)); },
         PolicyState::unusable, 0, "DeviceRules cannot be used, everything it governs is refused: its type is 1"},
        {"an entry that does not parse", [] { set_policy(kDeviceRulesValue, {"deny class=09", "", "deny clas=03"}); },
         PolicyState::unusable, 0,
         "DeviceRules cannot be used, everything it governs is refused: entry 2 stops at position 5"},
        {"a read that fails",
         [] {
             set_policy(kDeviceRulesValue, {"deny"});
             standin::fail_call("RegQueryValueExA", 1, ERROR_ACCESS_DENIED);
         },
         PolicyState::unusable, 0, "it cannot be read (error 5)"},
        {"a key that cannot be opened",
         [] {
             set_policy(kDeviceRulesValue, {"deny"});
             standin::fail_call("RegOpenKeyExA", 1, ERROR_ACCESS_DENIED);
         },
         PolicyState::unusable, 0, "the key cannot be opened (error 5)"},
        {"larger than any list",
         [] {
             set_policy(kDeviceRulesValue, std::vector<std::string>(kPolicyValueMaxBytes / 5 + 1, "deny"));
         },
         PolicyState::unusable, 0, "more than 65536"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::registry_clear();
        c.arrange();
        const std::string before = log_text();
        const DeviceRulesPolicy policy = read_device_rules();
        EXPECT_EQ(policy.state, c.state);
        EXPECT_EQ(policy.rules.size(), c.rules);
        const std::string logged = log_text().substr(before.size());
        if (c.logged == nullptr) {
            EXPECT_EQ(logged, "");
        } else {
            EXPECT_EQ(count_of(logged, "\n"), 1u) << logged;
            EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        }
        EXPECT_EQ(standin::registry_open_keys(), 0u);
    }
    // The 32-bit service on 64-bit Windows reads the key Group Policy writes.
    for (REGSAM access : standin::registry_open_access()) EXPECT_EQ(access, KEY_READ | KEY_WOW64_64KEY);
}

// RequireEncryption and the two values it needs, as the registry may hold
// them: plain only when it is 0 or absent; with it, anything short of a usable
// thumbprint and at least one pin refuses every client (never plain), and the
// value to blame is named once.
TEST_F(PolicyTest, ReadingTheEncryptionValues) {
    auto dword = [](uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); };
    const std::string thumbprint = "0123456789abcdef0123 456789ABCDEF01234567";
    const std::string pin = "sha256=" + std::string(64, 'a');
    auto require = [&](const std::string& bytes, DWORD type = REG_DWORD) {
        standin::registry_set_value(kPolicyKeyPath, kRequireEncryptionValue, type, bytes);
    };
    auto service = [&](const std::string& text, DWORD type = REG_SZ) {
        standin::registry_set_value(kPolicyKeyPath, kServiceCertificateValue, type, text + std::string(1, '\0'));
    };
    auto both = [&] {
        service(thumbprint);
        set_policy(kClientCertificatesValue, {pin, "# a comment", "issuer-sha256=" + std::string(64, 'B')});
    };
    struct Case {
        const char* what;
        std::function<void()> arrange;
        PolicyState state;
        const char* blamed;  // the value named as unusable, or null
        const char* logged;  // in the line that says why, or null: nothing logged
    };
    const Case cases[] = {
        {"no key", [] {}, PolicyState::absent, nullptr, nullptr},
        {"absent, the others set", [&] { both(); }, PolicyState::absent, nullptr, nullptr},
        {"0, the others unusable",
         [&] {
             require(dword(0));
             service("not hex");
         },
         PolicyState::absent, nullptr, nullptr},
        {"1 with both", [&] { require(dword(1)), both(); }, PolicyState::usable, nullptr, nullptr},
        {"2", [&] { require(dword(2)), both(); }, PolicyState::unusable, "RequireEncryption", "it is 2, neither 0 nor 1"},
        {"a string \"1\"", [&] { require("1", REG_SZ), both(); }, PolicyState::unusable, "RequireEncryption",
         "its type is 1, not REG_DWORD"},
        {"eight bytes", [&] { require(dword(1) + dword(0)), both(); }, PolicyState::unusable,
         "RequireEncryption", "it holds 8 bytes, not 4"},
        {"a read that fails",
         [&] {
             require(dword(1)), both();
             standin::fail_call("RegQueryValueExA", 1, ERROR_ACCESS_DENIED, 2);  // both reads
         },
         PolicyState::unusable, "RequireEncryption", "it cannot be read (error 5)"},
        {"1 without ServiceCertificate",
         [&] {
             require(dword(1));
             set_policy(kClientCertificatesValue, {pin});
         },
         PolicyState::unusable, "ServiceCertificate", "it is missing while RequireEncryption is 1"},
        {"a thumbprint one digit short",
         [&] {
             require(dword(1)), both();
             service(thumbprint.substr(1));
         },
         PolicyState::unusable, "ServiceCertificate", "it stops at position"},
        {"a thumbprint as REG_MULTI_SZ",
         [&] {
             require(dword(1)), both();
             set_policy(kServiceCertificateValue, {thumbprint});
         },
         PolicyState::unusable, "ServiceCertificate", "its type is 7, not REG_SZ"},
        {"1 without ClientCertificates",
         [&] {
             require(dword(1));
             service(thumbprint);
         },
         PolicyState::unusable, "ClientCertificates", "it is missing while RequireEncryption is 1"},
        {"pins that are only comments",
         [&] {
             require(dword(1)), both();
             set_policy(kClientCertificatesValue, {"# nobody yet", ""});
         },
         PolicyState::unusable, "ClientCertificates", "it holds no pin, so it accepts no client"},
        {"a pin that does not parse",
         [&] {
             require(dword(1)), both();
             set_policy(kClientCertificatesValue, {pin, "sha1=" + std::string(40, 'a')});
         },
         PolicyState::unusable, "ClientCertificates", "entry 2 stops at position 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::registry_clear();
        c.arrange();
        const std::string before = log_text();
        const EncryptionPolicy policy = read_encryption_policy();
        EXPECT_EQ(policy.state, c.state);
        EXPECT_EQ(policy.unusable_value, c.blamed ? c.blamed : "");
        if (c.state == PolicyState::usable) {
            EXPECT_EQ(thumbprint_hex(policy.service_certificate.data(), policy.service_certificate.size()),
                      "0123456789abcdef0123456789abcdef01234567");
            ASSERT_EQ(policy.pins.size(), 2u);
            EXPECT_EQ(policy.pins[1].kind, PinKind::issuer);
        } else {
            EXPECT_TRUE(policy.pins.empty());
        }
        const EncryptionPolicy again = read_encryption_policy();  // the same value: quiet
        EXPECT_EQ(again.state, c.state);
        const std::string logged = log_text().substr(before.size());
        if (c.logged == nullptr) {
            EXPECT_EQ(logged, "");
        } else {
            EXPECT_EQ(count_of(logged, "\n"), 1u) << logged;
            EXPECT_NE(logged.find(std::string(c.blamed) + " cannot be used"), std::string::npos) << logged;
            EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        }
        EXPECT_EQ(standin::registry_open_keys(), 0u);
    }
}

TEST_F(PolicyTest, AnUnusableValueIsReportedOncePerChange) {
    const std::string line = "AllowedClients cannot be used";
    auto reads = [&](int times) {
        for (int i = 0; i < times; ++i) EXPECT_EQ(read_allowed_clients().state == PolicyState::unusable, true);
        return count_of(log_text(), line);
    };
    set_policy(kAllowedClientsValue, {"10.0.0.0/8", "fe80::1"});
    EXPECT_EQ(reads(3), 1u);
    set_policy(kAllowedClientsValue, {"10.0.0.0/8", "10.0.0.1/8"});
    EXPECT_EQ(reads(3), 2u);
    EXPECT_NE(log_text().find("entry 2 stops at position 9 (the address has bits set beyond its prefix length): "
                              "\"10.0.0.1/8\""),
              std::string::npos);
    set_policy(kAllowedClientsValue, {"10.0.0.0/8"});
    EXPECT_EQ(read_allowed_clients().state, PolicyState::usable);
    set_policy(kAllowedClientsValue, {"10.0.0.0/8", "10.0.0.1/8"});
    EXPECT_EQ(reads(2), 3u);  // the same fault again, after a usable value: reported again
    standin::fail_call("RegQueryValueExA", 1, ERROR_ACCESS_DENIED, 4);
    EXPECT_EQ(reads(2), 4u);
}

// ---- the client's address -------------------------------------------------------

TEST_F(PolicyTest, AClientOutsideAllowedClientsIsClosedBeforeAnythingIsRead) {
    struct Case {
        const char* what;
        std::vector<std::string> allowed;  // empty: no value
        bool served;
    };
    const Case cases[] = {
        {"no value", {}, true},
        {"loopback listed", {"192.0.2.0/24", "127.0.0.0/8"}, true},
        {"loopback left out", {"192.0.2.0/24"}, false},
        {"an entry that cannot be used", {"127.0.0.1", "localhost"}, false},
    };
    auto listener = std::make_unique<KestroRDP>(&kNoConnection, 0);
    ASSERT_NE(listener->start(), -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        throttle_clock.next_interval();
        standin::registry_clear();
        if (!c.allowed.empty()) set_policy(kAllowedClientsValue, c.allowed);
        const std::string before = log_text();
        const unsigned options = standin::call_count("WSAIoctl");
        ScriptedClient client(listener->listening_port());
        ASSERT_TRUE(client.connected());
        client.answer(0x8005, device_list_reply_bytes({}));
        client.start();
        if (c.served) {
            ASSERT_TRUE(client.send(announcement_bytes({"1-1"})));
            EXPECT_TRUE(client.wait_closed_by_service(10000));
            EXPECT_EQ(client.requests(), std::vector<uint16_t>{0x8005});
            EXPECT_EQ(count_of(log_text().substr(before.size()), "client refused"), 0u);
        } else {
            // Nothing is sent: a connection that were read would wait for its
            // announcement until its deadline, 5 s.
            EXPECT_TRUE(client.wait_closed_by_service(2000));
            EXPECT_EQ(client.received(), "");
            EXPECT_EQ(standin::call_count("WSAIoctl"), options) << "not even its keepalive was set";
            const std::string logged = log_text().substr(before.size());
            EXPECT_EQ(count_of(logged, "client refused: 127.0.0.1:"), 1u) << logged;
        }
    }
    // The connection with which the listener's destruction wakes its own
    // accept is no client: it is not judged, and nothing is logged of it.
    set_policy(kAllowedClientsValue, {"192.0.2.0/24"});
    const std::string before = log_text();
    listener.reset();
    EXPECT_EQ(count_of(log_text().substr(before.size()), "client refused"), 0u);
}

// A connection from `from` (a loopback address, host order) to the listener on
// `port`; true once the service has closed it.
bool refused_from(uint32_t from, unsigned short port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(from);
    bool closed = false;
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            read_until_end(s, 5000, &closed);
    }
    closesocket(s);
    return closed;
}

// The refusal lines and the counts in `text`: how many refusals they account for.
unsigned refusals_accounted(const std::string& text, unsigned* lines) {
    std::istringstream in(text);
    const std::regex refusal(R"(.*:client_admitted:\d+ *: ERR: client refused: 127\.\d+\.\d+\.\d+:\d+, outside AllowedClients)");
    const std::regex count(R"(.*:client_admitted:\d+ *: ERR: client refused: (?:127\.\d+\.\d+\.\d+, )?(\d+) more suppressed in 60 s.*)");
    unsigned accounted = 0;
    *lines = 0;
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, refusal)) {
            ++accounted;
            ++*lines;
        } else if (std::regex_match(line, m, count)) {
            accounted += (unsigned)std::stoul(m[1]);
            ++*lines;
        }
    }
    return accounted;
}

// A host that connects again and again, refused each time, adds one line and
// a count per interval; and however far the log had grown, it and ".1" stay
// within their limit.
TEST_F(PolicyTest, AClientRefusedInALoopCannotFillTheLog) {
    constexpr unsigned kConnections = 3000;
    const std::string log_path = folder.file(kLogFileName);
    report_throttles_flush(true);  // nothing of an earlier test's
    log_close();
    std::string filler;
    while (filler.size() + 100 <= kLogRotateAboveBytes - 150) filler += std::string(99, 'f') + "\n";
    write_file(log_path, filler);  // two refusal lines from the limit
    log_init();
    set_policy(kAllowedClientsValue, {"192.0.2.0/24"});
    KestroRDP listener(&kNoConnection, 0);
    ASSERT_NE(listener.start(), -1);
    const unsigned short port = listener.listening_port();

    // What was written after the filler, in ".1" and the log.
    auto written = [&] {
        log_close();  // flushed
        const std::string both = read_file(log_path + ".1") + read_file(log_path);
        log_init();
        EXPECT_EQ(both.substr(0, filler.size()), filler);
        return both.substr(std::min(filler.size(), both.size()));
    };
    for (unsigned i = 0; i < kConnections; ++i) ASSERT_TRUE(refused_from(INADDR_LOOPBACK, port)) << i;
    std::string logged = written();
    EXPECT_EQ(count_of(logged, "client refused: 127.0.0.1:"), 1u) << "the first refusal of the interval";
    EXPECT_EQ(count_of(logged, "\n"), 1u) << logged.substr(0, 1000);

    throttle_clock.next_interval();
    ASSERT_TRUE(refused_from(INADDR_LOOPBACK, port));
    logged = written();
    EXPECT_EQ(read_file(log_path + ".1").substr(0, filler.size()), filler) << "the lines went past the limit: rotated";
    EXPECT_LE(file_size(log_path + ".1"), (long)kLogRotateAboveBytes);
    EXPECT_LE(file_size(log_path), (long)kLogRotateAboveBytes);
    EXPECT_EQ(count_of(logged, "client refused: 127.0.0.1, " + std::to_string(kConnections - 1) +
                                   " more suppressed in 60 s\n"),
              1u)
        << logged;
    unsigned lines = 0;
    EXPECT_EQ(refusals_accounted(logged, &lines), kConnections + 1);
    EXPECT_EQ(lines, 3u);
}

// A host with many addresses (127.0.1.x here), each refused a few times: a
// line for each address followed and the lines shared by those beyond them,
// then a count per address followed and one for the rest, whatever the
// number of addresses; every refusal is written or counted.
TEST_F(PolicyTest, RefusalsFromEverChangingAddressesAreHeldToTheAllowance) {
    constexpr unsigned kAddresses = 200;
    constexpr unsigned kEach = 3;
    set_policy(kAllowedClientsValue, {"192.0.2.0/24"});
    KestroRDP listener(&kNoConnection, 0);
    ASSERT_NE(listener.start(), -1);
    const unsigned short port = listener.listening_port();
    report_throttles_flush(true);  // nothing of an earlier test's
    const std::string before = log_text();
    for (unsigned a = 1; a <= kAddresses; ++a)
        for (unsigned i = 0; i < kEach; ++i) ASSERT_TRUE(refused_from(0x7f000100u + a, port)) << a;
    unsigned lines = 0;
    refusals_accounted(log_text().substr(before.size()), &lines);
    const unsigned allowance = kReportThrottleAddresses + kReportThrottleSharedLines;
    EXPECT_EQ(lines, allowance);

    throttle_clock.next_interval();
    report_throttles_flush(false);  // the counts of the interval: one per address followed, one for the rest
    const std::string after_flush = log_text().substr(before.size());
    refusals_accounted(after_flush, &lines);
    EXPECT_EQ(lines, allowance + kReportThrottleAddresses + 1) << after_flush;
    report_throttles_flush(true);  // the stop: nothing more
    const std::string logged = log_text().substr(before.size());
    EXPECT_EQ(refusals_accounted(logged, &lines), kAddresses * kEach) << logged;
    EXPECT_EQ(lines, allowance + kReportThrottleAddresses + 1) << logged;
}

// ---- the device list ------------------------------------------------------------

// Two devices on one connection; no driver, so an imported device is not
// plugged in, and the requests tell what the service asked of each.
TEST_F(PolicyTest, ADeviceRefusedAtTheListGetsNoImportAndTheNextDeviceGoesOn) {
    const ListedDevice keyboard{make_device("1-1", 1, 2, 1), {kKeyboardInterface}};
    const ListedDevice vendor{make_device("2-1", 1, 3, 1), {kVendorInterface}};
    const std::string list = device_list_reply_bytes({keyboard, vendor});
    struct Case {
        const char* what;
        std::vector<std::string> rules;  // empty: no value
        std::vector<uint16_t> requests;
        const char* import_for;
        const char* logged;  // the refusal, or null
        unsigned suppressed;  // refusals after the first on the connection: counted, not written
    };
    const Case cases[] = {
        {"no policy: the first is imported", {}, {0x8005, 0x8003}, "1-1", nullptr, 0},
        {"deny keyboards: the second is imported", {"deny class=03 subclass=01 # boot keyboards"},
         {0x8005, 0x8005, 0x8003}, "2-1",
         "device refused at the device list: client 127.0.0.1:", 0},
        {"an allow-list without keyboards", {"allow class=ff", "deny"}, {0x8005, 0x8005, 0x8003}, "2-1",
         ", bus \"1-1\", 1234:5678: rule 2 \"deny\"", 0},
        {"unusable rules refuse both, the second counted", {"deny class=3"}, {0x8005, 0x8005}, nullptr,
         ", bus \"1-1\", 1234:5678: DeviceRules cannot be used", 1},
    };
    KestroRDP listener(&kNoConnection, 0);
    ASSERT_NE(listener.start(), -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        throttle_clock.next_interval();
        standin::registry_clear();
        if (!c.rules.empty()) set_policy(kDeviceRulesValue, c.rules);
        const std::string before = log_text();
        ScriptedClient client(listener.listening_port());
        ASSERT_TRUE(client.connected());
        client.answer(0x8005, list);
        client.answer(0x8005, list);
        if (c.import_for != nullptr) client.answer(0x8003, import_reply_bytes(make_device(c.import_for, 1, 2, 1)));
        client.start();
        ASSERT_TRUE(client.send(announcement_bytes({"1-1", "2-1"})));
        EXPECT_TRUE(client.wait_closed_by_service(10000));
        EXPECT_EQ(client.requests(), c.requests);
        throttle_clock.next_interval();
        report_throttles_flush(false);  // as the service thread does: the counts now due
        const std::string logged = log_text().substr(before.size());
        if (c.logged == nullptr) {
            EXPECT_EQ(count_of(logged, "device refused"), 0u) << logged;
        } else {
            EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
            EXPECT_EQ(count_of(logged, "device refused at"), 1u) << logged;
        }
        const std::string count =
            "device refused: 127.0.0.1, " + std::to_string(c.suppressed) + " more suppressed in 60 s\n";
        EXPECT_EQ(count_of(logged, count), c.suppressed != 0 ? 1u : 0u) << logged;
    }
}

TEST_F(PolicyTest, TheRulesAreReadAfreshForEachDevice) {
    const std::string list = device_list_reply_bytes({{make_device("1-1", 1, 2, 1), {kKeyboardInterface}}});
    KestroRDP listener(&kNoConnection, 0);
    ASSERT_NE(listener.start(), -1);
    for (const bool deny : {false, true, false}) {
        SCOPED_TRACE(deny ? "keyboards denied" : "keyboards allowed");
        set_policy(kDeviceRulesValue, {deny ? "deny class=03" : "deny class=09"});
        ScriptedClient client(listener.listening_port());
        ASSERT_TRUE(client.connected());
        client.answer(0x8005, list);
        client.answer(0x8003, import_reply_bytes(make_device("1-1", 1, 2, 1)));
        client.start();
        ASSERT_TRUE(client.send(announcement_bytes({"1-1"})));
        EXPECT_TRUE(client.wait_closed_by_service(10000));
        const std::vector<uint16_t> expected = deny ? std::vector<uint16_t>{0x8005} : std::vector<uint16_t>{0x8005, 0x8003};
        EXPECT_EQ(client.requests(), expected);
    }
}

// ---- the import reply and the descriptor replies, with a driver ------------------

class PolicyWithDriverTest : public PolicyTest {
protected:
    void SetUp() override {
        PolicyTest::SetUp();
        standin::set_setup_devices({standin::SetupDevice{{"root\\NXRUSBRedirect"}, false, kRedirectDriverPath}});
        driver.set_port(3);
        ASSERT_NE(listener.start(), -1);
    }
    void TearDown() override {
        standin::set_setup_devices({});
        PolicyTest::TearDown();
    }
    standin::ScriptedDriver driver{kRedirectDriverPath};
    KestroRDP listener{&kNoConnection, 0};
};

TEST_F(PolicyWithDriverTest, TheImportReplyIsJudgedAgainAndARefusalPlugsNothingIn) {
    const std::string list = device_list_reply_bytes({{make_device("1-1", 1, 2, 1), {kVendorInterface}}});
    for (const bool hub : {true, false}) {
        SCOPED_TRACE(hub ? "the reply names a hub" : "the reply names the listed device");
        throttle_clock.next_interval();
        set_policy(kDeviceRulesValue, {"deny class=09 # hubs"});
        DeviceRecord reply = make_device("1-1", 1, 2, 1);
        if (hub) reply.device_class = 9;
        ScriptedClient client(listener.listening_port());
        ASSERT_TRUE(client.connected());
        client.answer(0x8005, list);
        client.answer(0x8003, import_reply_bytes(reply));
        client.start();
        const size_t plugins = driver.plugin_records().size();
        ASSERT_TRUE(client.send(announcement_bytes({"1-1"})));
        if (hub) {
            EXPECT_TRUE(client.wait_closed_by_service(10000));
            EXPECT_EQ(driver.plugin_records().size(), plugins);
            EXPECT_NE(log_text().find("device refused at the import reply: client 127.0.0.1:"), std::string::npos);
        } else {
            EXPECT_TRUE(wait_until([&] { return driver.plugin_records().size() == plugins + 1; }));
        }
    }
}

// A device the rules allow is enumerated by the desktop and used as without a
// policy: every descriptor reply of a real enumeration passes the check.
TEST_F(PolicyWithDriverTest, AnAllowedDeviceIsEnumeratedAndUsed) {
    set_policy(kDeviceRulesValue, {"deny class=03", "allow vid=1234 pid=5678 class=ff", "deny"});
    UsbDeviceEmulator emulator;
    EmulatedClient client(emulator, "1-1", listener.listening_port(), 1, 2);
    ASSERT_TRUE(client.start()) << client.failure();
    ASSERT_TRUE(client.wait_for(EmulatedClient::State::relaying, 10000)) << client.failure();
    ASSERT_TRUE(wait_until([&] { return driver.plugin_records().size() == 1; }));
    VirtualHost host(driver, 10000, 0x00010002);
    const DeviceSummary device = host.enumerate();
    ASSERT_TRUE(device.ok) << device.failure;
    EXPECT_EQ(device.configuration_descriptor, emulator.configuration_descriptor());
    const TransferResult out = host.bulk_out(kEmulatorBulkOut, "policy");
    ASSERT_TRUE(out.ok()) << out.failure;
    const TransferResult in = host.bulk_in(kEmulatorBulkIn, 512);
    ASSERT_TRUE(in.ok()) << in.failure;
    EXPECT_EQ(in.data, "policy");
    EXPECT_EQ(driver.unplug_records().size(), 0u);
    EXPECT_EQ(count_of(log_text(), "refused"), 0u);
    client.stop();
}

// The lying client: its list declares a vendor interface, its configuration
// descriptor holds a keyboard. The desktop asks for the first 9 bytes, then
// for the whole; the keyboard is seen in the second reply, which never
// reaches the driver, and the device is unplugged.
TEST_F(PolicyWithDriverTest, ADescriptorReplyTheRulesRefuseNeverReachesTheDriverAndTheDeviceIsUnplugged) {
    set_policy(kDeviceRulesValue, {"deny class=03"});
    std::unique_ptr<ScriptedClient> client = plug_device(listener.listening_port(), driver, kVendorInterface);

    const std::string configuration = [] {
        std::string d = {9, 2, 34, 0, 2, 1, 0, '\x80', 50};
        d += std::string{9, 4, 0, 0, 0, '\xff', 0, 0, 0};
        d += std::string{9, 4, 1, 0, 0, 3, 1, 1, 0};
        d += std::string{7, 5, '\x81', 3, 8, 0, 10};
        return d;
    }();
    const size_t setup_bytes = client->received().size();
    driver.push_pdu(descriptor_request(1, 2, 9));
    ASSERT_TRUE(client->wait_received(setup_bytes + 48, 5000));
    ASSERT_TRUE(client->send(standard_reply(1, configuration.substr(0, 9))));
    ASSERT_TRUE(driver.wait_written(1, 5000)) << "the first 9 bytes hold no interface";

    driver.push_pdu(descriptor_request(2, 2, 255));
    ASSERT_TRUE(client->wait_received(setup_bytes + 96, 5000));
    ASSERT_TRUE(client->send(standard_reply(2, configuration)));
    EXPECT_TRUE(wait_until([&] { return driver.unplug_records().size() == 1; }));
    EXPECT_EQ(driver.written().size(), 1u) << "the refused reply did not reach the driver";
    EXPECT_TRUE(client->wait_closed_by_service(5000));
    const std::string logged = log_text();
    EXPECT_NE(logged.find("device refused at a descriptor reply (type 2): client 127.0.0.1:"), std::string::npos)
        << logged;
    EXPECT_NE(logged.find(", bus \"1-1\", 1234:5678: rule 1 \"deny class=03\""), std::string::npos) << logged;
}

// ---- the relay's check on its own ---------------------------------------------------

// A relay of one device whose policy a test sets; the client's side is the test's.
class PolicyRelay {
public:
    // Without rules: no policy, nothing judged.
    explicit PolicyRelay(const std::vector<std::string>& rules, bool with_policy = true) : driver(kRelayDriverPath) {
        handle = CreateFileA(kRelayDriverPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        DeviceRulesPolicy policy;
        policy.state = PolicyState::usable;
        size_t bad = 0;
        ParseError error;
        EXPECT_TRUE(parse_device_rules(rules, &policy.rules, &bad, &error));
        begin_admission(&admission, policy, pair.local(), "1-1");
        AnnouncedListing listing;
        listing.vid = 0x1234;
        listing.pid = 0x5678;
        listing.interfaces.push_back(ClassTriple{0xff, 0, 0});
        EXPECT_TRUE(admit_listed(&admission, listing));
        EXPECT_TRUE(admit_imported(&admission, make_device("1-1", 1, 2, 1)));
        relay = std::thread([this, with_policy] {
            kestro_redirection_run(pair.local(), handle, &stop_flag, with_policy ? &admission : nullptr);
            ended = true;
        });
    }
    ~PolicyRelay() {
        stop_flag = 1;
        pair.close_peer();
        relay.join();
        CloseHandle(handle);
    }
    // Sends `bytes` in pieces of `piece` bytes, each read by the relay on its
    // own, until the relay ends.
    void send_in_pieces(const std::string& bytes, size_t piece) {
        for (size_t at = 0; at < bytes.size() && !ended; at += piece) {
            if (!send_all(pair.peer(), bytes.substr(at, piece))) return;
            ASSERT_TRUE(wait_until([&] { return ended || standin::unread_socket_bytes(pair.local()) == 0; }));
        }
    }

    static constexpr const char* kRelayDriverPath = "\\\\?\\policy-relay-driver";
    standin::ScriptedDriver driver;
    HANDLE handle = INVALID_HANDLE_VALUE;
    SocketPair pair;
    DeviceAdmission admission;
    std::atomic<int32_t> stop_flag{0};
    std::atomic<bool> ended{false};
    std::thread relay;
};

}  // namespace

TEST_F(PolicyTest, TheRelayJudgesEachDescriptorReplyWholeWhateverItsSegments) {
    const std::string keyboard_config = configuration_with({{0xff, 0, 0}, {3, 1, 1}});
    const std::string vendor_config = configuration_with({{0xff, 0, 0}});
    struct Case {
        const char* what;
        std::vector<std::pair<uint16_t, std::string>> replies;  // wLength asked, reply data
        size_t piece;                                            // bytes per segment
        size_t reach_driver;                                     // replies written to the driver
    };
    const Case cases[] = {
        {"a vendor configuration in one piece", {{255, vendor_config}}, 4096, 1},
        {"a vendor configuration in 5-byte segments", {{255, vendor_config}}, 5, 1},
        {"a keyboard in one piece", {{255, keyboard_config}}, 4096, 0},
        {"a keyboard in 5-byte segments", {{255, keyboard_config}}, 5, 0},
        {"a keyboard in 1-byte segments", {{255, keyboard_config}}, 1, 0},
        {"a keyboard without a policy", {{255, keyboard_config}}, 4096, 1},
        {"the keyboard beyond what a first short reply held",
         {{9, keyboard_config.substr(0, 9)}, {255, keyboard_config}}, 7, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PolicyRelay relay({"deny class=03"}, std::string(c.what).find("without a policy") == std::string::npos);
        ASSERT_NE(relay.handle, INVALID_HANDLE_VALUE);
        uint32_t sequence = 1;
        for (const auto& r : c.replies) {
            relay.driver.push_pdu(descriptor_request(sequence, 2, r.first));
            ASSERT_EQ(read_exactly(relay.pair.peer(), 48).size(), 48u);
            relay.send_in_pieces(standard_reply(sequence, r.second), c.piece);
            ++sequence;
        }
        if (c.reach_driver == c.replies.size()) {
            ASSERT_TRUE(relay.driver.wait_written(c.reach_driver, 5000));
            EXPECT_FALSE(relay.ended.load());
            // What reached the driver is the reply as it came, header in host order.
            EXPECT_EQ(relay.driver.written().back().substr(48), c.replies.back().second);
        } else {
            EXPECT_TRUE(wait_until([&] { return relay.ended.load(); }));
            EXPECT_EQ(relay.driver.written().size(), c.reach_driver);
        }
    }
}

// Each cut of a configuration whose second interface is a keyboard (its
// class byte the reply's 24th), through the relay: cut by the request's
// wLength it reaches the driver until the class byte shows; cut shorter than
// wLength and its own length it never does, whatever it shows; without a
// policy every cut reaches the driver byte for byte, as before.
TEST_F(PolicyTest, TheRelayJudgesACutReplyOnWhatItShowsAndRefusesOneCutShort) {
    const std::string keyboard_config = configuration_with({{0xff, 0, 0}, {3, 1, 1}});
    constexpr size_t kClassByteShown = 9 + 9 + 5 + 1;
    enum class Cut { by_wlength, short_of_both, short_without_policy };
    for (const Cut cut : {Cut::by_wlength, Cut::short_of_both, Cut::short_without_policy}) {
        for (size_t n = 1; n < keyboard_config.size(); ++n) {
            SCOPED_TRACE(std::to_string(static_cast<int>(cut)) + " at " + std::to_string(n));
            PolicyRelay relay({"deny class=03"}, cut != Cut::short_without_policy);
            ASSERT_NE(relay.handle, INVALID_HANDLE_VALUE);
            const std::string reply = keyboard_config.substr(0, n);
            relay.driver.push_pdu(descriptor_request(1, 2, cut == Cut::by_wlength ? static_cast<uint16_t>(n) : 255));
            ASSERT_EQ(read_exactly(relay.pair.peer(), 48).size(), 48u);
            relay.send_in_pieces(standard_reply(1, reply), 4096);
            const bool reaches = cut == Cut::short_without_policy || (cut == Cut::by_wlength && n < kClassByteShown);
            if (reaches) {
                ASSERT_TRUE(relay.driver.wait_written(1, 5000));
                EXPECT_EQ(relay.driver.written().back().substr(48), reply);
                EXPECT_FALSE(relay.ended.load());
            } else {
                EXPECT_TRUE(wait_until([&] { return relay.ended.load(); }));
                EXPECT_TRUE(relay.driver.written().empty());
            }
        }
    }
}

TEST_F(PolicyTest, OtherRepliesPassTheRelayUnjudged) {
    PolicyRelay relay({"deny class=03"});
    // A string descriptor, and a bulk reply whose data looks like a configuration.
    relay.driver.push_pdu(descriptor_request(1, 3, 255));
    ASSERT_EQ(read_exactly(relay.pair.peer(), 48).size(), 48u);
    relay.send_in_pieces(standard_reply(1, std::string{4, 3, 9, 4}), 4096);
    ASSERT_TRUE(relay.driver.wait_written(1, 5000));
    PduHeader bulk{};
    bulk.command = kCmdSubmit;
    bulk.sequence_number = 2;
    bulk.direction = 1;
    bulk.endpoint = 1;
    bulk.data_length = 64;
    relay.driver.push_pdu(encode_pdu_header(bulk, ByteOrder::network));
    ASSERT_EQ(read_exactly(relay.pair.peer(), 48).size(), 48u);
    relay.send_in_pieces(standard_reply(2, configuration_with({{3, 1, 1}})), 4096);
    ASSERT_TRUE(relay.driver.wait_written(2, 5000));
    EXPECT_FALSE(relay.ended.load());
}

// A reply whose sequence number the driver has not handed out yet, or whose
// request was already answered, answers nothing: under a policy it is read to
// its end and dropped, so that a client that guesses the next number cannot
// slip a configuration past the rules; the reply to the request once it is
// handed out is judged as any other. Without a policy a standard server's
// reply is passed on by its own words.
TEST_F(PolicyTest, UnderAPolicyAReplyToNoRequestHandedOutIsDropped) {
    const std::string keyboard_config = configuration_with({{3, 1, 1}});
    const std::string vendor_config = configuration_with({{0xff, 0, 0}});
    // Framed by its own words, so they say IN: its data follows its header.
    PduHeader h{};
    h.command = kRetSubmit;
    h.sequence_number = 5;
    h.direction = 1;
    h.data_length = static_cast<uint32_t>(keyboard_config.size());
    const std::string unsolicited = encode_pdu_header(h, ByteOrder::network) + keyboard_config;
    {
        PolicyRelay relay({"deny class=03"});
        ASSERT_NE(relay.handle, INVALID_HANDLE_VALUE);
        // Before the driver hands out number 5.
        relay.send_in_pieces(unsolicited, 4096);
        relay.driver.push_pdu(descriptor_request(5, 2, 255));
        ASSERT_EQ(read_exactly(relay.pair.peer(), 48).size(), 48u);
        relay.send_in_pieces(standard_reply(5, vendor_config), 4096);
        // Again, once number 5 is answered.
        relay.send_in_pieces(unsolicited, 4096);
        relay.driver.push_pdu(descriptor_request(6, 2, 255));
        ASSERT_EQ(read_exactly(relay.pair.peer(), 48).size(), 48u);
        relay.send_in_pieces(standard_reply(6, vendor_config), 4096);
        ASSERT_TRUE(relay.driver.wait_written(2, 5000));
        const std::vector<std::string> written = relay.driver.written();
        ASSERT_EQ(written.size(), 2u) << "only the two answers, in order";
        for (const std::string& pdu : written) EXPECT_EQ(pdu.substr(48), vendor_config);
        EXPECT_FALSE(relay.ended.load()) << "a dropped reply does not end the relay";
    }
    {
        PolicyRelay relay({}, false);
        ASSERT_NE(relay.handle, INVALID_HANDLE_VALUE);
        relay.send_in_pieces(unsolicited, 4096);
        ASSERT_TRUE(relay.driver.wait_written(1, 5000)) << "without a policy it goes on as a standard server's";
        EXPECT_EQ(relay.driver.written().front().substr(48), keyboard_config);
    }
}

namespace {

// The desktop's vendor or standard control request IN with this setup packet,
// as the driver hands it over.
std::string control_in_request(uint32_t sequence, const std::string& setup) {
    PduHeader h{};
    h.command = kCmdSubmit;
    h.sequence_number = sequence;
    h.device_id = 0x00010002;
    h.direction = 1;
    h.data_length = static_cast<uint8_t>(setup[6]) | static_cast<uint8_t>(setup[7]) << 8;
    std::memcpy(h.setup, setup.data(), 8);
    return encode_pdu_header(h, ByteOrder::network);
}

}  // namespace

// The replies to the desktop's requests for Microsoft OS descriptors are
// judged as what was asked; without a policy they pass as they came.
TEST_F(PolicyTest, MicrosoftOsDescriptorRepliesAreJudgedAsWhatWasAsked) {
    const std::string os_string_request{'\x80', 6, '\xee', 3, 0, 0, 18, 0};
    const std::string compat_id_request{'\xc0', 0x20, 0, 0, 4, 0, 40, 0};
    const std::string os_string = [] {
        std::string d = {18, 3};
        for (char c : std::string("MSFT100")) d += std::string{c, 0};
        return d + std::string{0x20, 0};
    }();
    // An extended compat ID naming RNDIS, whose header says index 5.
    std::string rndis{40, 0, 0, 0, 0, 1, 5, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'R', 'N', 'D', 'I', 'S', 0, 0, 0};
    rndis.resize(40, 0);
    struct Case {
        const char* what;
        std::string request;
        std::string reply;
        bool with_policy;
        const char* logged;  // the refusal's check, or null: it reaches the driver
    };
    const Case cases[] = {
        {"the OS string", os_string_request, os_string, true, nullptr},
        {"the OS string as another type", os_string_request, [&] { std::string d = os_string; d[1] = 4; return d; }(),
         true, "device refused at a Microsoft OS descriptor reply (string 0xee): client 127.0.0.1:"},
        {"the OS string as another type, without a policy", os_string_request,
         [&] { std::string d = os_string; d[1] = 4; return d; }(), false, nullptr},
        {"index 4 under a header that says index 5", compat_id_request, rndis, true,
         "device refused at a Microsoft OS descriptor reply (index 4): client 127.0.0.1:"},
        {"index 4 under a header that says index 5, without a policy", compat_id_request, rndis, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        throttle_clock.next_interval();
        const std::string before = log_text();
        PolicyRelay relay({"deny class=e0"}, c.with_policy);
        ASSERT_NE(relay.handle, INVALID_HANDLE_VALUE);
        relay.driver.push_pdu(control_in_request(1, c.request));
        ASSERT_EQ(read_exactly(relay.pair.peer(), 48).size(), 48u);
        relay.send_in_pieces(standard_reply(1, c.reply), 4096);
        if (c.logged == nullptr) {
            ASSERT_TRUE(relay.driver.wait_written(1, 5000));
            EXPECT_EQ(relay.driver.written().front().substr(48), c.reply);
            EXPECT_FALSE(relay.ended.load());
        } else {
            EXPECT_TRUE(wait_until([&] { return relay.ended.load(); }));
            EXPECT_EQ(relay.driver.written().size(), 0u);
            const std::string logged = log_text().substr(before.size());
            EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
            EXPECT_NE(logged.find(": malformed descriptor at offset "), std::string::npos) << logged;
        }
    }
}

// ---- a change of the policy under live devices ---------------------------------------


class LivePolicyTest : public PolicyWithDriverTest {
protected:
    // A device "1-1" (1234:5678) that lists `listed`, plugged in.
    std::unique_ptr<ScriptedClient> plug(const InterfaceRecord& listed) {
        return plug_device(listener.listening_port(), driver, listed);
    }
    // The desktop reads the configuration descriptor, and the client answers
    // `configuration`; true when the answer reached the driver.
    bool read_configuration(ScriptedClient* client, const std::string& configuration) {
        return read_descriptor(client, 2, configuration);
    }
    // The same for a descriptor of `type`.
    bool read_descriptor(ScriptedClient* client, uint8_t type, const std::string& descriptor) {
        const size_t written = driver.written().size();
        const size_t received = client->received().size();
        driver.push_pdu(descriptor_request(++sequence, type, 255));
        if (!client->wait_received(received + 48, 5000)) return false;
        if (!client->send(standard_reply(sequence, descriptor))) return false;
        return driver.wait_written(written + 1, 5000);
    }
    // Sets the policy and waits for the watch to have applied it.
    void change_policy(const std::function<void()>& change) {
        const uint64_t applied = policy_changes_applied();
        change();
        ASSERT_TRUE(wait_until([&] { return policy_changes_applied() > applied; }, 10000));
    }
    uint32_t sequence = 0;
};

TEST_F(LivePolicyTest, AChangeThatRefusesALiveDeviceUnplugsItAndOneThatAllowsItKeepsIt) {
    const std::string keyboard = configuration_with({{0xff, 0, 0}, {3, 1, 1}});
    // A vendor interface, then an interface association cut to 4 bytes: no
    // policy would let it through, but none was set when the desktop read it.
    std::string short_association = configuration_with({{0xff, 0, 0}}) + std::string{4, 0x0b, 0, 1};
    short_association[2] = static_cast<char>(short_association.size());
    struct Case {
        const char* what;
        std::vector<std::string> rules_before;  // empty: no policy when it was plugged in
        InterfaceRecord listed;
        std::string shown;  // its configuration as the desktop read it; empty: none read
        std::function<void()> change;
        const char* logged;  // the refusal's reason, or null: the device stays
    };
    const Case cases[] = {
        {"a listed class denied", {"deny class=08"}, kKeyboardInterface, "",
         [] { set_policy(kDeviceRulesValue, {"deny class=09", "deny class=03 # HID"}); },
         "rule 2 \"deny class=03 # HID\""},
        {"a class presented without a policy, then denied", {}, kVendorInterface, keyboard,
         [] { set_policy(kDeviceRulesValue, {"deny class=03"}); }, "rule 1 \"deny class=03\""},
        {"a class presented under an allowing policy, then denied", {"deny class=09"}, kVendorInterface, keyboard,
         [] { set_policy(kDeviceRulesValue, {"deny class=03"}); }, "rule 1 \"deny class=03\""},
        {"a malformed configuration presented without a policy, then rules it passes", {}, kVendorInterface,
         short_association, [] { set_policy(kDeviceRulesValue, {"deny class=03"}); },
         "malformed descriptor at offset 18: an interface association descriptor is 8 bytes"},
        {"an allow-list it is not on", {}, kVendorInterface, "",
         [] { set_policy(kDeviceRulesValue, {"allow class=08", "deny"}); }, "rule 2 \"deny\""},
        {"a change that still allows it", {"deny class=09"}, kVendorInterface, keyboard,
         [] { set_policy(kDeviceRulesValue, {"deny class=08", "deny class=03 subclass=02"}); }, nullptr},
        {"the rules removed", {"deny class=09"}, kVendorInterface, "",
         [] { standin::registry_delete_value(kPolicyKeyPath, kDeviceRulesValue); }, nullptr},
        {"the rules become unusable", {"deny class=09"}, kVendorInterface, "",
         [] { set_policy(kDeviceRulesValue, {"deny clas=03"}); }, "DeviceRules cannot be used"},
        {"the rules become another type", {}, kVendorInterface, "",
         [] { standin::registry_set_value(kPolicyKeyPath, kDeviceRulesValue, REG_SZ, std::string("deny\0", 5)); },
         "DeviceRules cannot be used"},
        {"AllowedClients without its address", {}, kVendorInterface, "",
         [] { set_policy(kAllowedClientsValue, {"192.0.2.0/24"}); }, "outside AllowedClients"},
        {"AllowedClients unusable", {"deny class=09"}, kVendorInterface, "",
         [] { set_policy(kAllowedClientsValue, {"127.0.0.1/8"}); }, "AllowedClients cannot be used"},
        {"AllowedClients with its address", {}, kVendorInterface, "",
         [] { set_policy(kAllowedClientsValue, {"10.0.0.0/8", "127.0.0.0/8"}); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::registry_clear();
        if (!c.rules_before.empty()) set_policy(kDeviceRulesValue, c.rules_before);
        WatchLoop watch(&listener);
        std::unique_ptr<ScriptedClient> client = plug(c.listed);
        if (!c.shown.empty()) {
            ASSERT_TRUE(read_configuration(client.get(), c.shown));
        }
        const size_t unplugs = driver.unplug_records().size();
        const size_t lines = count_of(log_text(), "device refused after a policy change");
        change_policy(c.change);
        if (c.logged != nullptr) {
            EXPECT_TRUE(wait_until([&] { return driver.unplug_records().size() == unplugs + 1; }, 10000));
            EXPECT_TRUE(client->wait_closed_by_service(10000));
            const std::string logged = log_text();
            EXPECT_EQ(count_of(logged, "device refused after a policy change"), lines + 1) << logged;
            EXPECT_NE(logged.find(std::string("device refused after a policy change: client 127.0.0.1:")),
                      std::string::npos)
                << logged;
            EXPECT_NE(logged.find(std::string(", bus \"1-1\", 1234:5678: ") + c.logged + "\n"), std::string::npos)
                << logged;
        } else {
            // Applied, and still relaying: the desktop's next read reaches the driver.
            EXPECT_TRUE(read_configuration(client.get(), configuration_with({{0xff, 0, 0}})));
            EXPECT_EQ(driver.unplug_records().size(), unplugs);
        }
        client.reset();
        ASSERT_TRUE(wait_until([&] { return driver.unplug_records().size() == unplugs + 1; }, 10000));
    }
}

// A change whose notification never comes is found by the read each second:
// applied once (one event 5001, the device it refuses unplugged), and not
// again at the reads after it while the values stay.
TEST_F(LivePolicyTest, AChangeWithoutItsNotificationIsAppliedOnceByTheRead) {
    struct EventLog {
        EventLog() { EXPECT_TRUE(event_log_open()); }
        ~EventLog() { event_log_close(); }
    } event_log;  // after the watch's end
    set_policy(kDeviceRulesValue, {"deny class=09"});
    WatchLoop watch(&listener);
    std::unique_ptr<ScriptedClient> client = plug(kVendorInterface);
    const size_t unplugs = driver.unplug_records().size();
    const size_t from = standin::recorded_events().size();
    const auto applied_events = [&] { return events_since(from, EventId::policy_change_applied).size(); };
    standin::registry_set_value_unnotified(kPolicyKeyPath, kDeviceRulesValue, REG_MULTI_SZ,
                                           standin::multi_sz({"deny class=ff"}));
    EXPECT_TRUE(wait_until([&] { return driver.unplug_records().size() == unplugs + 1; }, 10000));
    EXPECT_TRUE(client->wait_closed_by_service(10000));
    ASSERT_TRUE(wait_until([&] { return applied_events() == 1; }, 10000));
    // Three more reads of the five values: nothing more is applied.
    const unsigned opened = standin::call_count("RegOpenKeyExA");
    ASSERT_TRUE(wait_until([&] { return standin::call_count("RegOpenKeyExA") >= opened + 15; }, 10000));
    EXPECT_EQ(applied_events(), 1u);
    EXPECT_NE(log_text().find(", bus \"1-1\", 1234:5678: rule 1 \"deny class=ff\"\n"), std::string::npos);
}

// A device still waiting for its turn on its connection when AllowedClients
// drops its client is not plugged in when its turn comes.
TEST_F(LivePolicyTest, AllowedClientsHoldsForADeviceNotYetImported) {
    WatchLoop watch(&listener);
    ScriptedClient client(listener.listening_port());
    ASSERT_TRUE(client.connected());
    // The device list is never answered: the first device's session waits on it.
    client.start();
    ASSERT_TRUE(client.send(announcement_bytes({"1-1", "1-2"})));
    ASSERT_TRUE(client.wait_received(8, 5000)) << "the first device's list request";
    change_policy([] { set_policy(kAllowedClientsValue, {"192.0.2.0/24"}); });
    EXPECT_TRUE(client.wait_closed_by_service(10000));
    EXPECT_EQ(driver.plugin_records().size(), 0u);
    EXPECT_EQ(count_of(log_text(), "after a policy change: client 127.0.0.1:"), 2u);
}

// A device that showed the desktop a keyboard's own class and then a "see the
// interfaces" one, while no policy was set, is refused by a rule on the
// keyboard's class set later: the desktop may have matched a driver by either.
TEST_F(LivePolicyTest, EveryClassTheDeviceShowedIsJudgedByALaterPolicy) {
    WatchLoop watch(&listener);
    std::unique_ptr<ScriptedClient> client = plug(kVendorInterface);
    const auto device_descriptor = [](char class_code, char subclass, char protocol) {
        return std::string{18, 1, 0, 2, class_code, subclass, protocol, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
    };
    ASSERT_TRUE(read_descriptor(client.get(), 1, device_descriptor(3, 1, 1)));
    ASSERT_TRUE(read_descriptor(client.get(), 1, device_descriptor(0, 0, 0)));
    const size_t unplugs = driver.unplug_records().size();
    change_policy([] { set_policy(kDeviceRulesValue, {"deny class=03"}); });
    EXPECT_TRUE(wait_until([&] { return driver.unplug_records().size() == unplugs + 1; }, 10000));
    EXPECT_TRUE(client->wait_closed_by_service(10000));
    const std::string logged = log_text();
    EXPECT_NE(logged.find("device refused after a policy change: client 127.0.0.1:"), std::string::npos) << logged;
    EXPECT_NE(logged.find(", bus \"1-1\", 1234:5678: rule 1 \"deny class=03\"\n"), std::string::npos) << logged;
}
