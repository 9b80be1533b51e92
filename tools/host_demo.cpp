// host_demo: the whole service at work in one process on the Linux stand-in,
// with a virtual host-controller driver to plug into (which Wine lacks): the
// service runs under the stand-in's service control manager, an emulated client
// announces a USB device, the service imports it and plugs it into a scripted
// driver, and the desktop's side enumerates the device and moves bulk and
// isochronous data through the service. Then the service stops and the device
// must be unplugged.
//
// One line per step, "ok" or "FAIL", then a verdict; exit status 0 only when
// every step did what it should. Uses TCP port 9527 on 127.0.0.1, in a network
// of its own where the system allows one (so that tests beside it keep theirs).
#include "driver/driver_interface.h"
#include "kestro/service_host/service.h"
#include "standin/fakes/standin_control.h"
#include "peers/emulated_client.h"
#include "peers/usb_device_emulator.h"
#include "peers/virtual_host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

using namespace peers;

namespace {

// Where the scripted driver's interface is found, and the port it plugs into.
const char* const kDriverPath = "\\\\?\\root#nxrusbredirect#0000#{d35f7840-6a0c-11d2-b841-00c04fad5171}";
constexpr int8_t kDriverPort = 3;
constexpr uint32_t kBusNumber = 1;
constexpr uint32_t kDeviceNumber = 2;
constexpr uint32_t kDeviceId = (kBusNumber << 16) | kDeviceNumber;
constexpr DWORD kWaitMs = 10000;

int run_service_process() {
    char program[] = "nxrservice";
    char* argv[] = {program, nullptr};
    return kestro_main(1, argv);
}

class Steps {
public:
    // Prints the step's line; returns `passed`.
    bool check(bool passed, const std::string& what, const std::string& why_not = std::string()) {
        ++count_;
        if (passed) {
            std::printf("ok   %s\n", what.c_str());
        } else {
            ++failed_;
            std::printf("FAIL %s%s%s\n", what.c_str(), why_not.empty() ? "" : ": ", why_not.c_str());
        }
        std::fflush(stdout);
        return passed;
    }
    void note(const std::string& text) {
        std::printf("     %s\n", text.c_str());
        std::fflush(stdout);
    }
    int count() const { return count_; }
    int failed() const { return failed_; }

private:
    int count_ = 0;
    int failed_ = 0;
};

bool port_accepts(unsigned short port) {
    SOCKET s = connect_local(port);
    if (s == INVALID_SOCKET) return false;
    closesocket(s);
    return true;
}

template <typename Condition>
bool wait_until(Condition condition, DWORD timeout_ms = kWaitMs) {
    for (DWORD waited = 0; waited < timeout_ms; waited += 5) {
        if (condition()) return true;
        Sleep(5);
    }
    return condition();
}

std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xffff);
    return text;
}

