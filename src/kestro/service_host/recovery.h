// The service's failure actions, which the Windows Installer package sets after it
// registers the service (nxrrecovery.exe): a service that ends unexpectedly comes back
// without an administrator. The "install" command does not set them.
#pragma once

#include "platform/win32.h"

constexpr DWORD kRestartDelaysMs[] = {5000, 5000, 60000};  // first, second, every later failure
constexpr DWORD kFailureCountResetSeconds = 24 * 60 * 60;  // a day without a failure starts again

// Gives the service `service_name` the restart actions above. 0 on success, otherwise
// the system error code of the call that failed.
DWORD set_recovery_actions(const char* service_name);
