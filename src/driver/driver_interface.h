// The virtual host-controller driver: finding and opening it, plugging a
// device in and unplugging it.
#pragma once

#include "platform/win32.h"
#include "protocol/wire/wire_formats.h"

#include <cstddef>

// Identity of the driver's device interface.
extern const GUID kDriverInterfaceClass;  // {D35F7840-6A0C-11D2-B841-00C04FAD5171}
constexpr const char* kDriverHardwareId = "root\\NXRUSBRedirect";

// Its two control codes.
constexpr DWORD kIoctlPlugIn = 0x2A4000;
constexpr DWORD kIoctlUnplug = 0x2A4004;

// The unplug is waited for this long. The plug-in is waited for as long; a
// driver that has not answered by then is not asked again.
constexpr DWORD kUnplugWaitMs = 10000;
constexpr DWORD kPlugInWaitMs = kUnplugWaitMs;

// A printer's plug-in is tried up to this many times, this far apart.
constexpr int kPrinterPlugInAttempts = 5;
constexpr DWORD kPlugInRetryPauseMs = 500;

// Plug-in record, input and output of kIoctlPlugIn (multi-byte fields in host order).
#pragma pack(push, 1)
struct PlugInRecord {
    uint32_t bus_device_id;  // (bus number << 16) | device number
    uint16_t vendor_id;
    uint16_t product_id;
    uint16_t device_release;
    uint8_t speed;
    uint8_t interface_count;
    uint8_t interface_class;
    uint8_t interface_subclass;
    uint8_t interface_protocol;
    uint8_t printer_flag;
    int8_t port;             // output only
    uint8_t reserved[3];
};
struct UnplugRecord {
    uint8_t port;
    uint8_t reserved[3];
};
#pragma pack(pop)
static_assert(sizeof(PlugInRecord) == 20, "plug-in record is 20 bytes");
static_assert(sizeof(UnplugRecord) == 4, "unplug record is 4 bytes");

// The device path of the driver's interface in `buf` (NUL-terminated, at most
// size - 1 characters), and `buf` itself; null when there is none.
char* find_driver_path(char* buf, size_t size);
// A handle opened for overlapped reading and writing, or INVALID_HANDLE_VALUE;
// either way noted for the driver's presence (driver_presence.h).
HANDLE open_driver();
// 0 with the driver's port number (sign-extended) stored in *port; -1 on
// failure, or when the driver did not answer within kPlugInWaitMs.
int plugin_device(HANDLE driver, int* port, const DeviceRecord* device, const InterfaceRecord* summary);
// 0 when the driver completed the unplug within 10000 ms; -1 otherwise.
int unplug_device(HANDLE driver, int port);
