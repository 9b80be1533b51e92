// The Windows events of one device's life in the desktop: plugged in, and
// unplugged with why, the bytes it moved and how long it was live. The facts
// come from its admission (who announced it, what it showed) and its activity.
#pragma once

#include "relay/device_admission.h"

void report_device_plugged_in(DeviceAdmission* admission);
void report_device_unplugged(DeviceAdmission* admission);
