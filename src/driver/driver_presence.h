// Whether the virtual host-controller driver can be reached: a plug-in that
// cannot find or open it refuses the device, and an administrator must be able
// to tell that from a refusal by the policy. The first failure of a streak (a
// streak ends at the next successful open) writes one log line and one event
// (driver_unavailable); the status shows the streak while it lasts.
#pragma once

#include "platform/win32.h"

#include <cstdint>

enum class DriverOpenStep {
    lookup,  // SetupAPI listed no device interface of the driver
    open     // its interface was found, CreateFile on it failed
};

struct DriverAbsence {
    bool missing = false;  // the last open failed
    DriverOpenStep step = DriverOpenStep::lookup;
    DWORD error = 0;
    int64_t since = 0;  // the streak's first failure, seconds since 1970 (UTC)
};

// Called by open_driver after each attempt.
void note_driver_open_failed(DriverOpenStep step, DWORD error);
void note_driver_opened();
// The streak as it is now.
DriverAbsence driver_absence();

// "the lookup found no driver interface" or "the driver interface cannot be opened".
const char* driver_open_step_text(DriverOpenStep step);
// What an error of that step means to an administrator, in a few words.
const char* driver_error_meaning(DriverOpenStep step, DWORD error);
