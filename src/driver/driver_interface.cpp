#include "driver/driver_interface.h"

#include <cstdlib>
#include <cstring>

const GUID kDriverInterfaceClass = {0xD35F7840, 0x6A0C, 0x11D2, {0xB8, 0x41, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};

namespace {

// Waits for a request that is still outstanding on `driver` to end, cancelling
// it first, so that its OVERLAPPED and event may be released.
void cancel_and_await(HANDLE driver, OVERLAPPED* ov) {
    DWORD ignored = 0;
    CancelIoEx(driver, ov);
    GetOverlappedResult(driver, ov, &ignored, TRUE);
}

// One control request on an overlapped handle, awaited to its end.
BOOL control_and_wait(HANDLE driver, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size) {
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr) return FALSE;
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(driver, code, in, in_size, out, out_size, &bytes, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(driver, &ov, &bytes, TRUE);
    CloseHandle(ov.hEvent);
    return ok;
}

}  // namespace

char* find_driver_path(char* buf, size_t size) {
    char hardwareID[256];
    std::memset(hardwareID, 0, sizeof hardwareID);
    char* result = nullptr;
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail = nullptr;

    HDEVINFO set = SetupDiGetClassDevsA(&kDriverInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return nullptr;

    SP_DEVINFO_DATA dev_info_data;
    std::memset(&dev_info_data, 0, sizeof dev_info_data);
    dev_info_data.cbSize = sizeof dev_info_data;
    DWORD i = 0;
    for (;; ++i) {
        if (!SetupDiEnumDeviceInfo(set, i, &dev_info_data)) {
            if (GetLastError() != ERROR_NO_MORE_ITEMS) goto done;
            i = 0xFFFFFFFF;  // no device matched: the interface lookup below finds nothing
            break;
        }
        if (!SetupDiGetDeviceRegistryPropertyA(set, &dev_info_data, SPDRP_HARDWAREID, nullptr,
                                               reinterpret_cast<PBYTE>(hardwareID), sizeof hardwareID, nullptr))
            continue;
        // The first ID of the list, compared only when it ends inside the buffer.
        if (strnlen(hardwareID, sizeof hardwareID) < sizeof hardwareID &&
            std::strcmp(hardwareID, kDriverHardwareId) == 0)
            break;
    }
    {
        SP_DEVICE_INTERFACE_DATA dev_interface_data;
        std::memset(&dev_interface_data, 0, sizeof dev_interface_data);
        dev_interface_data.cbSize = sizeof dev_interface_data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kDriverInterfaceClass, i, &dev_interface_data)) goto done;

        DWORD len = 0;
        if (SetupDiGetDeviceInterfaceDetailA(set, &dev_interface_data, nullptr, 0, &len, nullptr) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER || len < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
            goto done;
        detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(std::malloc(len));
        if (detail == nullptr) goto done;
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set, &dev_interface_data, detail, len, &len, nullptr)) goto done;

        // The path ends inside the block at its NUL or at the block's end.
        const size_t room = len - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        const size_t path_length = strnlen(detail->DevicePath, room);
        if (path_length < room && path_length + 1 <= size) {
            std::memcpy(buf, detail->DevicePath, path_length + 1);
            result = buf;
        }
    }
done:
    std::free(detail);
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

HANDLE open_driver() {
    char buf[256];
    if (find_driver_path(buf, sizeof buf) == nullptr) return INVALID_HANDLE_VALUE;
    return CreateFileA(buf, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

int plugin_device(HANDLE driver, int* port, const DeviceRecord* device, const InterfaceRecord* summary) {
    for (int failures = 0;;) {
        PlugInRecord plugin;
        PlugInRecord output;
        std::memset(&plugin, 0, sizeof plugin);  // bytes 16 to 19 carry nothing
        std::memset(&output, 0, sizeof output);
        plugin.bus_device_id = (device->bus_number << 16) | device->device_number;
        plugin.vendor_id = device->vendor_id;
        plugin.product_id = device->product_id;
        plugin.device_release = device->device_release;
        plugin.speed = (uint8_t)device->speed;
        plugin.interface_count = device->interface_count;
        plugin.interface_class = summary->interface_class;
        plugin.interface_subclass = summary->interface_subclass;
        plugin.interface_protocol = summary->interface_protocol;
        plugin.printer_flag = summary->reserved;

        // The handle is open for overlapped I/O, so the request goes with an
        // OVERLAPPED and is awaited: the call ends when the driver has finished it.
        if (control_and_wait(driver, kIoctlPlugIn, &plugin, sizeof plugin, &output, sizeof output)) {
            *port = output.port;
            return 0;
        }
        if (plugin.printer_flag == 0) return -1;
        if (++failures >= kPrinterPlugInAttempts) return -1;
        Sleep(kPlugInRetryPauseMs);
    }
}

int unplug_device(HANDLE driver, int port) {
    UnplugRecord unplug;
    std::memset(&unplug, 0, sizeof unplug);
    unplug.port = (uint8_t)(port & 0xFF);

    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD bytes = 0;
    if (ov.hEvent == nullptr) {
        // Sent all the same; without an event there is nothing to wait on, so
        // it is cancelled if it does not end at once.
        if (!DeviceIoControl(driver, kIoctlUnplug, &unplug, sizeof unplug, nullptr, 0, &bytes, &ov) &&
            GetLastError() == ERROR_IO_PENDING)
            cancel_and_await(driver, &ov);
        return -1;
    }
    int result = -1;
    BOOL ok = DeviceIoControl(driver, kIoctlUnplug, &unplug, sizeof unplug, nullptr, 0, &bytes, &ov);
    if (ok || GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(ov.hEvent, kUnplugWaitMs) == WAIT_OBJECT_0)
            result = 0;
        else
            cancel_and_await(driver, &ov);  // the request must not outlive ov and its event
    }
    CloseHandle(ov.hEvent);
    return result;
}
