// The service host as the SCM sees it: status sequence, controls, failures,
// the named events and the command line.
#include "host/host_fixture.h"
#include "policy_registry/policy_registry.h"
#include "policy_watch/policy_watch.h"
#include "kestro/service_host/service.h"
#include "status/status_pipe.h"
#include "log/log.h"
#include "log/report_throttle.h"
#include "peers/scripted_client.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

using namespace peers;

namespace {

// The service's own port: each test has it to itself (OwnServicePort).
constexpr unsigned short kPort = 9527;

struct Report {
    DWORD state;
    DWORD controls;
};

class ServiceTest : public WholeServiceTest {
protected:
    void SetUp() override {
        WholeServiceTest::SetUp();
        log_path = folder.file("diradeverev_service.log");
    }
    void TearDown() override {
        log_set_time_source(nullptr);  // also when a test that fixed it stopped early
        WholeServiceTest::TearDown();
    }
    // Every report carries type 0x30 and zero codes, check point and wait hint.
    static void expect_reports(const std::vector<SERVICE_STATUS>& seen, const std::vector<Report>& expected) {
        ASSERT_EQ(seen.size(), expected.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(seen[i].dwServiceType, 0x30u);
            EXPECT_EQ(seen[i].dwCurrentState, expected[i].state);
            EXPECT_EQ(seen[i].dwControlsAccepted, expected[i].controls);
            EXPECT_EQ(seen[i].dwWin32ExitCode, 0u);
            EXPECT_EQ(seen[i].dwServiceSpecificExitCode, 0u);
            EXPECT_EQ(seen[i].dwCheckPoint, 0u);
            EXPECT_EQ(seen[i].dwWaitHint, 0u);
        }
    }
    // Only a closed log can be opened without sharing.
    testing::AssertionResult log_is_closed() const {
        HANDLE probe = CreateFileA(standin::windows_path(log_path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe == INVALID_HANDLE_VALUE) return testing::AssertionFailure() << "the log is still open";
        CloseHandle(probe);
        return testing::AssertionSuccess();
    }
    static std::vector<Report> normal_run() {
        return {{SERVICE_START_PENDING, 0x85},
                {SERVICE_RUNNING, 0x85},
                {SERVICE_STOP_PENDING, 0x85},
                {SERVICE_STOP_PENDING, 0x85},
                {SERVICE_STOPPED, 0}};
    }

    std::string log_path;
};

TEST_F(ServiceTest, StopAndShutdownGiveTheExactStatusSequence) {
    for (DWORD control : {SERVICE_CONTROL_STOP, SERVICE_CONTROL_SHUTDOWN}) {
        SCOPED_TRACE(control);
        // The releases and the reports, in order: once STOPPED is reported the
        // process may end at any moment, so nothing is left to do after it.
        std::mutex calls_lock;
        std::vector<std::string> calls;
        // The control handler's own calls: it runs on the thread of the dispatcher.
        std::thread::id dispatcher_thread;
        std::vector<std::string> handler_calls;
        standin::set_call_hook([&](const char* function) {
            const std::string name = function;
            std::lock_guard<std::mutex> guard(calls_lock);
            if (name == "StartServiceCtrlDispatcherA") dispatcher_thread = std::this_thread::get_id();
            if ((name == "SetServiceStatus" || name == "SetEvent") && std::this_thread::get_id() == dispatcher_thread)
                handler_calls.push_back(name);
            if (name != "SetServiceStatus" && name != "WSACleanup" && name != "CloseHandle") return;
            calls.push_back(name);
        });
        standin::ScmProcess process(run_service_process);
        ASSERT_TRUE(process.wait_for_state(SERVICE_RUNNING));
        ASSERT_TRUE(wait_until_port_accepts(kPort));
        EXPECT_EQ(process.control(control), (DWORD)NO_ERROR);
        ASSERT_TRUE(process.wait_for_exit());
        EXPECT_EQ(process.exit_code(), 0);
        expect_reports(process.statuses(), normal_run());
        EXPECT_FALSE(port_accepts(kPort)) << "the listener is gone";
        EXPECT_TRUE(file_exists(log_path));
        standin::set_call_hook(nullptr);
        EXPECT_TRUE(log_is_closed());
        std::lock_guard<std::mutex> guard(calls_lock);
        EXPECT_EQ(handler_calls, (std::vector<std::string>{"SetServiceStatus", "SetEvent"}))
            << "the handler reports STOP_PENDING before it signals the stop";
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls.back(), "SetServiceStatus") << "STOPPED is the last thing the service does";
        EXPECT_EQ(calls[calls.size() - 2], "WSACleanup");
    }
}

TEST_F(ServiceTest, InterrogateReportsAndOtherControlsAreNotImplemented) {
    standin::ScmProcess process(run_service_process);
    ASSERT_TRUE(process.wait_for_state(SERVICE_RUNNING));
    ASSERT_TRUE(wait_until_port_accepts(kPort)) << "the listener starts after RUNNING is reported";
    EXPECT_EQ(process.control(SERVICE_CONTROL_INTERROGATE), (DWORD)NO_ERROR);
    std::vector<SERVICE_STATUS> seen = process.statuses();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(seen[2].dwControlsAccepted, 0x85u);

    for (DWORD control : {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE, SERVICE_CONTROL_SESSIONCHANGE,
                          SERVICE_CONTROL_PARAMCHANGE, 0u, 128u, 255u}) {
        SCOPED_TRACE(control);
        EXPECT_EQ(process.control(control), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
    }
    EXPECT_EQ(process.statuses().size(), 3u) << "unhandled controls report nothing";
    EXPECT_TRUE(port_accepts(kPort)) << "and leave the service running";

    process.control(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(process.wait_for_exit());
    seen = process.statuses();
    seen.erase(seen.begin() + 2);  // the interrogation's report
    expect_reports(seen, normal_run());
}

TEST_F(ServiceTest, EarlyFailuresReportNothingAndReleaseWhatWasStarted) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"WSAStartup fails", [] { standin::fail_call("WSAStartup", 1, WSASYSNOTREADY); }},
        {"WSAStartup grants 1.1", [] { standin::set_winsock_version(0x0101); }},
        {"the stop event cannot be created", [] { standin::fail_call("CreateEventA", 1, ERROR_NOT_ENOUGH_MEMORY); }},
        {"the handler cannot be registered",
         [] { standin::fail_call("RegisterServiceCtrlHandlerExA", 1, ERROR_SERVICE_DOES_NOT_EXIST); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::reset();
        standin::set_module_path(folder.windows() + "\\nxrservice.exe");
        c.arrange();
        unsigned startups_before = standin::call_count("WSAStartup");
        const size_t handles_before = standin::open_handle_count();
        {
            standin::ScmProcess process(run_service_process);
            ASSERT_TRUE(process.wait_for_exit());
            EXPECT_EQ(process.exit_code(), 0);
            EXPECT_TRUE(process.statuses().empty());
        }
        EXPECT_EQ(standin::open_handle_count(), handles_before) << "no event or handle left open";
        if (file_exists(log_path)) {
            EXPECT_TRUE(log_is_closed());
        }
        EXPECT_EQ(standin::call_count("WSAStartup") - startups_before, 1u);
        // Sockets are cleaned up whenever they were started (the failed start needs none).
        EXPECT_EQ(standin::call_count("WSACleanup"), std::string(c.what) == "WSAStartup fails" ? 0u : 1u);
        // The one thread that may start is the event log's writer, with its source.
        EXPECT_EQ(standin::call_count("CreateThread"), standin::call_count("RegisterEventSourceA")) << "no listener";
    }
}

TEST_F(ServiceTest, WaitLoopFailuresStopAtOnceAndReleaseThePort) {
    struct Case {
        const char* what;
        const char* function;
        unsigned nth;
        unsigned count;
    };
    // The stop event, the status pipe's events, then the wait loop's. The
    // status pipe's thread waits too, once before anything wakes it: of the
    // first two waits, one is the wait loop's.
    const Case cases[] = {
        {"connected event", "CreateEventA", 2 + kStatusPipeEvents, 1},
        {"disconnected event", "CreateEventA", 3 + kStatusPipeEvents, 1},
        {"the wait", "WaitForMultipleObjects", 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::reset();
        standin::set_module_path(folder.windows() + "\\nxrservice.exe");
        standin::fail_call(c.function, c.nth, ERROR_ACCESS_DENIED, c.count);
        standin::ScmProcess process(run_service_process);
        ASSERT_TRUE(process.wait_for_exit());
        expect_reports(process.statuses(), {{SERVICE_START_PENDING, 0x85},
                                            {SERVICE_RUNNING, 0x85},
                                            {SERVICE_STOP_PENDING, 0x85},
                                            {SERVICE_STOPPED, 0}});
        EXPECT_FALSE(port_accepts(kPort));
    }
}

std::time_t g_fixed_time = 0;
std::time_t fixed_time(std::time_t* out) {
    if (out) *out = g_fixed_time;
    return g_fixed_time;
}

TEST_F(ServiceTest, AFailedStopSignalIsLoggedAndTheServiceKeepsRunning) {
    setenv("TZ", "UTC0", 1);
    tzset();
    g_fixed_time = 1709647629;  // 2024-03-05 14:07:09 UTC
    log_set_time_source(&fixed_time);
    standin::set_system_time((1709647629ULL + 11644473600ULL) * 10000000ULL + 45120);

    standin::ScmProcess process(run_service_process);
    ASSERT_TRUE(process.wait_for_state(SERVICE_RUNNING));
    ASSERT_TRUE(wait_until_port_accepts(kPort));
    standin::fail_call("SetEvent", 1, ERROR_INVALID_HANDLE);
    EXPECT_EQ(process.control(SERVICE_CONTROL_STOP), (DWORD)NO_ERROR);
    EXPECT_EQ(read_file(log_path), "2024-03-05 14:07:09:4512::kestro_stop :882 : ERR: SetEvent() failed: 6\n");
    EXPECT_TRUE(port_accepts(kPort)) << "still running";
    EXPECT_FALSE(process.wait_for_exit(200));

    EXPECT_EQ(process.control(SERVICE_CONTROL_STOP), (DWORD)NO_ERROR);
    ASSERT_TRUE(process.wait_for_exit());
    std::vector<SERVICE_STATUS> seen = process.statuses();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[2].dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(seen.back().dwCurrentState, SERVICE_STOPPED);
}

TEST_F(ServiceTest, RunsAndStopsCleanlyWhenThePortIsTaken) {
    SOCKET squatter = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(squatter, 1), 0);

    standin::ScmProcess process(run_service_process);
    ASSERT_TRUE(process.wait_for_state(SERVICE_RUNNING));
    EXPECT_EQ(process.control(SERVICE_CONTROL_STOP), (DWORD)NO_ERROR);
    ASSERT_TRUE(process.wait_for_exit());
    expect_reports(process.statuses(), normal_run());
    EXPECT_EQ(standin::call_count("CreateThread"), 2u)
        << "the event log's writer and the status pipe's thread: no accept thread without a listening socket";
    EXPECT_TRUE(port_accepts(kPort)) << "the other program's socket is untouched";
    closesocket(squatter);
}

TEST_F(ServiceTest, ConnectedEventRotatesTheLogAndDisconnectedChangesNothing) {
    standin::ScmProcess process(run_service_process);
    ASSERT_TRUE(process.wait_for_state(SERVICE_RUNNING));
    ASSERT_TRUE(file_exists(log_path));
    write_file(log_path, std::string(1048577, 'z'));  // grown past the limit while open
    // The service created both named events (as auto-reset events) before it
    // waits (the status pipe's thread makes the first wait).
    ASSERT_TRUE(wait_until([] { return standin::call_count("WaitForMultipleObjects") > 1; }));
    // The stop event comes first: unnamed; then the status pipe's (manual-reset,
    // for its requests), then the two named events. The service's own are
    // auto-reset; none starts with a signal.
    std::vector<standin::EventCreation> made = standin::event_creations();
    ASSERT_GT(made.size(), (size_t)kStatusPipeEvents);
    EXPECT_FALSE(made[0].named) << "the stop event";
    std::vector<std::string> names;
    for (size_t i = 0; i < made.size(); ++i) {
        const standin::EventCreation& e = made[i];
        SCOPED_TRACE(e.name);
        if (i == 0 || i > kStatusPipeEvents) {
            EXPECT_FALSE(e.manual_reset);
        }
        EXPECT_FALSE(e.initially_signalled);
        if (e.named) names.push_back(e.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Global\\NXR_EVENT_LUME_CONNECTED", "Global\\NXR_EVENT_LUME_DISCONNECTED"}));

    // Opened by the other program, since the service created them.
    HANDLE disconnected = CreateEventA(nullptr, FALSE, FALSE, "Global\\NXR_EVENT_LUME_DISCONNECTED");
    ASSERT_NE(disconnected, nullptr);
    ASSERT_TRUE(SetEvent(disconnected));
    CloseHandle(disconnected);
    Sleep(100);
    EXPECT_FALSE(file_exists(log_path + ".1")) << "the disconnected event leaves the log alone";
    EXPECT_EQ(process.control(SERVICE_CONTROL_INTERROGATE), (DWORD)NO_ERROR);
    EXPECT_EQ(process.statuses().back().dwCurrentState, SERVICE_RUNNING);

    const unsigned openings_before = standin::call_count("_fsopen");
    HANDLE connected = CreateEventA(nullptr, FALSE, FALSE, "Global\\NXR_EVENT_LUME_CONNECTED");
    ASSERT_NE(connected, nullptr);
    ASSERT_TRUE(SetEvent(connected));
    CloseHandle(connected);
    // The log is renamed first and opened again a moment later.
    EXPECT_TRUE(wait_until([&] { return file_exists(log_path + ".1") && file_exists(log_path); }));
    EXPECT_EQ(file_size(log_path + ".1"), 1048577);
    EXPECT_EQ(file_size(log_path), 0);
    Sleep(200);
    EXPECT_EQ(standin::call_count("_fsopen") - openings_before, 1u) << "one signal reopens the log once";

    process.control(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(process.wait_for_exit());
}

// Counts of refusals that the throttle held back reach the log without a
// further refusal: the wait loop wakes to write those that are due, and the
// stop writes the rest before the log closes.
TEST_F(ServiceTest, TheWaitLoopAndTheStopWriteTheCountsOfThrottledRefusals) {
    ThrottleClock clock;
    standin::shorten_wait(kReportThrottleFlushMs, 20);
    standin::registry_set_value(kPolicyKeyPath, kAllowedClientsValue, REG_MULTI_SZ, standin::multi_sz({"192.0.2.0/24"}));
    auto refuse_twice = [] {
        for (int i = 0; i < 2; ++i) {
            SOCKET s = connect_local(kPort);
            ASSERT_NE(s, INVALID_SOCKET);
            bool closed = false;
            read_until_end(s, 5000, &closed);
            EXPECT_TRUE(closed);
            closesocket(s);
        }
    };
    // (The probe that waits for the port is refused and counted too.)
    const std::string count = "client refused: 127.0.0.1, ";
    auto counts_logged = [&] {
        const std::string text = read_file(log_path);
        size_t n = 0;
        for (size_t at = text.find(count); at != std::string::npos; at = text.find(count, at + 1)) ++n;
        return n;
    };
    {
        standin::ScmProcess process(run_service_process);
        ASSERT_TRUE(process.wait_for_state(SERVICE_RUNNING));
        ASSERT_TRUE(wait_until_port_accepts(kPort));
        refuse_twice();
        EXPECT_NE(read_file(log_path).find("client refused: 127.0.0.1:"), std::string::npos);
        EXPECT_EQ(counts_logged(), 0u) << "the interval is not over";
        clock.next_interval();
        EXPECT_TRUE(wait_until([&] { return counts_logged() == 1; })) << read_file(log_path);

        refuse_twice();  // a new interval: one line, one counted
        EXPECT_EQ(process.control(SERVICE_CONTROL_STOP), (DWORD)NO_ERROR);
        ASSERT_TRUE(process.wait_for_exit());
    }
    EXPECT_EQ(counts_logged(), 2u) << read_file(log_path);
    const std::vector<DWORD> waits = standin::wait_timeouts();
    // The wait loop wakes at the policy's period, within the flush period.
    static_assert(kPolicyKeyPollMs <= kReportThrottleFlushMs, "the counts are flushed in time");
    EXPECT_NE(std::find(waits.begin(), waits.end(), kPolicyKeyPollMs), waits.end());
}

TEST_F(ServiceTest, CommandLineWithoutTheScm) {
    struct Case {
        std::vector<std::string> arguments;
        const char* printed;
    };
    // Every command, one line each.
    const char* const usage =
        "Use: nxrservice COMMAND\n"
        "  install          installs the service NXRUsbRdrSvc and its event source (as an administrator)\n"
        "  uninstall        removes the stopped service and its event source (as an administrator)\n"
        "  status [--json]  what the running service holds now; --json: one JSON document for scripts\n"
        "  --help           this list\n"
        "  --version        the version of this program\n";
    // The version the packages carry.
    const std::string version = "nxrservice " NXR_VERSION_TEXT "\n";
    const Case cases[] = {
        {{"nxrservice"}, ""},
        {{"nxrservice", "--help"}, usage},
        {{"nxrservice", "--version"}, version.c_str()},
        {{"nxrservice", "--Version"}, usage},
        {{"nxrservice", "--version", "x"}, version.c_str()},
        {{"nxrservice", "anything"}, usage},
        {{"nxrservice", "installx"}, usage},
        {{"nxrservice", "instal"}, usage},
        {{"nxrservice", "uninstallx"}, usage},
        {{"nxrservice", "uninstal"}, usage},
        {{"nxrservice", ""}, usage},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        std::vector<std::string> copies = c.arguments;
        for (std::string& a : copies) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        EXPECT_EQ(kestro_main((int)c.arguments.size(), argv.data()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }
    EXPECT_FALSE(file_exists(log_path)) << "only the service opens the log";
}

}  // namespace

// The policy key may be made after the service started (Group Policy applied
// later): it is found, from then on each change of it is applied, and the
// watch ends with the service.
TEST_F(ServiceTest, APolicyKeyMadeAfterTheStartIsWatchedUntilTheServiceStops) {
    for (const bool parent_exists : {false, true}) {
        SCOPED_TRACE(parent_exists ? "HKLM\\SOFTWARE\\Policies exists: watched for the key"
                                   : "no HKLM\\SOFTWARE\\Policies: the key is looked for");
        standin::reset();
        standin::set_module_path(folder.windows() + "\\nxrservice.exe");
        if (parent_exists) standin::registry_create_key(kPolicyParentPath);
        standin::ScmProcess process(run_service_process);
        ASSERT_TRUE(process.wait_for_state(SERVICE_RUNNING));
        // The wait loop waits (the status pipe's thread makes the first wait).
        ASSERT_TRUE(wait_until([] { return standin::call_count("WaitForMultipleObjects") > 1; }));
        EXPECT_EQ(standin::registry_armed_notifications(), parent_exists ? 1u : 0u);

        uint64_t applied = policy_changes_applied();
        standin::registry_set_value(kPolicyKeyPath, kDeviceRulesValue, REG_MULTI_SZ, standin::multi_sz({"deny"}));
        EXPECT_TRUE(wait_until([&] { return policy_changes_applied() > applied; }, 10000));
        // Now the key itself is watched: a change of a value is applied.
        EXPECT_TRUE(wait_until([] { return standin::registry_armed_notifications() == 1; }));
        applied = policy_changes_applied();
        standin::registry_delete_value(kPolicyKeyPath, kDeviceRulesValue);
        EXPECT_TRUE(wait_until([&] { return policy_changes_applied() > applied; }, 10000));

        EXPECT_EQ(process.control(SERVICE_CONTROL_STOP), (DWORD)NO_ERROR);
        ASSERT_TRUE(process.wait_for_exit(5000)) << "the watch holds the service up";
        expect_reports(process.statuses(), normal_run());
        EXPECT_EQ(standin::registry_armed_notifications(), 0u);
        EXPECT_EQ(standin::registry_open_keys(), 0u) << "the watched key is closed";
    }
}
