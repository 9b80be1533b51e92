// register_device: makes the test driver findable the way the service looks
// for its virtual host-controller driver.
//
//   register_device add     creates (or keeps) the root device ROOT\NXRUSBREDIRECT\0000
//                           with the hardware ID root\NXRUSBRedirect, its interface of the
//                           driver's class, and the interface's Control\Linked = 1
//   register_device check   the device path the service's own lookup finds, and whether
//                           it opens
//
// One line of outcome; exit status 0 when it did what it should.
#include "driver/driver_interface.h"

#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kInstanceId[] = "ROOT\\NXRUSBREDIRECT\\0000";
// The interface key of the device: "##?#" and the device path's tail.
const char kInterfaceKey[] =
    "System\\CurrentControlSet\\Control\\DeviceClasses\\{d35f7840-6a0c-11d2-b841-00c04fad5171}\\"
    "##?#root#nxrusbredirect#0000#{d35f7840-6a0c-11d2-b841-00c04fad5171}\\#\\Control";

int fail(const char* step) {
    std::printf("register_device: %s failed, error %lu\n", step, (unsigned long)GetLastError());
    return 1;
}

int add() {
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kDriverInterfaceClass, nullptr);
    if (set == INVALID_HANDLE_VALUE) return fail("SetupDiCreateDeviceInfoList");
    SP_DEVINFO_DATA device;
    std::memset(&device, 0, sizeof device);
    device.cbSize = sizeof device;
    bool created = true;
    if (!SetupDiCreateDeviceInfoA(set, kInstanceId, &kDriverInterfaceClass, "NXR test virtual host controller",
                                  nullptr, 0, &device)) {
        if (GetLastError() != ERROR_DEVINST_ALREADY_EXISTS) return fail("SetupDiCreateDeviceInfoA");
        created = false;
        if (!SetupDiOpenDeviceInfoA(set, kInstanceId, nullptr, 0, &device)) return fail("SetupDiOpenDeviceInfoA");
    }
    // REG_MULTI_SZ: one ID, then the empty string that ends the list.
    static const char ids[] = "root\\NXRUSBRedirect\0";
    if (!SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(ids),
                                           sizeof ids))
        return fail("SetupDiSetDeviceRegistryPropertyA");
    if (created && !SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr))
        return fail("SetupDiRegisterDeviceInfo");
    SP_DEVICE_INTERFACE_DATA iface;
    std::memset(&iface, 0, sizeof iface);
    iface.cbSize = sizeof iface;
    if (!SetupDiCreateDeviceInterfaceA(set, &device, &kDriverInterfaceClass, nullptr, 0, &iface))
        return fail("SetupDiCreateDeviceInterfaceA");
    SetupDiDestroyDeviceInfoList(set);

    // Present: the interface is linked (what the driver's registration would mark).
    HKEY key = nullptr;
    LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kInterfaceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                  nullptr);
    if (status != ERROR_SUCCESS) {
        SetLastError((DWORD)status);
        return fail("RegCreateKeyExA (interface Control key)");
    }
    const DWORD linked = 1;
    status = RegSetValueExA(key, "Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&linked), sizeof linked);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        SetLastError((DWORD)status);
        return fail("RegSetValueExA (Linked)");
    }
    std::printf("registered %s (%s)\n", kInstanceId, created ? "new" : "already there");
    return 0;
}

int check() {
    char path[256];
    if (find_driver_path(path, sizeof path) == nullptr) {
        std::printf("register_device: the service's lookup finds no driver path\n");
        return 1;
    }
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::printf("found %s; opening it failed, error %lu\n", path, (unsigned long)GetLastError());
        return 1;
    }
    CloseHandle(h);
    std::printf("found %s; it opens\n", path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "add") == 0) return add();
    if (argc == 2 && std::strcmp(argv[1], "check") == 0) return check();
    std::fprintf(stderr, "use: register_device add | check\n");
    return 2;
}