// The steps with the service running, the client connected and the device plugged in.
void use_the_device(Steps& steps, standin::ScriptedDriver& driver, UsbDeviceEmulator& device) {
    VirtualHost host(driver, kWaitMs, kDeviceId);
    DeviceSummary summary = host.enumerate();
    const bool enumerated = summary.ok && summary.device_descriptor == device.device_descriptor() &&
                            summary.configuration_descriptor == device.configuration_descriptor();
    if (!steps.check(enumerated, "enumerated through the service: descriptors, address " +
                                     std::to_string(summary.address) + ", configuration " +
                                     std::to_string(summary.configuration_value) + " set",
                     summary.ok ? "the descriptors differ from the device's" : summary.failure))
        return;
    std::string listing = describe(summary);
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        steps.note(listing.substr(at, end - at));
        at = end + 1;
    }

    // 256 KiB out to the loopback and back, 64 KiB per transfer.
    std::string sent, returned, failure;
    for (int chunk = 0; chunk < 4 && failure.empty(); ++chunk) {
        std::string data(65536, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + chunk * 13) ^ (i >> 8));
        TransferResult out = host.bulk_out(kEmulatorBulkOut, data);
        if (!out.ok() || out.actual_length != data.size()) {
            failure = "bulk OUT: " + (out.completed ? "status " + std::to_string(out.status) : out.failure);
            break;
        }
        TransferResult in = host.bulk_in(kEmulatorBulkIn, 65536);
        if (!in.ok()) {
            failure = "bulk IN: " + (in.completed ? "status " + std::to_string(in.status) : in.failure);
            break;
        }
        sent += data;
        returned += in.data;
    }
    if (failure.empty() && returned != sent)
        failure = std::to_string(returned.size()) + " bytes came back, not the " + std::to_string(sent.size()) +
                  " sent";
    steps.check(failure.empty(),
                "bulk: " + std::to_string(sent.size()) + " bytes out to endpoint 0x02 and " +
                    std::to_string(returned.size()) + " back from 0x81, byte for byte the same",
                failure);

    // 8 packets of 512 bytes from frame 100: packet i, byte j is (100 + i + j) & 0xff.
    TransferResult iso = host.iso_in(kEmulatorIsoIn, 8, 512, 100);
    failure.clear();
    if (!iso.ok()) {
        failure = iso.completed ? "status " + std::to_string(iso.status) : iso.failure;
    } else if (iso.packet_data.size() != 8) {
        failure = std::to_string(iso.packet_data.size()) + " packets";
    } else {
        for (uint32_t i = 0; i < 8 && failure.empty(); ++i) {
            if (iso.packet_data[i].size() != 512) failure = "packet " + std::to_string(i) + " is short";
            for (uint32_t j = 0; j < iso.packet_data[i].size() && failure.empty(); ++j)
                if (static_cast<uint8_t>(iso.packet_data[i][j]) != ((100 + i + j) & 0xff))
                    failure = "packet " + std::to_string(i) + " byte " + std::to_string(j) + " differs";
        }
    }
    steps.check(failure.empty(),
                "isochronous: 8 packets of 512 bytes from endpoint 0x83 (" + std::to_string(iso.actual_length) +
                    " bytes), each with its counting pattern",
                failure);

    const std::vector<std::string> strays = host.unexpected();
    steps.check(strays.empty(), "every reply the service wrote to the driver answered a request",
                std::to_string(strays.size()) + " stray PDUs");
    // What the device itself counted must be what went through the desktop's side.
    const uint64_t bulk_out = device.bytes_moved(kEmulatorBulkOut);
    const uint64_t bulk_in = device.bytes_moved(kEmulatorBulkIn);
    const uint64_t iso_in = device.bytes_moved(kEmulatorIsoIn);
    steps.check(bulk_out == sent.size() && bulk_in == returned.size() && iso_in == iso.actual_length,
                "bytes moved by the device: control IN " + std::to_string(device.bytes_moved(0x80)) + ", bulk OUT " +
                    std::to_string(bulk_out) + ", bulk IN " + std::to_string(bulk_in) + ", isochronous IN " +
                    std::to_string(iso_in) + " (" + std::to_string(device.replies()) + " requests answered)",
                "the device's counts differ from the transfers");
}

