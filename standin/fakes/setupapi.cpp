// SetupAPI over the device list a test sets: class device sets, hardware-ID
// properties, interfaces and their details.
#include "standin/win32/kernel_objects.h"
#include "standin/fakes/standin_control.h"

#include <cstddef>
#include <cstring>
#include <map>

namespace standin {
namespace {

// Guards both the device list a test sets and the table of open device information sets.
std::mutex g_setup_lock;
// Allocated once and never freed. set_setup_devices replaces its contents, and only
// SetupDiGetClassDevsA reads it.
std::vector<SetupDevice>& setup_devices() {
    static auto* d = new std::vector<SetupDevice>;
    return *d;
}

// A device information set: a snapshot of the devices when it was made.
struct DeviceInfoSet {
    // Copied from setup_devices when the set is made, so a later set_setup_devices leaves this set
    // unchanged. Positions here are what the Reserved fields of later calls index.
    std::vector<SetupDevice> devices;
};
// Owns each open set, keyed by its own address, which is also the HDEVINFO value handed out.
std::map<DeviceInfoSet*, std::unique_ptr<DeviceInfoSet>>& sets() {
    static auto* s = new std::map<DeviceInfoSet*, std::unique_ptr<DeviceInfoSet>>;
    return *s;
}

// Looks the value up in the table instead of casting it, so a destroyed or unknown handle yields
// null.
DeviceInfoSet* find_set(HDEVINFO handle) {
    auto it = sets().find(static_cast<DeviceInfoSet*>(handle));
    return it == sets().end() ? nullptr : it->second.get();
}

// The interface class of every device a test sets: the driver's,
// {D35F7840-6A0C-11D2-B841-00C04FAD5171}, 16 bytes in the platform's layout.
const unsigned char kDeviceInterfaceClass[16] = {0x40, 0x78, 0x5F, 0xD3, 0x0C, 0x6A, 0xD2, 0x11,
                                                 0xB8, 0x41, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71};
// Compares the raw 16 bytes, so any other GUID, however close, is not the driver's class.
bool is_device_interface_class(const GUID* guid) {
    static_assert(sizeof(GUID) == 16, "GUID layout");
    return std::memcmp(guid, kDeviceInterfaceClass, sizeof kDeviceInterfaceClass) == 0;
}

// Sets the error and returns false, which the BOOL functions below hand back as FALSE, so each
// refusal fits on one line.
bool fail(DWORD error) {
    set_error(error);
    return false;
}

}  // namespace

void set_setup_devices(const std::vector<SetupDevice>& devices) {
    std::lock_guard<std::mutex> guard(g_setup_lock);
    setup_devices() = devices;
}

unsigned open_device_info_sets() {
    std::lock_guard<std::mutex> guard(g_setup_lock);
    return (unsigned)sets().size();
}

}  // namespace standin

using namespace standin;

