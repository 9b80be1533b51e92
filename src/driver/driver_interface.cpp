#include "driver/driver_interface.h"

#include "driver/cancelled_requests.h"
#include "driver/driver_presence.h"

#include <cstdlib>
#include <cstring>

const GUID kDriverInterfaceClass = {0xD35F7840, 0x6A0C, 0x11D2, {0xB8, 0x41, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};

namespace {

// A control request and everything the driver may write into while it is
// outstanding, in one block: kept whole when a cancelled request does not end.
struct ControlRequest {
    OVERLAPPED ov;
    uint8_t input[sizeof(PlugInRecord)];
    uint8_t output[sizeof(PlugInRecord)];
};
static_assert(sizeof(UnplugRecord) <= sizeof(PlugInRecord), "both records fit the block");

ControlRequest* new_control_request(const void* input, DWORD input_size, BOOL manual_reset) {
    ControlRequest* request = static_cast<ControlRequest*>(std::calloc(1, sizeof(ControlRequest)));
    if (request == nullptr) return nullptr;
    std::memcpy(request->input, input, input_size);
    request->ov.hEvent = CreateEventA(nullptr, manual_reset, FALSE, nullptr);
    return request;
}

// Releases a control request that is no longer outstanding.
void free_control_request(ControlRequest* request) {
    if (request->ov.hEvent != nullptr) CloseHandle(request->ov.hEvent);
    std::free(request);
}

// Cancels a request given up on. True when it has ended; false when it has
// not, and the block was kept (with its event).
bool cancel_control_request(HANDLE driver, ControlRequest* request, const char* routine, int line) {
    if (!cancel_and_await_bounded(driver, &request->ov)) {
        keep_for_unended_request(request, sizeof *request, "a control request's OVERLAPPED, records and event", routine,
                                 line);
        return false;
    }
    return true;
}

enum class ControlOutcome { done, failed, not_answered };

// The plug-in: waited for up to kPlugInWaitMs, then cancelled.
ControlOutcome plug_in_and_wait(HANDLE driver, const PlugInRecord* plugin, PlugInRecord* output) {
    ControlRequest* request = new_control_request(plugin, sizeof *plugin, TRUE);
    if (request == nullptr) return ControlOutcome::failed;
    if (request->ov.hEvent == nullptr) {
        free_control_request(request);
        return ControlOutcome::failed;
    }
    DWORD bytes = 0;
    ControlOutcome outcome = ControlOutcome::failed;
    BOOL ok = DeviceIoControl(driver, kIoctlPlugIn, request->input, sizeof(PlugInRecord), request->output,
                              sizeof(PlugInRecord), &bytes, &request->ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(request->ov.hEvent, kPlugInWaitMs) != WAIT_OBJECT_0) {
            if (!cancel_control_request(driver, request, "plugin_device", __LINE__))
                return ControlOutcome::not_answered;
            outcome = ControlOutcome::not_answered;
        }
        // A request that ended, even one that ended as it was cancelled, says how.
        ok = GetOverlappedResult(driver, &request->ov, &bytes, FALSE);
    }
    if (ok) {
        std::memcpy(output, request->output, sizeof *output);
        outcome = ControlOutcome::done;
    }
    free_control_request(request);
    return outcome;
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
    // The error of the step that failed, whatever the clean-up does with it.
    const DWORD error = result == nullptr ? GetLastError() : 0;
    std::free(detail);
    SetupDiDestroyDeviceInfoList(set);
    if (result == nullptr) SetLastError(error);
    return result;
}

HANDLE open_driver() {
    char buf[256];
    if (find_driver_path(buf, sizeof buf) == nullptr) {
        note_driver_open_failed(DriverOpenStep::lookup, GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    HANDLE driver =
        CreateFileA(buf, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (driver == INVALID_HANDLE_VALUE)
        note_driver_open_failed(DriverOpenStep::open, GetLastError());
    else
        note_driver_opened();
    return driver;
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
        // OVERLAPPED and is awaited, for a bounded time.
        const ControlOutcome outcome = plug_in_and_wait(driver, &plugin, &output);
        if (outcome == ControlOutcome::done) {
            *port = output.port;
            return 0;
        }
        // A driver that did not answer in time is not asked again.
        if (plugin.printer_flag == 0 || outcome == ControlOutcome::not_answered) return -1;
        if (++failures >= kPrinterPlugInAttempts) return -1;
        Sleep(kPlugInRetryPauseMs);
    }
}

int unplug_device(HANDLE driver, int port) {
    UnplugRecord unplug;
    std::memset(&unplug, 0, sizeof unplug);
    unplug.port = (uint8_t)(port & 0xFF);

    ControlRequest* request = new_control_request(&unplug, sizeof unplug, FALSE);
    if (request == nullptr) return -1;
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(driver, kIoctlUnplug, request->input, sizeof unplug, nullptr, 0, &bytes, &request->ov);
    int result = -1;
    if (request->ov.hEvent == nullptr) {
        // Sent all the same; without an event there is nothing to wait on, so
        // it is cancelled if it does not end at once.
        if (!ok && GetLastError() == ERROR_IO_PENDING &&
            !cancel_control_request(driver, request, "unplug_device", __LINE__))
            return -1;
    } else if (ok || GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(request->ov.hEvent, kUnplugWaitMs) == WAIT_OBJECT_0)
            result = 0;
        else if (!cancel_control_request(driver, request, "unplug_device", __LINE__))
            return -1;  // the request must not outlive its block and event
    }
    free_control_request(request);
    return result;
}
