// `nxrservice status` on the stand-in: the answer's two forms from snapshots,
// the status pipe's conversation, bounds and security, the command, and the
// devices of a running listener and service as the pipe shows them.
#include "host/device_scripts.h"
#include "host/host_fixture.h"
#include "policy_registry/policy_registry.h"
#include "kestro/service_host/service.h"
#include "status/status_command.h"
#include "status/status_pipe.h"
#include "status/status_report.h"
#include "log/event_log.h"
#include "log/log.h"
#include "peers/emulated_client.h"
#include "peers/reference_client/secured_channel.h"
#include "peers/scripted_client.h"
#include "peers/test_certificates.h"
#include "peers/usb_device_emulator.h"
#include "protocol/wire/wire_codec.h"
#include "protocol/wire/wire_formats.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace peers;

namespace {

const ConnectionRecord kNoConnection = {};

// The JSON's end without MaxDevicesPerClient, RequireEncryption and a driver
// that failed: the policy's last members, then the driver.
#define NO_CHANNEL_POLICY_JSON                                                                                  \
    ",\"max_devices_per_client\":{\"state\":\"not set\",\"devices\":16,\"problem\":null},"                     \
    "\"require_encryption\":{\"state\":\"not set\",\"value\":null,\"problem\":null},"                           \
    "\"service_certificate\":null,\"client_certificates\":null},"                                             \
    "\"driver\":{\"missing\":false,\"step\":null,\"error\":null,\"since\":null}}\n"
// The text's lines of the same.
#define NO_CHANNEL_POLICY_TEXT                            \
    "policy: MaxDevicesPerClient not set (16, the default)\n" \
    "policy: RequireEncryption not set (plain)\n"

const char kNoPolicyJson[] =
    "\"policy\":{\"device_rules\":{\"state\":\"not set\",\"rules\":null,\"problem\":null},"
    "\"allowed_clients\":{\"state\":\"not set\",\"networks\":null,\"problem\":null}" NO_CHANNEL_POLICY_JSON;

DeviceStatus live_device() {
    DeviceStatus d;
    d.state = DeviceStatus::State::live;
    d.client = "127.0.0.1:50123";
    d.bus_id = "1-1";
    d.listed = true;
    d.vid = 0x1234;
    d.pid = 0x5678;
    d.interfaces = {ClassTriple{0xff, 0, 0}};
    d.port = 3;
    d.since = 1797197405;  // 2026-12-13 21:30:05 UTC
    d.bytes_to_client = 1234;
    d.bytes_from_client = 5678;
    return d;
}

// ---- the answer ---------------------------------------------------------------------

TEST(StatusReportTest, TextAndJsonOfSnapshots) {
    struct Case {
        const char* what;
        StatusSnapshot snapshot;
        std::string text;
        std::string json;
    };
    StatusSnapshot one_live;
    one_live.devices = {live_device()};
    one_live.device_rules = PolicyValueStatus{PolicyState::usable, 3, ""};

    StatusSnapshot not_yet;
    DeviceStatus waiting;
    waiting.client = "10.0.0.7:4000";
    waiting.bus_id = "2-4";
    DeviceStatus importing = waiting;
    importing.state = DeviceStatus::State::importing;
    importing.bus_id = "2-3";
    DeviceStatus listed = importing;
    listed.bus_id = "2-2";
    listed.listed = true;
    listed.vid = 0xabcd;
    listed.pid = 0x0001;
    listed.device = ClassTriple{0xef, 2, 1};
    listed.interfaces = {ClassTriple{0x0e, 1, 0}, ClassTriple{0x0e, 2, 0}};
    listed.bytes_to_client = 48;  // shown in JSON only until it is live
    DeviceStatus no_interfaces = live_device();
    no_interfaces.interfaces.clear();
    no_interfaces.port = 127;
    no_interfaces.since = 0;  // the epoch: still a time
    not_yet.devices = {importing, waiting, listed, no_interfaces};
    not_yet.device_rules = PolicyValueStatus{PolicyState::unusable, 0,
                                             "entry 1 stops at position 5 (unknown key): \"deny clas=03\""};
    not_yet.allowed_clients = PolicyValueStatus{PolicyState::usable, 1, ""};

    StatusSnapshot bad_clients;
    bad_clients.allowed_clients = PolicyValueStatus{PolicyState::unusable, 0, "its type is 1, not REG_MULTI_SZ (7)"};
    bad_clients.device_rules = PolicyValueStatus{PolicyState::usable, 1, ""};

    const Case cases[] = {
        {"nothing held, no policy", StatusSnapshot(),
         "NXR USB Redirect: no device live\n"
         "policy: DeviceRules not set, AllowedClients not set\n" NO_CHANNEL_POLICY_TEXT,
         std::string("{\"devices\":[],") + kNoPolicyJson},
        {"one live device", one_live,
         "NXR USB Redirect: 1 device live\n"
         "policy: DeviceRules 3 rules, AllowedClients not set\n" NO_CHANNEL_POLICY_TEXT
         "\"1-1\" from 127.0.0.1:50123: 1234:5678, device 00/00/00, interfaces ff/00/00\n"
         "    driver port 3, live since 2026-12-13 21:30:05 UTC, 1234 bytes to the client, 5678 from it\n"
         "    plain\n",
         "{\"devices\":[{\"client\":\"127.0.0.1:50123\",\"bus_id\":\"1-1\",\"vendor_id\":\"1234\",\"product_id\":\"5678\","
         "\"device_class\":\"00/00/00\",\"interfaces\":[\"ff/00/00\"],\"driver_port\":3,\"state\":\"live\","
         "\"since\":\"2026-12-13T21:30:05Z\",\"bytes_to_client\":1234,\"bytes_from_client\":5678,\"channel\":\"plain\"}],"
         "\"policy\":{\"device_rules\":{\"state\":\"set\",\"rules\":3,\"problem\":null},"
         "\"allowed_clients\":{\"state\":\"not set\",\"networks\":null,\"problem\":null}" NO_CHANNEL_POLICY_JSON},
        {"devices not plugged in yet, unusable rules", not_yet,
         "NXR USB Redirect: 1 device live, 3 waiting or being imported\n"
         "policy: DeviceRules unusable, AllowedClients 1 network\n"
         "    DeviceRules cannot be used, every device is refused: entry 1 stops at position 5 (unknown key): "
         "\"deny clas=03\"\n" NO_CHANNEL_POLICY_TEXT
         "\"2-3\" from 10.0.0.7:4000: not listed yet\n"
         "    being imported, not plugged in yet\n"
         "    plain\n"
         "\"2-4\" from 10.0.0.7:4000: not listed yet\n"
         "    waiting for its turn on the client's connection\n"
         "    plain\n"
         "\"2-2\" from 10.0.0.7:4000: abcd:0001, device ef/02/01, interfaces 0e/01/00, 0e/02/00\n"
         "    being imported, not plugged in yet\n"
         "    plain\n"
         "\"1-1\" from 127.0.0.1:50123: 1234:5678, device 00/00/00, no interfaces\n"
         "    driver port 127, live since 1970-01-01 00:00:00 UTC, 1234 bytes to the client, 5678 from it\n"
         "    plain\n",
         "{\"devices\":["
         "{\"client\":\"10.0.0.7:4000\",\"bus_id\":\"2-3\",\"vendor_id\":null,\"product_id\":null,\"device_class\":null,"
         "\"interfaces\":null,\"driver_port\":null,\"state\":\"importing\",\"since\":null,\"bytes_to_client\":0,"
         "\"bytes_from_client\":0,\"channel\":\"plain\"},"
         "{\"client\":\"10.0.0.7:4000\",\"bus_id\":\"2-4\",\"vendor_id\":null,\"product_id\":null,\"device_class\":null,"
         "\"interfaces\":null,\"driver_port\":null,\"state\":\"waiting\",\"since\":null,\"bytes_to_client\":0,"
         "\"bytes_from_client\":0,\"channel\":\"plain\"},"
         "{\"client\":\"10.0.0.7:4000\",\"bus_id\":\"2-2\",\"vendor_id\":\"abcd\",\"product_id\":\"0001\","
         "\"device_class\":\"ef/02/01\",\"interfaces\":[\"0e/01/00\",\"0e/02/00\"],\"driver_port\":null,"
         "\"state\":\"importing\",\"since\":null,\"bytes_to_client\":48,\"bytes_from_client\":0,\"channel\":\"plain\"},"
         "{\"client\":\"127.0.0.1:50123\",\"bus_id\":\"1-1\",\"vendor_id\":\"1234\",\"product_id\":\"5678\","
         "\"device_class\":\"00/00/00\",\"interfaces\":[],\"driver_port\":127,\"state\":\"live\","
         "\"since\":\"1970-01-01T00:00:00Z\",\"bytes_to_client\":1234,\"bytes_from_client\":5678,\"channel\":\"plain\"}],"
         "\"policy\":{\"device_rules\":{\"state\":\"unusable\",\"rules\":null,\"problem\":\"entry 1 stops at position 5 "
         "(unknown key): \\\"deny clas=03\\\"\"},"
         "\"allowed_clients\":{\"state\":\"set\",\"networks\":1,\"problem\":null}" NO_CHANNEL_POLICY_JSON},
        {"unusable AllowedClients", bad_clients,
         "NXR USB Redirect: no device live\n"
         "policy: DeviceRules 1 rule, AllowedClients unusable\n"
         "    AllowedClients cannot be used, every client is refused: its type is 1, not REG_MULTI_SZ (7)\n"
         NO_CHANNEL_POLICY_TEXT,
         "{\"devices\":[],\"policy\":{\"device_rules\":{\"state\":\"set\",\"rules\":1,\"problem\":null},"
         "\"allowed_clients\":{\"state\":\"unusable\",\"networks\":null,\"problem\":\"its type is 1, not REG_MULTI_SZ "
         "(7)\"}" NO_CHANNEL_POLICY_JSON},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(status_text(c.snapshot), c.text);
        EXPECT_EQ(status_json(c.snapshot), c.json);
    }
}

// A bus identifier is whatever 32 bytes a client sent: in the text it is shown
// in quotes, escaped as the log and the events show it (so that it cannot pass
// for another field, another device or another client, nor move a terminal);
// in JSON the string holds the same escaped text, ASCII only, and decodes to
// nothing a terminal acts on. Whatever the client field holds, neither form
// gains a member or a line.
TEST(StatusReportTest, HostileBusIdentifiersAreQuotedAsTheClientsText) {
    struct Case {
        std::string bus_id;
        const char* json;  // the "bus_id" member
        const char* text;  // the device's first line, up to " from"
    };
    const Case cases[] = {
        {"1-1", R"("bus_id":"1-1")", R"("1-1")"},
        {"1-1\",\"state\":\"gone", R"("bus_id":"1-1\\x22,\\x22state\\x22:\\x22gone")", R"("1-1\x22,\x22state\x22:\x22gone")"},
        {"1-1 from client 10.9.9.9:1", R"("bus_id":"1-1 from client 10.9.9.9:1")", R"("1-1 from client 10.9.9.9:1")"},
        {"a\\b\\", R"("bus_id":"a\\x5cb\\x5c")", R"("a\x5cb\x5c")"},
        {"2-%%1", R"("bus_id":"2-\\x25\\x251")", R"("2-\x25\x251")"},
        {"x\ny\r\tz", R"("bus_id":"x\\x0ay\\x0d\\x09z")", R"("x\x0ay\x0d\x09z")"},
        {"\x1b[2J\x1b]0;owned\x07", R"("bus_id":"\\x1b[2J\\x1b]0;owned\\x07")", R"("\x1b[2J\x1b]0;owned\x07")"},
        {std::string("a\0b", 3), R"("bus_id":"a")", R"("a")"},  // a bus identifier ends at its NUL
        {"\xc3\xa9\xff\x7f", R"("bus_id":"\\xc3\\xa9\\xff\\x7f")", R"("\xc3\xa9\xff\x7f")"},
        {"", R"("bus_id":"")", R"("")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        StatusSnapshot snapshot;
        DeviceStatus d = live_device();
        d.bus_id = c.bus_id;
        snapshot.devices = {d};
        const std::string json = status_json(snapshot);
        EXPECT_NE(json.find(c.json), std::string::npos) << json;
        const std::string text = status_text(snapshot);
        EXPECT_NE(text.find(std::string("\n") + c.text + " from 127.0.0.1:50123: 1234:5678"), std::string::npos) << text;
        d.client = c.bus_id;  // the service names the client itself; whatever it holds, nothing breaks out
        snapshot.devices = {d};
        for (const std::string& out : {status_json(snapshot), status_text(snapshot)}) {
            if (out[0] == '{') {
                EXPECT_EQ(count_of(out, "\"state\":"), 5u) << "no member added: " << out;
            }
            EXPECT_EQ(count_of(out, "\n"), out[0] == '{' ? 1u : 7u) << "no line added: " << out;
            for (char ch : out)
                EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << "byte " << (int)(unsigned char)ch;
        }
    }
}

// A device over TLS: its line and its JSON member say what was negotiated and
// name the client's certificate; the subject is the client's text, quoted and
// escaped as a bus identifier is, so it cannot end the line nor pass for
// another field.
TEST(StatusReportTest, ADeviceOverTlsShowsItsChannelAndTheClientsCertificate) {
    const std::string sha256(64, 'e');
    const struct {
        std::string subject;
        std::string text;  // the channel's line
        std::string json;  // the "channel" member
    } cases[] = {
        {"CN=client.example.test", "    TLS 1.2, AES-256-GCM, client \"CN=client.example.test\", sha256=" + sha256 + "\n",
         R"("channel":{"protocol":"TLS 1.2","cipher":"AES-256-GCM","client_subject":"CN=client.example.test","client_sha256":")" +
             sha256 + "\"}"},
        {"CN=x\", sha256=00\n    plain", "    TLS 1.2, AES-256-GCM, client \"CN=x\\x22, sha256=00\\x0a    plain\", sha256=" + sha256 + "\n",
         R"("client_subject":"CN=x\\x22, sha256=00\\x0a    plain")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        StatusSnapshot snapshot;
        DeviceStatus d = live_device();
        d.secured = true;
        d.protocol = "TLS 1.2";
        d.cipher = "AES-256-GCM";
        d.client_subject = c.subject;
        d.client_sha256 = sha256;
        snapshot.devices = {d};
        const std::string text = status_text(snapshot);
        EXPECT_NE(text.find("5678 from it\n" + c.text), std::string::npos) << text;
        EXPECT_EQ(count_of(text, "\n"), 7u) << text;
        const std::string json = status_json(snapshot);
        EXPECT_NE(json.find(c.json), std::string::npos) << json;
        EXPECT_EQ(count_of(json, "\n"), 1u) << json;
    }
}

TEST(StatusReportTest, TimesInUtc) {
    struct Case {
        int64_t seconds;
        const char* text;
        const char* json;
    };
    const Case cases[] = {
        {0, "1970-01-01 00:00:00 UTC", "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29 00:00:00 UTC", "2000-02-29T00:00:00Z"},
        {1797197405, "2026-12-13 21:30:05 UTC", "2026-12-13T21:30:05Z"},
        {4102444799, "2099-12-31 23:59:59 UTC", "2099-12-31T23:59:59Z"},
        {4102444800, "2100-01-01 00:00:00 UTC", "2100-01-01T00:00:00Z"},
        {-1, "1969-12-31 23:59:59 UTC", "1969-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utc_time_text(c.seconds, false), c.text);
        EXPECT_EQ(utc_time_text(c.seconds, true), c.json);
    }
}

// ---- the command line ------------------------------------------------------------------

TEST(StatusCommandTest, OnlyStatusAloneOrWithJsonIsTheCommand) {
    struct Case {
        std::vector<std::string> arguments;
        bool command;
        bool json;
    };
    const Case cases[] = {
        {{"nxrservice", "status"}, true, false},
        {{"nxrservice", "STATUS"}, true, false},
        {{"nxrservice", "Status", "--json"}, true, true},
        {{"nxrservice", "status", "--JSON"}, false, false},
        {{"nxrservice", "status", "json"}, false, false},
        {{"nxrservice", "status", ""}, false, false},
        {{"nxrservice", "status", "--json", "--json"}, false, false},
        {{"nxrservice", "statusx"}, false, false},
        {{"nxrservice", "--json"}, false, false},
        {{"nxrservice"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : "(none)");
        std::vector<std::string> copies = c.arguments;
        std::vector<char*> argv;
        for (std::string& a : copies) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        bool json = false;
        EXPECT_EQ(is_status_command((int)c.arguments.size(), argv.data(), &json), c.command);
        if (c.command) {
            EXPECT_EQ(json, c.json);
        }
        if (!c.command && c.arguments.size() > 1) {
            // Left to the service's own command line: usage, as before.
            testing::internal::CaptureStdout();
            EXPECT_EQ(kestro_main((int)c.arguments.size(), argv.data()), 0);
            EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Use: nxrservice COMMAND\n  install ", 0), 0u);
        }
    }
}

// ---- the pipe ------------------------------------------------------------------------

// A caller of the pipe that does what a test tells it, one overlapped request at a time.
class PipeCaller {
public:
    explicit PipeCaller(const char* name = kStatusPipeName) {
        pipe_ = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                            nullptr);
        open_error_ = pipe_ == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        std::memset(&ov_, 0, sizeof ov_);
        ov_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~PipeCaller() {
        close();
        CloseHandle(ov_.hEvent);
    }
    bool connected() const { return pipe_ != INVALID_HANDLE_VALUE; }
    DWORD open_error() const { return open_error_; }
    void close() {
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    }
    bool send(char byte) {
        DWORD done = 0;
        if (!WriteFile(pipe_, &byte, 1, nullptr, &ov_) && GetLastError() != ERROR_IO_PENDING) return false;
        return GetOverlappedResult(pipe_, &ov_, &done, TRUE) && done == 1;
    }
    // Reads until `timeout_ms` passes, the pipe ends (*error: why it ended, 0
    // when it did not) or `limit` bytes have come.
    std::string read_all(DWORD timeout_ms, DWORD* error, size_t limit = std::string::npos) {
        std::string got;
        *error = 0;
        const ULONGLONG deadline = GetTickCount64() + timeout_ms;
        while (got.size() < limit) {
            char buffer[4096];
            DWORD done = 0;
            if (!ReadFile(pipe_, buffer, sizeof buffer, nullptr, &ov_) && GetLastError() != ERROR_IO_PENDING) {
                *error = GetLastError();
                return got;
            }
            const ULONGLONG now = GetTickCount64();
            if (WaitForSingleObject(ov_.hEvent, now >= deadline ? 0 : (DWORD)(deadline - now)) != WAIT_OBJECT_0) {
                CancelIoEx(pipe_, &ov_);
                GetOverlappedResult(pipe_, &ov_, &done, TRUE);
                got.append(buffer, done);
                return got;
            }
            if (!GetOverlappedResult(pipe_, &ov_, &done, FALSE)) {
                *error = GetLastError();
                return got;
            }
            got.append(buffer, done);
        }
        return got;
    }

private:
    HANDLE pipe_;
    DWORD open_error_ = 0;
    OVERLAPPED ov_;
};

StatusSnapshot sample_snapshot() {
    StatusSnapshot snapshot;
    snapshot.devices = {live_device()};
    return snapshot;
}

// The service as the control manager knows it, in `state`, its process this
// one (the pipe servers of these tests run here, as the service's would).
void service_entry(DWORD state) {
    standin::ServiceEntry entry;
    entry.service_type = SERVICE_WIN32_OWN_PROCESS;
    entry.current_state = state;
    entry.process_id = state == SERVICE_STOPPED ? 0 : GetCurrentProcessId();
    standin::scm_database_put(kServiceName, entry);
}

// A process id that is not this process's: another program on the machine.
DWORD other_process() { return GetCurrentProcessId() == 4242 ? 4243 : 4242; }

// Another program's pipe under the service's pipe name, made at construction
// (acting as `process`) and closed with the object, or by leave().
class Squatter {
public:
    Squatter(DWORD process, DWORD max_instances, DWORD open_mode = PIPE_ACCESS_DUPLEX) {
        standin::act_as_process(process);
        pipe_ = CreateNamedPipeA(kStatusPipeName, open_mode, PIPE_TYPE_BYTE, max_instances, 0, 0, 0, nullptr);
        standin::act_as_process(0);
    }
    ~Squatter() { leave(); }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;
    bool holds() const { return pipe_ != INVALID_HANDLE_VALUE; }
    void leave() {
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE pipe_;
};

std::vector<standin::RecordedEvent> pipe_events() {
    std::vector<standin::RecordedEvent> found;
    for (const standin::RecordedEvent& e : standin::recorded_events())
        if (e.id == static_cast<DWORD>(EventId::status_pipe_unavailable)) found.push_back(e);
    return found;
}

class StatusPipeTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        standin::set_module_path(folder.windows() + "\\nxrservice.exe");
        service_entry(SERVICE_RUNNING);
        log_init();
        event_log_open();
    }
    void TearDown() override {
        server.reset();
        event_log_close();
        log_close();
        standin::scm_database_clear();
        StandinTest::TearDown();
    }
    std::string log_text() {
        log_close();
        const std::string text = file_exists(folder.file(kLogFileName)) ? read_file(folder.file(kLogFileName)) : "";
        log_init();
        return text;
    }
    void start_server(DWORD deadline_ms = kStatusCallerDeadlineMs) {
        server.reset(new StatusPipeServer(
            [this] {
                ++answers;
                return sample_snapshot();
            },
            kStatusPipeName, deadline_ms));
        ASSERT_TRUE(server->start());
    }
    ScratchFolder folder;
    std::atomic<int> answers{0};
    std::unique_ptr<StatusPipeServer> server;
};

TEST_F(StatusPipeTest, EachCallerGetsOneAnswerOrNoneAndTheInstancesServeOnAndOn) {
    start_server();
    struct Case {
        char request;
        std::string answer;  // empty: closed without one
    };
    const Case cases[] = {
        {'t', status_answer('t', sample_snapshot())}, {'j', status_answer('j', sample_snapshot())},
        {'T', ""}, {'x', ""}, {'\0', ""},
    };
    // More callers in a row than there are instances: each instance serves again.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("request ") + std::to_string((int)c.request));
            ASSERT_TRUE(WaitNamedPipeA(kStatusPipeName, 5000));
            PipeCaller caller;
            ASSERT_TRUE(caller.connected()) << caller.open_error();
            ASSERT_TRUE(caller.send(c.request));
            DWORD error = 0;
            const std::string got = caller.read_all(10000, &error, c.answer.empty() ? std::string::npos : c.answer.size());
            EXPECT_EQ(got, c.answer);
            if (c.answer.empty()) {
                EXPECT_EQ(error, (DWORD)ERROR_PIPE_NOT_CONNECTED) << "closed without an answer";
            }
        }
    }
    EXPECT_EQ(answers.load(), 4) << "a snapshot for each request answered, none for the others";
    // The command reads the same answers whole.
    const StatusReply text = ask_status(false);
    EXPECT_EQ(text.exit_code, kStatusAnswered) << text.failure;
    EXPECT_EQ(text.document, status_text(sample_snapshot()));
    const StatusReply json = ask_status(true);
    EXPECT_EQ(json.exit_code, kStatusAnswered) << json.failure;
    EXPECT_EQ(json.document, status_json(sample_snapshot()));
}

// A caller that connects and says nothing is let go at its deadline, not
// before, and its instance serves the next caller.
TEST_F(StatusPipeTest, ASilentCallerIsLetGoAtItsDeadline) {
    start_server(500);
    const ULONGLONG connected_at = GetTickCount64();  // each deadline runs from a later moment
    std::vector<std::unique_ptr<PipeCaller>> silent;
    for (DWORD i = 0; i < kStatusPipeInstances; ++i) {
        silent.emplace_back(new PipeCaller);
        ASSERT_TRUE(silent.back()->connected()) << silent.back()->open_error();
    }
    DWORD error = 0;
    EXPECT_EQ(silent[0]->read_all(20000, &error), "");
    const ULONGLONG took = GetTickCount64() - connected_at;
    EXPECT_EQ(error, (DWORD)ERROR_PIPE_NOT_CONNECTED);
    EXPECT_GE(took, 500u) << "let go before its deadline";
    EXPECT_LT(took, 15000u);
    const StatusReply reply = ask_status(false, kStatusPipeName, 10000);
    EXPECT_EQ(reply.exit_code, kStatusAnswered) << reply.failure;
}

// Every instance taken by a caller that says nothing: the next caller is told
// the service did not answer, within its own wait; once one instance is free
// again, it is answered.
TEST_F(StatusPipeTest, MoreCallersThanInstances) {
    start_server(60000);
    std::vector<std::unique_ptr<PipeCaller>> silent;
    for (DWORD i = 0; i < kStatusPipeInstances; ++i) {
        silent.emplace_back(new PipeCaller);
        ASSERT_TRUE(silent.back()->connected()) << silent.back()->open_error();
    }
    PipeCaller fifth;
    EXPECT_FALSE(fifth.connected());
    EXPECT_EQ(fifth.open_error(), (DWORD)ERROR_PIPE_BUSY);
    const ULONGLONG asked_at = GetTickCount64();
    const StatusReply busy = ask_status(false, kStatusPipeName, 300);
    EXPECT_LT(GetTickCount64() - asked_at, 10000u);
    EXPECT_EQ(busy.exit_code, kStatusNoAnswer);
    EXPECT_EQ(busy.failure, "the service did not answer in time (every instance of its status pipe is busy)");
    silent[2]->close();  // its instance ends the conversation and listens again
    const StatusReply reply = ask_status(true, kStatusPipeName, 10000);
    EXPECT_EQ(reply.exit_code, kStatusAnswered) << reply.failure;
    EXPECT_EQ(answers.load(), 1);
}

// A stop ends every conversation at once: a caller that says nothing, and
// one that asked and does not read its answer, hold nothing.
TEST_F(StatusPipeTest, AStopDoesNotWaitForACaller) {
    const size_t handles_before = standin::open_handle_count();
    start_server(60000);
    {
    PipeCaller silent;
    PipeCaller asking;
    ASSERT_TRUE(silent.connected() && asking.connected());
    ASSERT_TRUE(asking.send('t'));
    ASSERT_TRUE(wait_until([&] { return answers.load() == 1; }));
    const ULONGLONG stop_at = GetTickCount64();
    server->stop();
    EXPECT_LT(GetTickCount64() - stop_at, 10000u) << "the stop waited for a caller's deadline (60 s)";
    DWORD error = 0;
    EXPECT_EQ(silent.read_all(10000, &error), "");
    EXPECT_EQ(error, (DWORD)ERROR_PIPE_NOT_CONNECTED);
    EXPECT_EQ(standin::named_pipe_instances(kStatusPipeName), 0u);
    }
    EXPECT_EQ(standin::open_handle_count(), handles_before);
    const StatusReply gone = ask_status(false);
    EXPECT_EQ(gone.exit_code, kStatusNotRunning);
    EXPECT_EQ(gone.failure, "the service is not running (no status pipe \\\\.\\pipe\\NXRUsbRdrSvc.status)");
}

TEST_F(StatusPipeTest, ThePipeIsForLocalAdministratorsAndSystemOnly) {
    start_server();
    const std::vector<standin::NamedPipeCreation> made = standin::named_pipe_creations();
    ASSERT_EQ(made.size(), (size_t)kStatusPipeInstances);
    for (size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(made[i].created);
        EXPECT_EQ(made[i].name, kStatusPipeName);
        EXPECT_EQ(made[i].security, "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)");
        EXPECT_EQ(made[i].pipe_mode, (DWORD)(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS));
        EXPECT_EQ(made[i].open_mode, (DWORD)(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                             (i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0)))
            << "the first instance makes sure the name is the service's";
        EXPECT_EQ(made[i].max_instances, kStatusPipeInstances);
    }
    EXPECT_TRUE(server->rejects_remote_clients());
    EXPECT_EQ(log_text(), "");
}

// A system that refuses PIPE_REJECT_REMOTE_CLIENTS (ERROR_INVALID_PARAMETER)
// gets the pipe without it, once said in the log; any other refusal is no
// reason to drop it, and leaves the service without a pipe.
TEST_F(StatusPipeTest, WhereTheSystemRefusesToRejectRemoteClients) {
    standin::fail_call("CreateNamedPipeA", 1, ERROR_INVALID_PARAMETER);
    start_server();
    std::vector<standin::NamedPipeCreation> made = standin::named_pipe_creations();
    ASSERT_EQ(made.size(), (size_t)kStatusPipeInstances + 1);
    EXPECT_FALSE(made[0].created);
    EXPECT_TRUE(made[0].pipe_mode & PIPE_REJECT_REMOTE_CLIENTS);
    for (size_t i = 1; i < made.size(); ++i) {
        EXPECT_TRUE(made[i].created);
        EXPECT_FALSE(made[i].pipe_mode & PIPE_REJECT_REMOTE_CLIENTS);
        EXPECT_EQ(made[i].security, kStatusPipeSecurity);
    }
    EXPECT_TRUE(made[1].open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE);
    EXPECT_FALSE(server->rejects_remote_clients());
    EXPECT_EQ(ask_status(false).exit_code, kStatusAnswered);
    const std::string logged = log_text();
    EXPECT_EQ(count_of(logged, "the status pipe is made without PIPE_REJECT_REMOTE_CLIENTS"), 1u) << logged;
    server.reset();

    standin::reset();
    standin::fail_call("CreateNamedPipeA", 1, ERROR_ACCESS_DENIED);
    StatusPipeServer refused([] { return StatusSnapshot(); });
    EXPECT_TRUE(refused.start()) << "tried again a second later";
    EXPECT_EQ(ask_status(false).exit_code, kStatusNotRunning);
    ASSERT_TRUE(wait_until([] { return standin::named_pipe_instances(kStatusPipeName) == kStatusPipeInstances; }, 10000));
    made = standin::named_pipe_creations();
    ASSERT_GE(made.size(), 2u);
    EXPECT_EQ(made[1].pipe_mode & PIPE_REJECT_REMOTE_CLIENTS, PIPE_REJECT_REMOTE_CLIENTS) << "no try without the flag";
    EXPECT_TRUE(made[1].open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE);
    EXPECT_NE(log_text().find("the status pipe \\\\.\\pipe\\NXRUsbRdrSvc.status cannot be made (error 5, another "
                              "program holds the name)"),
              std::string::npos);
    EXPECT_EQ(ask_status(false).exit_code, kStatusAnswered);
}

// Someone who made the name first does not get the service's callers: no
// instance of the service's joins theirs. The server tries again each second
// (as the first instance, each time), writes one event and one log line for
// the whole time, and serves once the name is free.
TEST_F(StatusPipeTest, ANameTakenBeforeTheServerIsNotJoinedAndIsTakenOnceFree) {
    Squatter squatter(other_process(), kStatusPipeInstances);
    ASSERT_TRUE(squatter.holds());
    start_server();
    ASSERT_TRUE(wait_until([] { return standin::named_pipe_creations().size() >= 4; }, 20000))
        << "tried again each second";
    EXPECT_EQ(standin::named_pipe_instances(kStatusPipeName), 1u) << "no instance of the service's among the squatter's";
    const std::vector<standin::NamedPipeCreation> made = standin::named_pipe_creations();
    for (size_t i = 1; i < made.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(made[i].created);
        EXPECT_TRUE(made[i].open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE);
    }
    ASSERT_TRUE(wait_until([] { return pipe_events().size() == 1; }));
    const standin::RecordedEvent event = pipe_events()[0];
    EXPECT_EQ(event.type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(event.inserts, (std::vector<std::string>{kStatusPipeName, "5", "another program holds the name"}));
    const StatusReply squatted = ask_status(false);
    EXPECT_EQ(squatted.exit_code, kStatusNotTheService) << squatted.failure;

    squatter.leave();
    EXPECT_TRUE(wait_until([] { return standin::named_pipe_instances(kStatusPipeName) == kStatusPipeInstances; }, 10000));
    const StatusReply reply = ask_status(false);
    EXPECT_EQ(reply.exit_code, kStatusAnswered) << reply.failure;
    EXPECT_EQ(pipe_events().size(), 1u) << "one event for the whole time the name was taken";
    const std::string logged = log_text();
    EXPECT_EQ(count_of(logged, "the status pipe \\\\.\\pipe\\NXRUsbRdrSvc.status cannot be made (error 5, another program holds the name)"), 1u) << logged;
    EXPECT_EQ(count_of(logged, "the status pipe \\\\.\\pipe\\NXRUsbRdrSvc.status is made now"), 1u) << logged;
}

// What the event says of each error the first instance meets: a name that
// exists refuses it as access denied, or (Wine) as every instance busy.
TEST_F(StatusPipeTest, TheEventSaysWhatTheErrorMeans) {
    struct Case {
        DWORD error;
        const char* meaning;
    };
    const Case cases[] = {
        {ERROR_ACCESS_DENIED, "another program holds the name"},
        {ERROR_PIPE_BUSY, "another program holds the name"},
        {ERROR_NOT_ENOUGH_MEMORY, "the system refused it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        standin::reset();
        standin::fail_call("CreateNamedPipeA", 1, c.error);
        StatusPipeServer refused([] { return StatusSnapshot(); });
        ASSERT_TRUE(refused.start());
        ASSERT_TRUE(wait_until([] { return pipe_events().size() == 1; }));
        EXPECT_EQ(pipe_events()[0].inserts,
                  (std::vector<std::string>{kStatusPipeName, std::to_string(c.error), c.meaning}));
    }
}

// Every instance of the service's gone at once (none could listen): the name
// is free for a moment, and whoever takes it then is not joined either.
TEST_F(StatusPipeTest, ANameTakenWhileEveryInstanceIsRemadeIsNotJoined) {
    standin::fail_call("ConnectNamedPipe", 1, ERROR_GEN_FAILURE, kStatusPipeInstances);
    const DWORD impostor = other_process();
    std::unique_ptr<Squatter> squatter;
    std::atomic<bool> squatting{false};
    std::atomic<size_t> squatted_at{0};  // pipe creations recorded once the squatter's was
    // The server, which runs the hook, stops before what the hook uses goes.
    struct StopFirst {
        std::unique_ptr<StatusPipeServer>& server;
        ~StopFirst() {
            server.reset();
            standin::set_call_hook(nullptr);
        }
    } stop_first{server};
    // The first instance made again, once every one has failed to listen,
    // finds the name taken: the squatter comes in just before it.
    standin::set_call_hook([&](const char* function) {
        if (std::strcmp(function, "CreateNamedPipeA") != 0 ||
            standin::call_count("ConnectNamedPipe") < kStatusPipeInstances || squatting.exchange(true))
            return;
        squatter.reset(new Squatter(impostor, kStatusPipeInstances, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED));
        squatted_at = standin::named_pipe_creations().size();
    });
    start_server();
    ASSERT_TRUE(wait_until([&] { return squatted_at.load() != 0 && standin::named_pipe_creations().size() > squatted_at; },
                           10000));
    ASSERT_TRUE(squatter && squatter->holds());
    const standin::NamedPipeCreation remade = standin::named_pipe_creations()[squatted_at];
    EXPECT_TRUE(remade.open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE);
    EXPECT_EQ(standin::named_pipe_instances(kStatusPipeName), 1u) << "no instance of the service's among the squatter's";
    EXPECT_TRUE(wait_until([] { return pipe_events().size() == 1; }));
    standin::set_call_hook(nullptr);
    EXPECT_EQ(ask_status(false).exit_code, kStatusNotTheService);
    squatter->leave();
    EXPECT_TRUE(wait_until([] { return ask_status(false).exit_code == kStatusAnswered; }, 10000));
}

// ---- whom the command believes ---------------------------------------------------------

// A program that serves the pipe's name in the service's place is not
// believed: the command says whose pipe it is, asks it nothing, prints nothing
// of it and exits non-zero.
TEST_F(StatusPipeTest, AnotherProcessServingThePipeIsNotBelieved) {
    const DWORD impostor = other_process();
    std::atomic<int> impostor_asked{0};
    standin::act_as_process(impostor);  // the server's thread is the impostor's too
    StatusPipeServer squatter([&] {
        ++impostor_asked;
        return sample_snapshot();
    });
    const bool started = squatter.start();
    standin::act_as_process(0);
    ASSERT_TRUE(started);
    const std::string who = "process " + std::to_string(impostor);
    const std::string service = "process " + std::to_string(GetCurrentProcessId());
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int exit_code;
        std::string failure;
    };
    const Case cases[] = {
        {"the service runs", [] { service_entry(SERVICE_RUNNING); }, kStatusNotTheService,
         "the status pipe is served by " + who + ", not by the service (" + service + "): its answer is not shown"},
        {"the service stops", [] { service_entry(SERVICE_STOP_PENDING); }, kStatusNotTheService,
         "the status pipe is served by " + who + ", not by the service (" + service + "): its answer is not shown"},
        {"the service is stopped", [] { service_entry(SERVICE_STOPPED); }, kStatusNotRunning,
         "the service is not running, yet " + who + " serves its status pipe: its answer is not shown"},
        {"the service is not installed", [] { standin::scm_database_clear(); }, kStatusNotRunning,
         "the service is not installed, yet " + who + " serves its status pipe: its answer is not shown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        for (bool json : {false, true}) {
            const StatusReply reply = ask_status(json);
            EXPECT_EQ(reply.exit_code, c.exit_code);
            EXPECT_EQ(reply.failure, c.failure);
            EXPECT_EQ(reply.document, "");
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(status_command(false), c.exit_code);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "nxrservice status: " + c.failure + "\n");
    }
    EXPECT_EQ(impostor_asked.load(), 0) << "the impostor was asked nothing";
}

// Where the pipe's server or the service's process cannot be told, not even
// the service's own answer is shown; a service that is stopping still answers.
TEST_F(StatusPipeTest, AnAnswerIsShownOnlyFromTheServicesOwnProcess) {
    start_server();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int exit_code;
        std::string failure;
    };
    const Case cases[] = {
        {"the service runs", [] {}, kStatusAnswered, ""},
        {"the service stops", [] { service_entry(SERVICE_STOP_PENDING); }, kStatusAnswered, ""},
        {"the pipe's server cannot be told",
         [] { standin::fail_call("GetNamedPipeServerProcessId", 1, ERROR_NOT_SUPPORTED); }, kStatusNotTheService,
         "whose status pipe this is cannot be told (error 50): its answer is not shown"},
        {"the control manager cannot be asked", [] { standin::fail_call("OpenSCManagerA", 1, ERROR_ACCESS_DENIED); },
         kStatusNotTheService, "the service's process cannot be told (error 5): its answer is not shown"},
        {"the service's status cannot be read",
         [] { standin::fail_call("QueryServiceStatusEx", 1, ERROR_ACCESS_DENIED); }, kStatusNotTheService,
         "the service's process cannot be told (error 5): its answer is not shown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service_entry(SERVICE_RUNNING);
        c.arrange();
        const int asked = answers.load();
        const StatusReply reply = ask_status(false);
        EXPECT_EQ(reply.exit_code, c.exit_code);
        EXPECT_EQ(reply.failure, c.failure);
        EXPECT_EQ(reply.document, c.exit_code == kStatusAnswered ? status_text(sample_snapshot()) : "");
        EXPECT_EQ(answers.load(), asked + (c.exit_code == kStatusAnswered ? 1 : 0));
    }
    EXPECT_EQ(standin::scm_open_handles(), 0u);
}

// ---- what a listener holds ---------------------------------------------------------------

class LiveStatusTest : public StatusPipeTest {
protected:
    void SetUp() override {
        StatusPipeTest::SetUp();
        standin::shorten_wait(60000, 300);  // workers left waiting on a test's client
        standin::set_setup_devices({standin::SetupDevice{{"root\\NXRUSBRedirect"}, false, kRedirectDriverPath}});
        driver.set_port(3);
        ASSERT_NE(listener.start(), -1);
        server.reset(new StatusPipeServer([this] { return take_status_snapshot(&listener); }));
        ASSERT_TRUE(server->start());
    }
    void TearDown() override {
        server.reset();
        standin::set_setup_devices({});
        StatusPipeTest::TearDown();
    }
    std::string text() {
        const StatusReply reply = ask_status(false);
        EXPECT_EQ(reply.exit_code, kStatusAnswered) << reply.failure;
        return reply.document;
    }
    std::string json() {
        const StatusReply reply = ask_status(true);
        EXPECT_EQ(reply.exit_code, kStatusAnswered) << reply.failure;
        return reply.document;
    }
    WinsockSession winsock;
    standin::ScriptedDriver driver{kRedirectDriverPath};
    KestroRDP listener{&kNoConnection, 0};
};

TEST_F(LiveStatusTest, ALiveDeviceIsShownUntilItsClientLeaves) {
    std::unique_ptr<ScriptedClient> client = plug_device(listener.listening_port(), driver);
    // The desktop's first request goes to the client: 48 bytes.
    const size_t received = client->received().size();
    driver.push_pdu(descriptor_request(1, 1, 18));
    ASSERT_TRUE(client->wait_received(received + 48, 5000));
    // The relay counts the bytes once its send has returned, which may be just
    // after the client has them.
    ASSERT_TRUE(wait_until([&] { return text().find(" UTC, 48 bytes to the client, 0 from it\n") != std::string::npos; }))
        << text();

    const std::string shown = text();
    EXPECT_NE(shown.find("NXR USB Redirect: 1 device live\npolicy: DeviceRules not set, AllowedClients not set\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("\n\"1-1\" from 127.0.0.1:"), std::string::npos) << shown;
    EXPECT_NE(shown.find(": 1234:5678, device 00/00/00, interfaces ff/00/00\n    driver port 3, live since "),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find(" UTC, 48 bytes to the client, 0 from it\n"), std::string::npos) << shown;
    const std::string document = json();
    EXPECT_NE(document.find("{\"devices\":[{\"client\":\"127.0.0.1:"), std::string::npos) << document;
    EXPECT_NE(document.find("\",\"bus_id\":\"1-1\",\"vendor_id\":\"1234\",\"product_id\":\"5678\",\"device_class\":"
                            "\"00/00/00\",\"interfaces\":[\"ff/00/00\"],\"driver_port\":3,\"state\":\"live\",\"since\":\""),
              std::string::npos)
        << document;
    EXPECT_NE(document.find("Z\",\"bytes_to_client\":48,\"bytes_from_client\":0,\"channel\":\"plain\"}],"), std::string::npos) << document;

    client->close();
    ASSERT_TRUE(wait_until([&] { return driver.unplug_records().size() == 1; }, 10000));
    // Gone once its session is over: unplugged, even before its worker has ended.
    EXPECT_TRUE(wait_until([&] { return text().find("no device live\n") != std::string::npos; }));
    EXPECT_EQ(json(), std::string("{\"devices\":[],") + kNoPolicyJson);
}

// A device over TLS and a plain one, as the service holds them: the TLS one
// with what was negotiated and its client's certificate, the plain one plain.
TEST_F(LiveStatusTest, ADeviceOverTlsAndAPlainOneShowTheirChannels) {
    const TestPki& pki = test_pki();
    ASSERT_TRUE(standin::add_machine_certificate(pki.desktop.certificate_pem, pki.desktop.key_pem));
    ScratchFolder files;
    write_file(files.file("client.pem"), pki.client.certificate_pem);
    write_file(files.file("client.key"), pki.client.key_pem);
    peers::reference_client::TlsSettings settings;
    settings.certificate_file = files.file("client.pem");
    settings.key_file = files.file("client.key");
    settings.service_sha256 = thumbprint_hex(pki.desktop.sha256.data(), 32);
    const std::string client_sha256 = thumbprint_hex(pki.client.sha256.data(), 32);

    peers::UsbDeviceEmulator plain_device, tls_device;
    peers::EmulatedClient plain(plain_device, "1-1", listener.listening_port(), 1, 1);
    ASSERT_TRUE(plain.start()) << plain.failure();
    ASSERT_TRUE(plain.wait_for(peers::EmulatedClient::State::relaying, 10000)) << plain.failure();

    const uint32_t required = 1;
    standin::registry_set_value(kPolicyKeyPath, kServiceCertificateValue, REG_SZ,
                                thumbprint_hex(pki.desktop.sha1.data(), 20) + std::string(1, '\0'));
    set_policy(kClientCertificatesValue, {"sha256=" + client_sha256});
    standin::registry_set_value(kPolicyKeyPath, kRequireEncryptionValue, REG_DWORD,
                                std::string(reinterpret_cast<const char*>(&required), 4));
    peers::reference_client::SecuredChannel channel;
    std::string failure;
    ASSERT_TRUE(channel.open(settings, "127.0.0.1", listener.listening_port(), &failure)) << failure;
    peers::EmulatedClient secured(tls_device, "2-1", channel.plaintext_port(), 2, 1);
    ASSERT_TRUE(secured.start()) << secured.failure();
    ASSERT_TRUE(secured.wait_for(peers::EmulatedClient::State::relaying, 10000)) << secured.failure();
    ASSERT_TRUE(wait_until([&] { return text().find("2 devices live") != std::string::npos; })) << text();

    // The plain device stays: no policy change was applied in this test.
    const std::string shown = text();
    EXPECT_NE(shown.find("\n\"1-1\" from 127.0.0.1:"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" from it\n    plain\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" from it\n    TLS 1.2, AES-256-GCM, client \"CN=" + pki.client.common_name + "\", sha256=" +
                         client_sha256 + "\n"),
              std::string::npos)
        << shown;
    const std::string document = json();
    EXPECT_NE(document.find("\"bus_id\":\"1-1\""), std::string::npos) << document;
    EXPECT_NE(document.find(",\"channel\":\"plain\"}"), std::string::npos) << document;
    EXPECT_NE(document.find(",\"channel\":{\"protocol\":\"TLS 1.2\",\"cipher\":\"AES-256-GCM\",\"client_subject\":\"CN=" +
                            pki.client.common_name + "\",\"client_sha256\":\"" + client_sha256 + "\"}}"),
              std::string::npos)
        << document;
    secured.stop();
    channel.close();
    plain.stop();
}

// A client's second device waits for the first one's session: both are shown,
// with their bus identifiers and client, neither with a port.
TEST_F(LiveStatusTest, DevicesNotYetPluggedInAreShownWithTheirState) {
    ScriptedClient client(listener.listening_port());
    ASSERT_TRUE(client.connected());
    client.start();  // the device list is never answered: the first session waits on it
    ASSERT_TRUE(client.send(announcement_bytes({"1-1", "1-\"2"})));
    ASSERT_TRUE(client.wait_received(8, 5000)) << "the first device's list request";
    const std::string shown = text();
    EXPECT_NE(shown.find("NXR USB Redirect: no device live, 2 waiting or being imported\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(": not listed yet\n    being imported, not plugged in yet\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(std::string("\n") + R"("1-\x222" from 127.0.0.1:)"), std::string::npos) << shown;
    EXPECT_NE(shown.find(": not listed yet\n    waiting for its turn on the client's connection\n"), std::string::npos)
        << shown;
    const std::string document = json();
    EXPECT_NE(document.find("\"bus_id\":\"1-1\",\"vendor_id\":null"), std::string::npos) << document;
    EXPECT_NE(document.find(R"("bus_id":"1-\\x222","vendor_id":null)"), std::string::npos) << document;
    EXPECT_NE(document.find("\"driver_port\":null,\"state\":\"importing\",\"since\":null"), std::string::npos);
    EXPECT_NE(document.find("\"driver_port\":null,\"state\":\"waiting\",\"since\":null"), std::string::npos);
    EXPECT_EQ(count_of(document, "\"client\":\"127.0.0.1:"), 2u) << document;
}

// A device is shown from its announcement until its session is over: its
// activity ended (unplugged, or an end recorded) even while its worker has
// not finished yet.
TEST(StatusSnapshotTest, ADeviceIsShownUntilItsSessionIsOver) {
    ProbedListener listener;
    listener.register_device(new StubDevice("3-1", nullptr, "192.0.2.7"));
    const std::vector<LiveDevice> live = listener.live_devices();
    ASSERT_EQ(live.size(), 1u);
    DeviceActivity& activity = live[0].control->admission.activity;
    struct Step {
        const char* what;
        std::function<void()> change;
        int shown;  // -1: not shown; else the state
    };
    const Step steps[] = {
        {"announced, waiting for its turn", [] {}, (int)DeviceStatus::State::waiting},
        {"plugged in",
         [&] {
             activity.port = 5;
             activity.plugged_in_at = 1797197405;
         },
         (int)DeviceStatus::State::live},
        {"asked to stop, still relaying", [&] { activity.note_stop(DeviceEnd::replaced); }, (int)DeviceStatus::State::live},
        {"unplugged", [&] { activity.unplugged_at = 1797197406; }, -1},
        {"its end recorded alone", [&] {
             activity.unplugged_at = 0;
             activity.end = static_cast<int>(DeviceEnd::client_ended);
         }, -1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const StatusSnapshot snapshot = take_status_snapshot(&listener);
        if (step.shown < 0) {
            EXPECT_TRUE(snapshot.devices.empty());
            continue;
        }
        ASSERT_EQ(snapshot.devices.size(), 1u);
        const DeviceStatus& d = snapshot.devices[0];
        EXPECT_EQ((int)d.state, step.shown);
        EXPECT_EQ(d.bus_id, "3-1");
        EXPECT_EQ(d.client.compare(0, 10, "192.0.2.7:"), 0) << d.client;
        EXPECT_EQ(d.port, step.shown == (int)DeviceStatus::State::live ? 5 : -1);
    }
}

// The policy as it reads now, each unusable value with what the log says of it.
TEST_F(LiveStatusTest, ThePolicyInForce) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* line;     // the text's policy line
        const char* problem;  // a line that follows it, or null
    };
    const Case cases[] = {
        {"none", [] {}, "policy: DeviceRules not set, AllowedClients not set\n", nullptr},
        {"rules and networks",
         [] {
             set_policy(kDeviceRulesValue, {"deny class=03", "", "allow vid=1234", "deny"});
             set_policy(kAllowedClientsValue, {"10.0.0.0/8"});
         },
         "policy: DeviceRules 3 rules, AllowedClients 1 network\n", nullptr},
        {"rules that do not parse", [] { set_policy(kDeviceRulesValue, {"deny class=03", "deny clas=03"}); },
         "policy: DeviceRules unusable, AllowedClients not set\n",
         "    DeviceRules cannot be used, every device is refused: entry 2 stops at position "},
        {"networks of another type",
         [] { standin::registry_set_value(kPolicyKeyPath, kAllowedClientsValue, REG_SZ, std::string("x\0", 2)); },
         "policy: DeviceRules not set, AllowedClients unusable\n",
         "    AllowedClients cannot be used, every client is refused: its type is 1, not REG_MULTI_SZ (7)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::registry_clear();
        c.arrange();
        const std::string shown = text();
        EXPECT_NE(shown.find(c.line), std::string::npos) << shown;
        if (c.problem != nullptr) {
            EXPECT_NE(shown.find(c.problem), std::string::npos) << shown;
            const size_t at = shown.find(c.problem);
            const std::string said = shown.substr(at + std::strlen("    "), shown.find('\n', at) - at - 4);
            const std::string why = said.substr(said.find(": ") + 2);
            EXPECT_NE(log_text().find(why), std::string::npos) << "the log's words: " << why;
        }
    }
}

// ---- the whole service ------------------------------------------------------------------

// The service installed, as the control manager knows it before it starts it.
class ServiceStatusTest : public WholeServiceTest {
protected:
    void SetUp() override {
        WholeServiceTest::SetUp();
        service_entry(SERVICE_STOPPED);
    }
    void TearDown() override {
        standin::scm_database_clear();
        WholeServiceTest::TearDown();
    }
    std::string log_text() { return read_file(folder.file(kLogFileName)); }
};

// The pipe answers while the service runs, a caller that says nothing does
// not hold its stop, and the pipe is gone once it has stopped.
TEST_F(ServiceStatusTest, ThePipeLivesWithTheServiceAndASilentCallerDoesNotHoldItsStop) {
    standin::ScmProcess process(run_service_process);
    ASSERT_TRUE(process.wait_for_state(SERVICE_RUNNING));
    ASSERT_TRUE(wait_until([] { return standin::named_pipe_instances(kStatusPipeName) == kStatusPipeInstances; }));
    const StatusReply reply = ask_status(false);
    EXPECT_EQ(reply.exit_code, kStatusAnswered) << reply.failure;
    EXPECT_EQ(reply.document.compare(0, 33, "NXR USB Redirect: no device live\n"), 0) << reply.document;
    PipeCaller silent;
    ASSERT_TRUE(silent.connected());
    EXPECT_EQ(process.control(SERVICE_CONTROL_STOP), (DWORD)NO_ERROR);
    ASSERT_TRUE(process.wait_for_exit());
    DWORD error = 0;
    EXPECT_EQ(silent.read_all(10000, &error), "");
    EXPECT_EQ(error, (DWORD)ERROR_PIPE_NOT_CONNECTED);
    EXPECT_EQ(standin::named_pipe_instances(kStatusPipeName), 0u);
    EXPECT_EQ(ask_status(false).exit_code, kStatusNotRunning);
}

// A program that made the pipe's name while the service was stopped: the
// service starts and serves devices all the same, says once (an event and a
// log line) that it has no status pipe, refuses nothing to its clients, and
// takes the name within a few seconds of the program's leaving it.
TEST_F(ServiceStatusTest, APipeNameTakenWhileStoppedIsTakenBackOnceFree) {
    Squatter squatter(other_process(), 1);
    ASSERT_TRUE(squatter.holds());
    standin::ScmProcess process(run_service_process);
    ASSERT_TRUE(process.wait_for_state(SERVICE_RUNNING));
    ASSERT_TRUE(wait_until([] { return pipe_events().size() == 1; }, 10000)) << "the name taken is an event";
    const standin::RecordedEvent event = pipe_events()[0];
    EXPECT_EQ(event.type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(event.inserts, (std::vector<std::string>{kStatusPipeName, "5", "another program holds the name"}));

    // Devices are served meanwhile.
    ASSERT_TRUE(wait_until_port_accepts(kListenPort));
    ScriptedClient client(kListenPort);
    client.start();  // the device list is never answered
    ASSERT_TRUE(client.send(announcement_bytes({"1-1"})));
    EXPECT_TRUE(client.wait_received(8, 5000)) << "the device-list request";
    // The command does not believe the squatter.
    const StatusReply squatted = ask_status(false);
    EXPECT_EQ(squatted.exit_code, kStatusNotTheService) << squatted.failure;
    // Tried again each second; still the one event.
    const unsigned tries = standin::call_count("CreateNamedPipeA");
    ASSERT_TRUE(wait_until([&] { return standin::call_count("CreateNamedPipeA") >= tries + 3; }, 20000));
    EXPECT_EQ(pipe_events().size(), 1u);

    squatter.leave();
    EXPECT_TRUE(wait_until([] { return ask_status(false).exit_code == kStatusAnswered; }, 10000))
        << "served again within a few seconds of the name's release";
    EXPECT_EQ(standin::named_pipe_instances(kStatusPipeName), kStatusPipeInstances);
    EXPECT_EQ(process.control(SERVICE_CONTROL_STOP), (DWORD)NO_ERROR);
    ASSERT_TRUE(process.wait_for_exit());
    EXPECT_EQ(pipe_events().size(), 1u);
    const std::string logged = log_text();
    EXPECT_EQ(count_of(logged, "status pipe \\\\.\\pipe\\NXRUsbRdrSvc.status cannot be made"), 1u) << logged;
    EXPECT_EQ(count_of(logged, "status pipe \\\\.\\pipe\\NXRUsbRdrSvc.status is made now"), 1u) << logged;
}

}  // namespace
