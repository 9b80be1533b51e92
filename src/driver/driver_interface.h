// The virtual host-controller driver: finding and opening it, plugging a
// device in and unplugging it.
#pragma once

#include "platform/win32.h"
#include "protocol/wire_formats.h"

// A handle opened for overlapped reading and writing, or INVALID_HANDLE_VALUE.
HANDLE open_driver();
// 0 with the driver's port number stored in *port; negative on failure.
int plugin_device(HANDLE driver, int* port, const DeviceRecord* device, const InterfaceRecord* summary);
// Detaches the device on `port`: 0, or -1.
int unplug_device(HANDLE driver, int port);
