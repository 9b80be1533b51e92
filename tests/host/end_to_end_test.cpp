// The whole service at work: a client announces an emulated device, the
// service imports and plugs it in, the desktop's USB stack uses it through the
// relay, and each way a session can end unplugs it again.
#include "driver/driver_interface.h"
#include "host/device_scripts.h"
#include "host/host_fixture.h"
#include "kestro/service_host/service.h"
#include "peers/emulated_client.h"
#include "peers/scripted_client.h"
#include "peers/usb_device_emulator.h"
#include "peers/virtual_host.h"

#include <cstring>

using namespace peers;

namespace {

constexpr int8_t kPort = 3;

// The whole service, on its own port 9527 (OwnServicePort).
class EndToEndTest : public WholeServiceTest {
protected:
    void SetUp() override {
        WholeServiceTest::SetUp();
        standin::set_setup_devices({standin::SetupDevice{{"root\\NXRUSBRedirect"}, false, kRedirectDriverPath}});
        driver.set_port(kPort);
        service = std::make_unique<standin::ScmProcess>(run_service_process);
        ASSERT_TRUE(service->wait_for_state(SERVICE_RUNNING));
        ASSERT_TRUE(wait_until_port_accepts(kServicePort));
    }
    void TearDown() override {
        service.reset();  // stops the service if a test left it running
        standin::set_setup_devices({});
        WholeServiceTest::TearDown();
    }
    // Waits until the driver saw `count` plug-ins (or unplugs).
    bool wait_plugins(size_t count) {
        for (int waited = 0; waited < 10000; waited += 5) {
            if (driver.plugin_records().size() >= count) return true;
            Sleep(5);
        }
        return false;
    }
    bool wait_unplugs(size_t count) {
        for (int waited = 0; waited < 10000; waited += 5) {
            if (driver.unplug_records().size() >= count) return true;
            Sleep(5);
        }
        return false;
    }
    bool wait_no_driver_handle() {
        for (int waited = 0; waited < 10000 && driver.open_handles() != 0; waited += 5) Sleep(5);
        return driver.open_handles() == 0;
    }
    // The unplug of the device on kPort, and its driver handle closed.
    void expect_unplugged(size_t unplugs) {
        ASSERT_TRUE(wait_unplugs(unplugs));
        EXPECT_EQ(driver.unplug_records().size(), unplugs);
        EXPECT_EQ((int8_t)driver.unplug_records().back()[0], kPort);
    }

    standin::ScriptedDriver driver{kRedirectDriverPath};
    UsbDeviceEmulator emulator;
    std::unique_ptr<standin::ScmProcess> service;
};

TEST_F(EndToEndTest, AnAnnouncedDeviceWorksInTheDesktopUntilTheClientLeaves) {
    EmulatedClient client(emulator, "1-1", kServicePort, 1, 2);
    ASSERT_TRUE(client.start()) << client.failure();
    ASSERT_TRUE(client.wait_for(EmulatedClient::State::relaying, 10000)) << client.failure();
    ASSERT_TRUE(wait_plugins(1));
    PlugInRecord record;
    std::memcpy(&record, driver.plugin_records()[0].data(), sizeof record);
    EXPECT_EQ(record.bus_device_id, 0x00010002u);
    EXPECT_EQ(record.vendor_id, 0x1234);
    EXPECT_EQ(record.product_id, 0x5678);
    EXPECT_EQ(record.speed, 3);
    EXPECT_EQ(record.interface_count, 1);
    EXPECT_EQ(record.interface_class, 0xff);
    EXPECT_EQ(record.printer_flag, 0);

    VirtualHost host(driver, 10000, 0x00010002);
    DeviceSummary device = host.enumerate();
    ASSERT_TRUE(device.ok) << device.failure;
    EXPECT_EQ(device.device_descriptor, emulator.device_descriptor());
    EXPECT_EQ(device.configuration_descriptor, emulator.configuration_descriptor());
    EXPECT_EQ(device.product, "Loopback Emulator");

    // 1 MiB out and back in 64 KiB transfers, byte for byte.
    std::string sent, returned;
    for (int chunk = 0; chunk < 16; ++chunk) {
        std::string data(65536, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31 + chunk * 7) ^ (i >> 9));
        TransferResult out = host.bulk_out(kEmulatorBulkOut, data);
        ASSERT_TRUE(out.ok()) << out.failure;
        TransferResult in = host.bulk_in(kEmulatorBulkIn, 65536);
        ASSERT_TRUE(in.ok()) << in.failure;
        sent += data;
        returned += in.data;
    }
    EXPECT_EQ(returned.size(), 1048576u);
    EXPECT_TRUE(returned == sent) << "the loopback came back changed";

