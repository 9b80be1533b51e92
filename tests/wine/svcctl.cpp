// svcctl: the service-control calls that Wine's "sc" lacks, for the Wine checks.
//
//   svcctl query NAME                 state and controls accepted, from QueryServiceStatus
//   svcctl interrogate NAME           the same, as the service answers SERVICE_CONTROL_INTERROGATE
//   svcctl control NAME CODE          sends any control; prints the outcome and the status
//   svcctl wait NAME STATE SECONDS    polls until STATE (RUNNING, STOPPED, ...) or the time is up
//   svcctl config NAME                type, start type, error control, binary path, display name,
//                                     account, load-order group, tag, dependencies, description
//   svcctl signal EVENTNAME           OpenEventA(EVENT_MODIFY_STATE) and SetEvent
//   svcctl deliver EVENTNAME SECONDS  sets an auto-reset event and waits until another waiter
//                                     has taken the signal (the event is found reset)
//   svcctl bind PORT                  binds and listens on 0.0.0.0:PORT, then closes
//   svcctl handles NAME               the service's process id and its open handle count
//                                     (the system's handle table, as NtQuerySystemInformation
//                                     lists it: Wine counts no handles for GetProcessHandleCount)
//
// Output is one line on standard output (binary mode: "\n" only). Exit status:
// 0 success, 1 the call failed (the line names the call and its error), 2 usage.
#include "platform/win32.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct StateName {
    DWORD state;
    const char* name;
};

const StateName kStates[] = {
    {SERVICE_STOPPED, "STOPPED"},
    {SERVICE_START_PENDING, "START_PENDING"},
    {SERVICE_STOP_PENDING, "STOP_PENDING"},
    {SERVICE_RUNNING, "RUNNING"},
    {SERVICE_CONTINUE_PENDING, "CONTINUE_PENDING"},
    {SERVICE_PAUSE_PENDING, "PAUSE_PENDING"},
    {SERVICE_PAUSED, "PAUSED"},
};

const char* state_name(DWORD state) {
    for (const StateName& s : kStates)
        if (s.state == state) return s.name;
    return "UNKNOWN";
}

bool state_from_name(const char* name, DWORD* state) {
    for (const StateName& s : kStates) {
        if (lstrcmpiA(s.name, name) == 0) {
            *state = s.state;
            return true;
        }
    }
    return false;
}

bool parse_number(const char* text, unsigned long* value) {
    char* end = nullptr;
    *value = std::strtoul(text, &end, 0);
    return end != text && *end == '\0';
}

int fail(const char* call) {
    std::printf("%s failed: error %lu\n", call, (unsigned long)GetLastError());
    return 1;
}

void print_status(const SERVICE_STATUS& status) {
    std::printf("state=%s(0x%lx) controls=0x%lx type=0x%lx exit=%lu\n", state_name(status.dwCurrentState),
                (unsigned long)status.dwCurrentState, (unsigned long)status.dwControlsAccepted,
                (unsigned long)status.dwServiceType, (unsigned long)status.dwWin32ExitCode);
}

