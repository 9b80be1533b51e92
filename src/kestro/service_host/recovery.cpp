/*
 * Opens the service through the Service Control Manager and gives it one restart action for each
 * entry of kRestartDelaysMs, closing every handle it opened on each path out.
 */
#include "kestro/service_host/recovery.h"

DWORD set_recovery_actions(const char* service_name) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return GetLastError();
    // Restart actions need the right to start the service besides changing its settings.
    SC_HANDLE service = OpenServiceA(manager, service_name, SERVICE_CHANGE_CONFIG | SERVICE_START);
    if (service == nullptr) {
        DWORD error = GetLastError();
        CloseServiceHandle(manager);
        return error;
    }
    // Three delays give three actions; the system repeats the last action for every later failure.
    const size_t count = sizeof(kRestartDelaysMs) / sizeof(kRestartDelaysMs[0]);
    SC_ACTION actions[count];
    for (size_t i = 0; i < count; ++i) {
        actions[i].Type = SC_ACTION_RESTART;
        actions[i].Delay = kRestartDelaysMs[i];
    }
    SERVICE_FAILURE_ACTIONSA failure = {};
    failure.dwResetPeriod = kFailureCountResetSeconds;
    failure.lpRebootMsg = nullptr;  // unchanged: none was ever set
    failure.lpCommand = nullptr;
    failure.cActions = (DWORD)count;
    failure.lpsaActions = actions;
    DWORD result = ERROR_SUCCESS;
    // A failed change keeps its error code, and both handles are still closed before it is
    // returned.
    if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) result = GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return result;
}