    TransferResult iso = host.iso_in(kEmulatorIsoIn, 8, 512, 100);
    ASSERT_TRUE(iso.ok()) << iso.failure;
    ASSERT_EQ(iso.packets.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(iso.packets[i].offset, i * 512);
        EXPECT_EQ(iso.packets[i].actual_length, 512u);
        EXPECT_EQ(iso.packets[i].status, 0u);
        std::string expected(512, '\0');
        for (uint32_t j = 0; j < 512; ++j) expected[j] = static_cast<char>((100 + i + j) & 0xff);
        EXPECT_TRUE(iso.packet_data[i] == expected) << "the packet as the device made it";
    }
    TransferResult stalled = host.get_descriptor(6, 0, 0, 10);
    EXPECT_TRUE(stalled.completed) << stalled.failure;
    EXPECT_EQ(stalled.status, kStatusStall);

    // Every request reached the device once and every reply came back once.
    EXPECT_TRUE(host.unexpected().empty());
    EmulatedClient::Counters counters = client.counters();
    EXPECT_EQ(counters.pdus_received, host.last_sequence_number());
    EXPECT_EQ(counters.pdus_sent, host.last_sequence_number());
    EXPECT_EQ(emulator.replies(), host.last_sequence_number());

    client.stop();
    expect_unplugged(1);
    EXPECT_TRUE(wait_no_driver_handle());
}

TEST_F(EndToEndTest, ANewAnnouncementOfTheSameDeviceTakesItOver) {
    EmulatedClient first(emulator, "1-1", kServicePort, 1, 2);
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.wait_for(EmulatedClient::State::relaying, 10000)) << first.failure();
    ASSERT_TRUE(wait_plugins(1));
    {
        VirtualHost host(driver, 10000, 0x00010002);
        ASSERT_TRUE(host.get_device_descriptor().ok());
    }

    UsbDeviceEmulator second_device;
    EmulatedClient second(second_device, "1-1", kServicePort, 1, 2);
    ASSERT_TRUE(second.start());
    EXPECT_TRUE(first.wait_ended(10000));
    EXPECT_EQ(first.state(), EmulatedClient::State::closed_by_service);
    expect_unplugged(1);
    ASSERT_TRUE(second.wait_for(EmulatedClient::State::relaying, 10000)) << second.failure();
    ASSERT_TRUE(wait_plugins(2));
    VirtualHost host(driver, 10000, 0x00010002);
    ASSERT_TRUE(host.get_device_descriptor().ok());
    EXPECT_EQ(second_device.replies(), 1u) << "the new client serves the device now";
    EXPECT_EQ(driver.open_handles(), 1u) << "only the new session holds the driver";
}

TEST_F(EndToEndTest, StoppingTheServiceUnplugsTheDevice) {
    EmulatedClient client(emulator, "3-1", kServicePort, 3, 1);
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(client.wait_for(EmulatedClient::State::relaying, 10000)) << client.failure();
    ASSERT_TRUE(wait_plugins(1));
    EXPECT_EQ(service->control(SERVICE_CONTROL_STOP), (DWORD)NO_ERROR);
    ASSERT_TRUE(service->wait_for_exit());
    expect_unplugged(1);
    EXPECT_EQ(driver.open_handles(), 0u);
    EXPECT_TRUE(client.wait_ended(10000));
    EXPECT_EQ(client.state(), EmulatedClient::State::closed_by_service);
    EXPECT_FALSE(client.reset_by_service()) << "lingering is off: the connection is closed, not reset";
    EXPECT_EQ(service->statuses().back().dwCurrentState, SERVICE_STOPPED);
}

// The everyday case of a HID or serial device: an interrupt IN request stays
// unanswered while the next request follows it. The second must reach the
// client at once, not after the client's delayed acknowledgement of the first
// (40 ms and more on Linux, up to 200 ms on Windows) as Nagle's algorithm
// would hold it.
TEST_F(EndToEndTest, ARequestBehindAnUnansweredOneIsNotHeldForTheClientsAcknowledgement) {
    ScriptedClient client(kServicePort);
    ASSERT_TRUE(client.connected());
    client.answer(0x8005, device_list_reply_bytes({{make_device("1-1", 1, 2, 1), {InterfaceRecord{0xff, 0, 0, 0}}}}));
    client.answer(0x8003, import_reply_bytes(make_device("1-1", 1, 2, 1)));
    client.start();
    ASSERT_TRUE(client.send(announcement_bytes({"1-1"})));
    ASSERT_TRUE(wait_plugins(1));
    ASSERT_TRUE(client.wait_received(16, 5000)) << "the two requests of the import";
    size_t replies = 0;
    const double delay_ms = request_behind_unanswered_ms(
        client, 16, [&](const std::string& pdu) { driver.push_pdu(pdu); },
        [&] { return driver.wait_written(++replies, 5000); });
    ASSERT_GE(delay_ms, 0.0) << "every PDU arrived";
    EXPECT_LT(delay_ms, 30.0) << "median of three, ms; Nagle's algorithm holds such a request 40 ms or more";
}

}  // namespace
