/*
 * Registers and removes this executable as an automatically started Windows service. Both
 * functions report each outcome on standard output and return whether the service is now installed
 * or removed. Removal deletes the service only when it is already stopped.
 */
#include "kestro/installation.h"

#include "kestro/service.h"
#include "platform/win32.h"

#include <cstdio>

namespace {

// Each message is flushed at once, so it shows in order even when stdout is buffered.
void say(const char* message) {
    std::fputs(message, stdout);
    std::fflush(stdout);
}

}  // namespace

bool install_service() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (manager == nullptr) return false;

    // The quoted path of this executable: quote, at most 259 characters, quote, NUL.
    char command[262];
    // The path is written one character past the opening quote. A return of 0 means failure, and
    // 260 means the path was cut short. A 259-character path puts its closing quote at index 260
    // and the NUL at 261, which still fits the 262-byte buffer.
    DWORD length = GetModuleFileNameA(nullptr, command + 1, 260);
    if (length == 0 || length == 260) {
        say("GetModuleFileName failed\n");
        CloseServiceHandle(manager);
        return false;
    }
    command[0] = '"';
    command[length + 1] = '"';
    command[length + 2] = '\0';

    bool installed;
    // The null account gives LocalSystem. The service runs in its own process, starts
    // automatically at boot, and its start-up errors are ignored.
    SC_HANDLE service = CreateServiceA(manager, kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, command,
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service != nullptr) {
        char description_text[] = "NXR USB Redirect Service";
        SERVICE_DESCRIPTIONA description;
        description.lpDescription = description_text;
        // If the description cannot be set, this is reported, but the service still counts as
        // installed.
        if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description))
            say("ChangeServiceConfig2 failed\n");
        CloseServiceHandle(service);
        say("Service installed successfully\n");
        installed = true;
    } else if (GetLastError() == ERROR_SERVICE_EXISTS) {
        say("Service already exists\n");
        installed = true;
    } else {
        std::printf("Service not installed successfully, error %lu\n", (unsigned long)GetLastError());
        std::fflush(stdout);
        installed = false;
    }
    CloseServiceHandle(manager);
    return installed;
}

bool uninstall_service() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        say("OpenSCManager failed\n");
        return false;
    }
    // DELETE and status query are the only rights the steps below need.
    SC_HANDLE service = OpenServiceA(manager, kServiceName, DELETE | SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        say("OpenService failed\n");
        CloseServiceHandle(manager);
        return false;
    }
    bool removed = false;
    SERVICE_STATUS status;
    if (!QueryServiceStatus(service, &status)) {
        say("QueryServiceStatus failed\n");
    } else if (status.dwCurrentState != SERVICE_STOPPED) {
        say("Service is still running\n");
    } else if (DeleteService(service)) {
        say("Service removed successfully\n");
        removed = true;
    } else {
        // Only these three codes print a message. In every case the function returns false.
        switch (GetLastError()) {
        case ERROR_ACCESS_DENIED: say("Access denied while trying to remove service\n"); break;
        case ERROR_INVALID_HANDLE: say("Handle invalid while trying to remove service\n"); break;
        case ERROR_SERVICE_MARKED_FOR_DELETE: say("Service already marked for deletion\n"); break;
        default: break;  // other refusals print nothing
        }
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return removed;
}