int demo(Steps& steps, const std::string& folder, bool own_network) {
    standin::set_module_path(standin::windows_path(folder) + "\\nxrservice.exe");
    standin::set_setup_devices({standin::SetupDevice{{kDriverHardwareId}, false, kDriverPath}});
    standin::ScriptedDriver driver(kDriverPath);
    driver.set_port(kDriverPort);

    if (!steps.check(!port_accepts(kServicePort),
                     own_network ? "port 9527 is free (a network of the demo's own)" : "port 9527 is free",
                     "another program accepts connections there; stop it and run again"))
        return 1;

    auto service = std::make_unique<standin::ScmProcess>(run_service_process);
    if (!steps.check(service->wait_for_state(SERVICE_RUNNING, kWaitMs),
                     "service started in-process under the stand-in's service control manager: RUNNING",
                     "not RUNNING within 10 s"))
        return 1;

    // The listener may take a moment after RUNNING: connect until it accepts. (A
    // probe that connected and left at once would make the service report a
    // failed receive.)
    UsbDeviceEmulator device;
    std::atomic<int> setup_steps{0};
    std::unique_ptr<EmulatedClient> client;
    wait_until([&] {
        client = std::make_unique<EmulatedClient>(device, "1-1", kServicePort, kBusNumber, kDeviceNumber);
        client->set_exchange_callback([&](const ClientExchange& exchange) {
            if (exchange.kind != ClientExchange::Kind::pdu) ++setup_steps;
        });
        return client->start();
    });
    // The client reports the import just after it starts relaying.
    const bool imported = client->wait_for(EmulatedClient::State::relaying, kWaitMs) &&
                          wait_until([&] { return setup_steps.load() >= 2; });
    steps.check(imported && setup_steps.load() == 2,
                "client connected to port 9527 and announced 1-1; the service asked for the device list and "
                "imported the device",
                imported ? "unexpected setup requests" : client->failure());

    bool plugged = false;
    if (imported) {
        plugged = wait_until([&] { return !driver.plugin_records().empty(); });
        PlugInRecord record;
        std::memset(&record, 0, sizeof record);
        if (plugged) std::memcpy(&record, driver.plugin_records()[0].data(), sizeof record);
        plugged = plugged && record.bus_device_id == kDeviceId && record.vendor_id == 0x1234 &&
                  record.product_id == 0x5678 && record.interface_count == 1 && record.interface_class == 0xff;
        steps.check(plugged,
                    "device plugged into the virtual host controller: port " + std::to_string(kDriverPort) +
                        ", device 0x" + hex4(kDeviceId >> 16) + hex4(kDeviceId) + ", ID " +
                        hex4(record.vendor_id) + ":" + hex4(record.product_id) + ", " +
                        std::to_string(record.interface_count) + " interface of class ff",
                    driver.plugin_records().empty() ? "no plug-in within 10 s" : "the plug-in record is wrong");
    }
    if (plugged) use_the_device(steps, driver, device);

    const DWORD control = service->control(SERVICE_CONTROL_STOP);
    const bool exited = service->wait_for_exit(20000);
    const std::vector<SERVICE_STATUS> statuses = service->statuses();
    const bool stopped = control == NO_ERROR && exited && !statuses.empty() &&
                         statuses.back().dwCurrentState == SERVICE_STOPPED && statuses.back().dwWin32ExitCode == 0;
    steps.check(stopped, "service stopped: STOPPED, exit code 0",
                exited ? "last status not STOPPED with exit code 0" : "the service did not end within 20 s");

    if (plugged) {
        const bool unplugged = wait_until([&] { return !driver.unplug_records().empty(); }) &&
                               static_cast<int8_t>(driver.unplug_records().back()[0]) == kDriverPort &&
                               wait_until([&] { return driver.open_handles() == 0; });
        const bool client_told = client->wait_ended(kWaitMs) &&
                                 client->state() == EmulatedClient::State::closed_by_service;
        steps.check(unplugged && client_told,
                    "device unplugged from port " + std::to_string(kDriverPort) +
                        ", driver handle closed, the client saw the service close the connection",
                    !unplugged ? "no unplug of port 3 with the driver closed" :
                                 std::string("client ") + state_name(client->state()));
    }
    client->stop();
    service.reset();
    return 0;
}

}  // namespace

int main() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nxr-host-demo-XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) {
        std::printf("FAIL could not make a scratch folder for the service's log\n");
        return 1;
    }
    // Before any thread starts: they all share the network this thread is in.
    const bool own_network = standin::use_own_network();
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        std::printf("FAIL Windows Sockets (stand-in) did not start\n");
        return 1;
    }

    Steps steps;
    demo(steps, pattern, own_network);
    standin::set_setup_devices({});
    WSACleanup();
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);

    if (steps.failed() == 0) {
        std::printf("host demo: OK - %d steps; the service imported, plugged in, relayed and unplugged the device\n",
                    steps.count());
        return 0;
    }
    std::printf("host demo: FAILED - %d of %d steps failed\n", steps.failed(), steps.count());
    return 1;
}
