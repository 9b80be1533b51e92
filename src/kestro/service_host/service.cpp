#include "kestro/service_host/service.h"

#include "kestro/service_host/installation.h"
#include "kestro/listener/kestro_rdp.h"
#include "policy_watch/certificate_watch.h"
#include "policy_watch/policy_watch.h"
#include "policy_registry/policy_registry.h"
#include "status/status_pipe.h"
#include "log/event_log.h"
#include "log/log.h"
#include "log/report_throttle.h"
#include "log/utc_time.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {

// The status last reported. The control handler (dispatcher thread) and the
// service thread both change it; the lock keeps each change and its report whole.
std::mutex g_status_lock;
SERVICE_STATUS g_status;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;

// The stop event, set by the control handler and closed by the service thread:
// the lock keeps a SetEvent off a handle being closed.
std::mutex g_stop_event_lock;
HANDLE g_stop_event = nullptr;
KestroBase* g_listener = nullptr;  // service thread only

void report_status(DWORD state, DWORD controls) {
    std::lock_guard<std::mutex> guard(g_status_lock);
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = controls;
    SERVICE_STATUS copy = g_status;
    SetServiceStatus(g_status_handle, &copy);  // a failed report changes nothing here
}

void report_current_status() {
    std::lock_guard<std::mutex> guard(g_status_lock);
    SERVICE_STATUS copy = g_status;
    SetServiceStatus(g_status_handle, &copy);
}

// Waits for the stop event and the two named events until the service stops;
// between them, each change of the administrator's policy is applied to the
// live devices, and the counts of throttled lines that are due are written.
void wait_loop(HANDLE stop_event) {
    HANDLE events[4] = {
        stop_event,
        CreateEventA(nullptr, FALSE, FALSE, kConnectedEventName),
        CreateEventA(nullptr, FALSE, FALSE, kDisconnectedEventName),
        nullptr,
    };
    bool waiting = events[1] != nullptr && events[2] != nullptr;
    std::unique_ptr<PolicyWatch> watch;
    if (waiting) {
        watch.reset(new (std::nothrow) PolicyWatch);
        if (watch) events[3] = watch->event();
    }
    const DWORD count = events[3] != nullptr ? 4 : 3;
    // The desktop's certificate is looked at from here: at the start, then
    // every kCertificateCheckMs (the loop wakes at least each kPolicyKeyPollMs).
    CertificateWatch certificate_watch;
    certificate_watch.check();
    ULONGLONG certificate_checked = GetTickCount64();
    while (waiting) {
        const DWORD wait_ms = count == 4 ? std::min(watch->wait_ms(), kReportThrottleFlushMs) : kReportThrottleFlushMs;
        const DWORD woken = WaitForMultipleObjects(count, events, FALSE, wait_ms);
        report_throttles_flush(false);  // on every wake: events coming often never starve it
        event_throttle_flush(false);
        if (woken != WAIT_OBJECT_0 && GetTickCount64() - certificate_checked >= kCertificateCheckMs) {
            certificate_watch.check();
            certificate_checked = GetTickCount64();
        }
        switch (woken) {
        case WAIT_OBJECT_0:
            destroy_listener();
            waiting = false;
            break;
        case WAIT_OBJECT_0 + 1:  // the desktop was connected: reopen (and maybe rotate) the log
            log_close();
            log_init();
            break;
        case WAIT_OBJECT_0 + 2:  // the desktop was disconnected: nothing to do
            break;
        case WAIT_OBJECT_0 + 3:  // the policy changed
            watch->changed(g_listener);
            break;
        case WAIT_TIMEOUT:  // the policy is looked at again
            if (count == 4) watch->poll(g_listener);
            break;
        default:
            waiting = false;
            break;
        }
    }
    watch.reset();
    if (events[1] != nullptr) CloseHandle(events[1]);
    if (events[2] != nullptr) CloseHandle(events[2]);
}

void close_stop_event() {
    std::lock_guard<std::mutex> guard(g_stop_event_lock);
    if (g_stop_event != nullptr) CloseHandle(g_stop_event);
    g_stop_event = nullptr;
}