// The manager and one service, closed together.
class ServiceHandle {
public:
    ServiceHandle(const char* name, DWORD access) {
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (manager_ == nullptr) {
            failed_call_ = "OpenSCManagerA";
            return;
        }
        service_ = OpenServiceA(manager_, name, access);
        if (service_ == nullptr) failed_call_ = "OpenServiceA";
    }
    ~ServiceHandle() {
        if (service_ != nullptr) CloseServiceHandle(service_);
        if (manager_ != nullptr) CloseServiceHandle(manager_);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;

    SC_HANDLE get() const { return service_; }
    const char* failed_call() const { return failed_call_; }

private:
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
    const char* failed_call_ = nullptr;
};

int query(const char* name) {
    ServiceHandle service(name, SERVICE_QUERY_STATUS);
    if (service.get() == nullptr) return fail(service.failed_call());
    SERVICE_STATUS status;
    if (!QueryServiceStatus(service.get(), &status)) return fail("QueryServiceStatus");
    print_status(status);
    return 0;
}

// One entry of the system's handle table (SystemHandleInformation, class 16).
struct SystemHandleEntry {
    ULONG owner_pid;  // on Windows: a 16-bit process id and a 16-bit back-trace index
    BYTE object_type;
    BYTE flags;
    USHORT value;
    PVOID object;
    ULONG access;
};

// Handles of process `pid` in the system's handle table; false when it cannot be read.
bool count_process_handles(DWORD pid, DWORD* count) {
    using QueryFunction = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto query = ntdll ? reinterpret_cast<QueryFunction>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")))
                       : nullptr;
    if (query == nullptr) return false;
    constexpr ULONG kSystemHandleInformation = 16;
    constexpr LONG kInfoLengthMismatch = (LONG)0xC0000004;
    for (ULONG size = 1 << 16; size <= (1u << 26); size *= 2) {
        char* buffer = static_cast<char*>(std::malloc(size));
        if (buffer == nullptr) return false;
        ULONG needed = 0;
        LONG status = query(kSystemHandleInformation, buffer, size, &needed);
        if (status == 0) {
            ULONG entries = 0;
            std::memcpy(&entries, buffer, sizeof entries);
            const size_t first = sizeof(void*) == 8 ? 8 : 4;  // the count, aligned for the entries
            DWORD n = 0;
            for (ULONG i = 0; i < entries && first + (i + 1) * sizeof(SystemHandleEntry) <= size; ++i) {
                SystemHandleEntry entry;
                std::memcpy(&entry, buffer + first + i * sizeof entry, sizeof entry);
                if ((entry.owner_pid & 0xffff) == (pid & 0xffff)) ++n;
            }
            std::free(buffer);
            *count = n;
            return true;
        }
        std::free(buffer);
        if (status != kInfoLengthMismatch) return false;
    }
    return false;
}

int handles(const char* name) {
    ServiceHandle service(name, SERVICE_QUERY_STATUS);
    if (service.get() == nullptr) return fail(service.failed_call());
    SERVICE_STATUS_PROCESS status;
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                              &needed))
        return fail("QueryServiceStatusEx");
    DWORD count = 0;
    if (!count_process_handles(status.dwProcessId, &count)) {
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, status.dwProcessId);
        if (process == nullptr) return fail("OpenProcess");
        const BOOL counted = GetProcessHandleCount(process, &count);
        CloseHandle(process);
        if (!counted) return fail("GetProcessHandleCount");
    }
    std::printf("pid=%lu handles=%lu\n", (unsigned long)status.dwProcessId, (unsigned long)count);
    return 0;
}

int control(const char* name, DWORD code) {
    // Every right a control may need: stop, pause/continue, interrogate, user-defined.
    ServiceHandle service(name, SERVICE_QUERY_STATUS | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
                                    SERVICE_USER_DEFINED_CONTROL);
    if (service.get() == nullptr) return fail(service.failed_call());
    SERVICE_STATUS status;
    std::memset(&status, 0, sizeof status);
    if (!ControlService(service.get(), code, &status)) return fail("ControlService");
    print_status(status);
    return 0;
}

int wait_for(const char* name, DWORD wanted, unsigned long seconds) {
    ServiceHandle service(name, SERVICE_QUERY_STATUS);
    if (service.get() == nullptr) return fail(service.failed_call());
    const ULONGLONG deadline = GetTickCount64() + (ULONGLONG)seconds * 1000;
    SERVICE_STATUS status;
    for (;;) {
        if (!QueryServiceStatus(service.get(), &status)) return fail("QueryServiceStatus");
        if (status.dwCurrentState == wanted) break;
        if (GetTickCount64() >= deadline) {
            std::printf("timeout after %lus: ", seconds);
            print_status(status);
            return 1;
        }
        Sleep(100);
    }
    print_status(status);
    return 0;
}

// The service's description (QueryServiceConfig2A), "?" when it cannot be read.
std::string description(SC_HANDLE service) {
    DWORD needed = 0;
    QueryServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    if (needed < sizeof(SERVICE_DESCRIPTIONA)) return "?";
    std::vector<BYTE> buffer(needed);
    if (!QueryServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, buffer.data(), needed, &needed)) return "?";
    const auto* text = reinterpret_cast<const SERVICE_DESCRIPTIONA*>(buffer.data());
    return text->lpDescription ? text->lpDescription : "";
}