// Needs a class GUID and DIGCF_DEVICEINTERFACE; other flags are ignored. Unlike the other
// functions here, the argument check comes before the lock, and a failure returns
// INVALID_HANDLE_VALUE rather than null.
HDEVINFO SetupDiGetClassDevsA(const GUID* class_guid, PCSTR, HWND, DWORD flags) {
    DWORD error;
    if (enter("SetupDiGetClassDevsA", &error)) {
        set_error(error);
        return INVALID_HANDLE_VALUE;
    }
    if (class_guid == nullptr || !(flags & DIGCF_DEVICEINTERFACE)) {
        set_error(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> guard(g_setup_lock);
    auto set = std::make_unique<DeviceInfoSet>();
    if (is_device_interface_class(class_guid)) set->devices = setup_devices();  // another class has none here
    DeviceInfoSet* raw = set.get();
    // A set for another class is empty but is still a real handle. open_device_info_sets counts it
    // until SetupDiDestroyDeviceInfoList.
    sets()[raw] = std::move(set);
    return raw;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA data) {
    DWORD error;
    if (enter("SetupDiEnumDeviceInfo", &error)) return fail(error);
    std::lock_guard<std::mutex> guard(g_setup_lock);
    DeviceInfoSet* set = find_set(handle);
    if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
    // cbSize must be exactly sizeof(SP_DEVINFO_DATA); a caller that leaves it unset gets
    // ERROR_INVALID_USER_BUFFER.
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    // Past the last device, enumeration ends with ERROR_NO_MORE_ITEMS; an empty set ends it at
    // index 0.
    if (index >= set->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
    // Index 2 gives DevInst 3 and Reserved 2. Reserved is the device's position, which
    // SetupDiGetDeviceRegistryPropertyA reads back.
    data->DevInst = index + 1;
    data->Reserved = index;
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO handle, PSP_DEVINFO_DATA data, DWORD property, PDWORD type,
                                       PBYTE buffer, DWORD size, PDWORD required) {
    DWORD error;
    if (enter("SetupDiGetDeviceRegistryPropertyA", &error)) return fail(error);
    std::lock_guard<std::mutex> guard(g_setup_lock);
    DeviceInfoSet* set = find_set(handle);
    if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
    // Reserved is checked against this set's size, so an SP_DEVINFO_DATA from a larger set is
    // refused rather than read past the end.
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->Reserved >= set->devices.size())
        return fail(ERROR_INVALID_PARAMETER);
    // Only the hardware-ID list is held; any other property fails with ERROR_INVALID_DATA.
    if (property != SPDRP_HARDWAREID) return fail(ERROR_INVALID_DATA);
    const SetupDevice& device = set->devices[data->Reserved];
    if (device.hardware_ids_unreadable) return fail(ERROR_INVALID_DATA);
    std::string list;  // REG_MULTI_SZ: each text with its NUL, then one more NUL
    // Ids {"A","BC"} give "A\0BC\0\0", 6 bytes; an empty list gives a single NUL, 1 byte.
    for (const std::string& id : device.hardware_ids) list += id + '\0';
    list += '\0';
    if (type) *type = 7;  // REG_MULTI_SZ
    // type and required are written before the size check, so a first call with a null buffer
    // learns the byte count.
    if (required) *required = (DWORD)list.size();
    if (buffer == nullptr || size < list.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, list.data(), list.size());
    return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA, const GUID* guid, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data) {
    DWORD error;
    if (enter("SetupDiEnumDeviceInterfaces", &error)) return fail(error);
    std::lock_guard<std::mutex> guard(g_setup_lock);
    DeviceInfoSet* set = find_set(handle);
    if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (guid == nullptr || data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    // An interface class other than the driver's has no interfaces here, so enumeration ends at
    // once.
    if (!is_device_interface_class(guid)) return fail(ERROR_NO_MORE_ITEMS);
    // The interfaces of the whole set, in device order.
    DWORD seen = 0;
    // Devices without an interface path are skipped and not counted. For devices [path, none,
    // path], index 1 lands on position 2.
    for (size_t d = 0; d < set->devices.size(); ++d) {
        if (set->devices[d].interface_path.empty()) continue;
        if (seen++ == index) {
            data->InterfaceClassGuid = *guid;
            data->Flags = 1;  // active
            // Stores the device's position, not the index, for SetupDiGetDeviceInterfaceDetailA to
            // read.
            data->Reserved = d;
            return TRUE;
        }
    }
    return fail(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                                      PSP_DEVINFO_DATA) {
    DWORD error;
    if (enter("SetupDiGetDeviceInterfaceDetailA", &error)) return fail(error);
    std::lock_guard<std::mutex> guard(g_setup_lock);
    DeviceInfoSet* set = find_set(handle);
    if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
    // Reserved is bounds-checked against this set; data's cbSize, Flags and GUID are not looked
    // at.
    if (data == nullptr || data->Reserved >= set->devices.size()) return fail(ERROR_INVALID_PARAMETER);
    const std::string& path = set->devices[data->Reserved].interface_path;
    // The header up to DevicePath, then the path and its NUL. A 10-character path needs
    // offsetof(..., DevicePath) + 11 bytes.
    const DWORD needed = (DWORD)(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (required) *required = needed;
    // Size is checked before cbSize, so the usual sizing call with a null detail and size 0 gets
    // ERROR_INSUFFICIENT_BUFFER and the required count.
    if (detail == nullptr || size < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
    // cbSize must be the fixed structure size, not the size of the whole buffer.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return fail(ERROR_INVALID_USER_BUFFER);
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    DWORD error;
    if (enter("SetupDiDestroyDeviceInfoList", &error)) return fail(error);
    std::lock_guard<std::mutex> guard(g_setup_lock);
    auto it = sets().find(static_cast<DeviceInfoSet*>(handle));
    if (it == sets().end()) return fail(ERROR_INVALID_HANDLE);
    // Erasing frees the set and its snapshot. The same value is unknown afterwards, so a second
    // destroy fails with ERROR_INVALID_HANDLE.
    sets().erase(it);
    return TRUE;
}
