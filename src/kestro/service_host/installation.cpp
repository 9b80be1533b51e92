/*
 * Installs and removes the service through the service control manager, printing each outcome to
 * stdout. Installing creates an auto-start, own-process service whose command is the quoted path
 * of this executable. It then sets the service description and registers the event source, with
 * that path as its message file. A service that already exists counts as installed. Removing
 * deletes the service only once it is stopped, and then drops the event source key.
 */
#include "kestro/service_host/installation.h"

#include "kestro/service_host/service.h"
#include "log/event_log.h"
#include "platform/win32.h"

#include <cstdio>
#include <cstring>

namespace {

void say(const char* message) {
    std::fputs(message, stdout);
    std::fflush(stdout);
}

// The service's event source in the Application log, with this executable as
// its message file (the message table is compiled into it).
void register_event_source(const char* executable) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEventSourceKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
        // The size counts the terminating NUL, which REG_EXPAND_SZ data has to include.
        status = RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(executable),
                                static_cast<DWORD>(std::strlen(executable) + 1));
        if (status == ERROR_SUCCESS)
            status = RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                                    sizeof types);
        RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) {
        std::printf("Event source not registered, error %lu\n", (unsigned long)status);
        std::fflush(stdout);
    }
}

void remove_event_source() {
    // Deletes the source key with all its subkeys; a key that is already gone counts as removed.
    const LSTATUS status = RegDeleteTreeA(HKEY_LOCAL_MACHINE, kEventSourceKeyPath);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        std::printf("Event source not removed, error %lu\n", (unsigned long)status);
        std::fflush(stdout);
    }
}

}  // namespace

bool install_service() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (manager == nullptr) return false;

    // The quoted path of this executable: quote, at most 259 characters, quote, NUL.
    char command[262];
    // GetModuleFileNameA returns 260 when the path filled the buffer and was truncated, so only
    // lengths 1 to 259 go on. The write starts at command+1 to leave room for the opening quote.
    // For a 30-character path, the quote sits at 0, the path at 1 to 30, the closing quote at 31
    // and the NUL at 32.
    DWORD length = GetModuleFileNameA(nullptr, command + 1, 260);
    if (length == 0 || length == 260) {
        say("GetModuleFileName failed\n");
        CloseServiceHandle(manager);
        return false;
    }
    command[0] = '"';
    command[length + 1] = '"';
    command[length + 2] = '\0';
    char executable[261];  // the path alone, for the event source
    // Copies the unquoted path, length bytes from command+1, into executable; 261 bytes holds 259
    // characters plus the NUL.
    std::memcpy(executable, command + 1, length);
    executable[length] = '\0';

    bool installed;
    // With SERVICE_ERROR_IGNORE, a failed start at boot is logged and the boot goes on.
    SC_HANDLE service = CreateServiceA(manager, kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, command,
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service != nullptr) {
        char description_text[] = "NXR USB Redirect Service";
        SERVICE_DESCRIPTIONA description;
        description.lpDescription = description_text;
        // A failed description is only reported; the install still counts as successful.
        if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description))
            say("ChangeServiceConfig2 failed\n");
        CloseServiceHandle(service);
        register_event_source(executable);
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
    SC_HANDLE service = OpenServiceA(manager, kServiceName, DELETE | SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        say("OpenService failed\n");
        CloseServiceHandle(manager);
        return false;
    }
    bool removed = false;
    SERVICE_STATUS status;
    // Only a stopped service is deleted; any other state, pending ones included, prints a message
    // and returns false.
    if (!QueryServiceStatus(service, &status)) {
        say("QueryServiceStatus failed\n");
    } else if (status.dwCurrentState != SERVICE_STOPPED) {
        say("Service is still running\n");
    } else if (DeleteService(service)) {
        // The event source goes only after a successful delete, so a failed removal leaves event
        // logging in place.
        remove_event_source();
        say("Service removed successfully\n");
        removed = true;
    } else {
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