int config(const char* name) {
    ServiceHandle service(name, SERVICE_QUERY_CONFIG);
    if (service.get() == nullptr) return fail(service.failed_call());
    DWORD needed = 0;
    if (QueryServiceConfigA(service.get(), nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return fail("QueryServiceConfigA");
    auto* cfg = static_cast<QUERY_SERVICE_CONFIGA*>(std::malloc(needed));
    if (cfg == nullptr) return fail("malloc");
    if (!QueryServiceConfigA(service.get(), cfg, needed, &needed)) {
        std::free(cfg);
        return fail("QueryServiceConfigA");
    }
    // The dependencies are a list of NUL-terminated names ending in an empty one; shown with ';'.
    std::string dependencies;
    for (const char* name = cfg->lpDependencies; name != nullptr && *name != '\0'; name += std::strlen(name) + 1)
        dependencies += std::string(name) + ";";
    std::printf("type=0x%lx start=0x%lx error=0x%lx path=[%s] display=[%s] account=[%s] group=[%s] tag=%lu "
                "dependencies=[%s] description=[%s]\n",
                (unsigned long)cfg->dwServiceType, (unsigned long)cfg->dwStartType,
                (unsigned long)cfg->dwErrorControl, cfg->lpBinaryPathName ? cfg->lpBinaryPathName : "",
                cfg->lpDisplayName ? cfg->lpDisplayName : "",
                cfg->lpServiceStartName ? cfg->lpServiceStartName : "",
                cfg->lpLoadOrderGroup ? cfg->lpLoadOrderGroup : "", (unsigned long)cfg->dwTagId,
                dependencies.c_str(), description(service.get()).c_str());
    std::free(cfg);
    return 0;
}

int signal_event(const char* name) {
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    if (event == nullptr) return fail("OpenEventA");
    BOOL set = SetEvent(event);
    CloseHandle(event);
    if (!set) return fail("SetEvent");
    std::printf("signalled %s\n", name);
    return 0;
}

// Sets the event, then looks every 50 ms whether the signal is still pending. Looking takes the
// signal of an auto-reset event when it is still there, so it is set again at once; a look that
// finds the event reset means another waiter consumed it.
int deliver_event(const char* name, unsigned long seconds) {
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name);
    if (event == nullptr) return fail("OpenEventA");
    const ULONGLONG deadline = GetTickCount64() + (ULONGLONG)seconds * 1000;
    int result = 0;
    for (;;) {
        if (!SetEvent(event)) {
            result = fail("SetEvent");
            break;
        }
        Sleep(50);
        DWORD waited = WaitForSingleObject(event, 0);
        if (waited == WAIT_TIMEOUT) {
            std::printf("delivered %s\n", name);
            break;
        }
        if (waited != WAIT_OBJECT_0) {
            result = fail("WaitForSingleObject");
            break;
        }
        if (GetTickCount64() >= deadline) {
            std::printf("timeout after %lus: nobody took %s\n", seconds, name);
            result = 1;
            break;
        }
    }
    CloseHandle(event);
    return result;
}

int bind_port(unsigned long port) {
    WSADATA wsa_data;
    if (WSAStartup(MAKEWORD(2, 2), &wsa_data) != 0) {
        std::printf("WSAStartup failed\n");
        return 1;
    }
    int result = 0;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        std::printf("socket failed: error %d\n", WSAGetLastError());
        result = 1;
    } else {
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons((u_short)port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(s, reinterpret_cast<sockaddr*>(&address), (int)sizeof address) == SOCKET_ERROR) {
            std::printf("bind failed: error %d\n", WSAGetLastError());
            result = 1;
        } else if (listen(s, 1) == SOCKET_ERROR) {
            std::printf("listen failed: error %d\n", WSAGetLastError());
            result = 1;
        } else {
            std::printf("bound %lu\n", port);
        }
        closesocket(s);
    }
    WSACleanup();
    return result;
}

int usage() {
    std::fputs("Use: svcctl query|interrogate|config|handles NAME | control NAME CODE | wait NAME STATE SECONDS"
               " | signal EVENTNAME | deliver EVENTNAME SECONDS | bind PORT\n",
               stdout);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 3) return usage();
    const char* command = argv[1];
    unsigned long number = 0;
    DWORD state = 0;
    int result;
    if (argc == 3 && std::strcmp(command, "query") == 0) {
        result = query(argv[2]);
    } else if (argc == 3 && std::strcmp(command, "interrogate") == 0) {
        result = control(argv[2], SERVICE_CONTROL_INTERROGATE);
    } else if (argc == 4 && std::strcmp(command, "control") == 0 && parse_number(argv[3], &number)) {
        result = control(argv[2], (DWORD)number);
    } else if (argc == 5 && std::strcmp(command, "wait") == 0 && state_from_name(argv[3], &state) &&
               parse_number(argv[4], &number)) {
        result = wait_for(argv[2], state, number);
    } else if (argc == 3 && std::strcmp(command, "handles") == 0) {
        result = handles(argv[2]);
    } else if (argc == 3 && std::strcmp(command, "config") == 0) {
        result = config(argv[2]);
    } else if (argc == 3 && std::strcmp(command, "signal") == 0) {
        result = signal_event(argv[2]);
    } else if (argc == 4 && std::strcmp(command, "deliver") == 0 && parse_number(argv[3], &number)) {
        result = deliver_event(argv[2], number);
    } else if (argc == 3 && std::strcmp(command, "bind") == 0 && parse_number(argv[2], &number) && number > 0 &&
               number < 65536) {
        result = bind_port(number);
    } else {
        return usage();
    }
    std::fflush(stdout);
    return result;
}