// A stop or shutdown: STOP_PENDING with the controls as they are, unless the
// service has already reported STOPPED.
void report_stop_pending() {
    std::lock_guard<std::mutex> guard(g_status_lock);
    if (g_status.dwCurrentState == SERVICE_STOPPED) return;
    g_status.dwCurrentState = SERVICE_STOP_PENDING;
    SERVICE_STATUS copy = g_status;
    SetServiceStatus(g_status_handle, &copy);
}


// The policy in force, as the start event names it: "none" only when no value
// of it is set (the start event's later inserts name the others).
std::string policy_summary(const ChannelStanding& channel) {
    const DeviceRulesPolicy rules = read_device_rules();
    const AllowedClientsPolicy clients = read_allowed_clients();
    if (rules.state == PolicyState::absent && clients.state == PolicyState::absent &&
        channel.require_encryption == PolicyState::absent &&
        read_max_devices_per_client().state == PolicyState::absent)
        return "none";
    auto describe = [](const char* name, PolicyState state, size_t count, const char* unit) {
        char text[96];
        if (state == PolicyState::absent)
            std::snprintf(text, sizeof text, "%s not set", name);
        else if (state == PolicyState::unusable)
            std::snprintf(text, sizeof text, "%s cannot be used", name);
        else
            std::snprintf(text, sizeof text, "%s %u %s", name, (unsigned)count, unit);
        return std::string(text);
    };
    return describe("DeviceRules", rules.state, rules.rules.size(), "rules") + ", " +
           describe("AllowedClients", clients.state, clients.networks.size(), "networks");
}

// MaxDevicesPerClient as the start event names it.
std::string device_share_summary() {
    std::string problem;
    const DeviceSharePolicy share = read_max_devices_per_client(&problem);
    switch (share.state) {
    case PolicyState::absent: return "not set (" + std::to_string(share.max_devices) + ", the default)";
    case PolicyState::usable: return std::to_string(share.max_devices);
    case PolicyState::unusable: return "unusable, no device is taken: " + printable_text(problem, 256);
    }
    return "unknown";
}

void report_started() {
    char port[80];
    const unsigned short listening = g_listener != nullptr ? g_listener->listening_port() : 0;
    if (listening != 0)
        std::snprintf(port, sizeof port, "%u", (unsigned)listening);
    else
        std::snprintf(port, sizeof port, "%u (not listening: the port could not be taken)", (unsigned)kListenPort);
    const ChannelStanding channel = read_channel_standing(wall_clock_now());
    const bool required = channel.require_encryption == PolicyState::usable && channel.required;
    std::string certificate = "not used (plain)";
    std::string pins = "not used (plain)";
    if (required) {
        certificate = service_certificate_words(channel);
        const std::string condition = certificate_condition_words(channel);
        if (!condition.empty()) certificate += "; it " + condition;
        pins = client_pins_words(channel);
    }
    report_event(EventId::service_started, {port, policy_summary(channel), require_encryption_words(channel), certificate,
                                            pins, device_share_summary()});
}

// Messages go out byte for byte, without "\n" turning into "\r\n". A process
// started without standard streams (as the service control manager starts a
// service) has no descriptor to set, and the runtime must not be handed one.
void write_streams_in_binary() {
    for (FILE* stream : {stdout, stderr}) {
        const int fd = _fileno(stream);
        if (fd >= 0) _setmode(fd, _O_BINARY);
    }
}

const char kUsage[] =
    "Use: nxrservice COMMAND\n"
    "  install          installs the service NXRUsbRdrSvc and its event source (as an administrator)\n"
    "  uninstall        removes the stopped service and its event source (as an administrator)\n"
    "  status [--json]  what the running service holds now; --json: one JSON document for scripts\n"
    "  --help           this list\n"
    "  --version        the version of this program\n";

}  // namespace

