#include "driver/driver_interface.h"

// The driver lookup arrives with the driver interface; until then no driver is
// ever found, so an import session ends before the plug-in.
HANDLE open_driver() { return INVALID_HANDLE_VALUE; }

int plugin_device(HANDLE, int*, const DeviceRecord*, const InterfaceRecord*) { return -1; }

int unplug_device(HANDLE, int) { return -1; }