int kestro_main(int argc, char** argv) {
    write_streams_in_binary();
    if (argc <= 1) {
        char name[] = "NXRUsbRdrSvc";
        SERVICE_TABLE_ENTRYA table[] = {{name, &service_main}, {nullptr, nullptr}};
        StartServiceCtrlDispatcherA(table);  // fails at once when the SCM did not start us
    } else if (lstrcmpiA(argv[1], "install") == 0) {
        install_service();
    } else if (lstrcmpiA(argv[1], "uninstall") == 0) {
        uninstall_service();
    } else if (std::strcmp(argv[1], "--version") == 0) {
        std::fputs("nxrservice " NXR_VERSION_TEXT "\n", stdout);
        std::fflush(stdout);
    } else {  // --help, and any other command
        std::fputs(kUsage, stdout);
        std::fflush(stdout);
    }
    return 0;
}

void WINAPI service_main(DWORD, LPSTR*) {
    WSADATA wsa_data;
    if (WSAStartup(MAKEWORD(2, 2), &wsa_data) != 0) return;
    if (LOBYTE(wsa_data.wVersion) != 2 || HIBYTE(wsa_data.wVersion) != 2) {
        WSACleanup();
        return;
    }
    log_init();

    HANDLE stop_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (stop_event == nullptr) {
        log_close();
        WSACleanup();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(g_stop_event_lock);
        g_stop_event = stop_event;
    }

    {
        std::lock_guard<std::mutex> guard(g_status_lock);
        g_status.dwServiceType = SERVICE_WIN32;
        g_status.dwCurrentState = SERVICE_STOPPED;
        g_status.dwControlsAccepted = 0;
        g_status.dwWin32ExitCode = 0;
        g_status.dwServiceSpecificExitCode = 0;
        g_status.dwCheckPoint = 0;
        g_status.dwWaitHint = 0;
        g_status_handle = RegisterServiceCtrlHandlerExA(kServiceName, &service_control_handler, nullptr);
    }
    if (g_status_handle == nullptr) {
        close_stop_event();
        log_close();
        WSACleanup();
        return;
    }

    report_status(SERVICE_START_PENDING, kControlsAccepted);
    report_status(SERVICE_RUNNING, kControlsAccepted);

    event_log_open();
    ConnectionRecord connection{};  // all zero
    start_listener(&connection, &g_listener);
    start_status_pipe(g_listener);
    report_started();

    wait_loop(stop_event);
    // Also when the loop ended without the stop event: the listener's devices
    // are stopped and its port released before the service reports STOPPED.
    size_t live = 0;  // plugged in and relayed at the stop
    if (g_listener != nullptr)
        for (const LiveDevice& device : g_listener->live_devices()) {
            const DeviceActivity& activity = device.control->admission.activity;
            if (activity.plugged_in_at.load() != 0 && activity.ended() == DeviceEnd::none) ++live;
        }
    destroy_listener();
    report_event(EventId::service_stopped, {std::to_string(live)});
    report_throttles_flush(true);  // nothing counted is left unwritten when the log closes
    event_log_close();

    report_status(SERVICE_STOP_PENDING, kControlsAccepted);
    // Released before STOPPED is reported: from then on the process may be ended
    // at any moment, and the dispatcher in main returns.
    close_stop_event();
    log_close();
    WSACleanup();
    report_status(SERVICE_STOPPED, 0);
}

DWORD WINAPI service_control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        report_stop_pending();
        kestro_stop();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        report_current_status();
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void kestro_stop() {
    std::lock_guard<std::mutex> guard(g_stop_event_lock);
    if (g_stop_event == nullptr) return;
    if (!SetEvent(g_stop_event))
        log_report("ERR", "kestro_stop", 882, "SetEvent() failed: %lu\n",
                   (unsigned long)GetLastError());
}

intptr_t start_listener(const ConnectionRecord* connection, KestroBase** slot) {
    return start_listener(connection, slot, kListenPort);
}

intptr_t start_listener(const ConnectionRecord* connection, KestroBase** slot, unsigned short port) {
    if (*slot != nullptr) {
        destroy_listener();
        Sleep(1000);
    }
    *slot = new KestroRDP(connection, port);
    return (*slot)->start();
}

void destroy_listener() {
    stop_status_pipe();  // its thread reads the listener: ended first
    if (g_listener == nullptr) return;
    delete g_listener;
    g_listener = nullptr;
}
