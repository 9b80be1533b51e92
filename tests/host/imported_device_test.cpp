// Imported devices: start, stop with its bounded wait, late workers, and the
// copies each device keeps.
#include "driver/cancelled_requests.h"
#include "driver/driver_interface.h"
#include "host/host_fixture.h"
#include "kestro/listener/imported_device.h"
#include "peers/scripted_client.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace peers;

namespace {

// The bytes after the bus identifier field are not NUL, so a comparison that
// ran past a field without a NUL would read them as more identifier.
AnnouncementRecord record_for(const std::string& bus_id) {
    AnnouncementRecord record = {};
    std::memset(record.bytes + kBusIdOffset + kBusIdSize, 'y', sizeof record.bytes - kBusIdOffset - kBusIdSize);
    std::memcpy(record.bytes + kBusIdOffset, bus_id.data(), std::min(bus_id.size(), kBusIdSize));
    return record;
}

class ProbedDevice : public CURDPImportedDevice {
public:
    using CURDPImportedDevice::CURDPImportedDevice;
    SOCKET socket() const { return connection_.socket; }
};

class ImportedDeviceTest : public StandinTest {
protected:
    WinsockSession winsock;
};

ULONGLONG elapsed_ms(ULONGLONG since) { return GetTickCount64() - since; }

TEST_F(ImportedDeviceTest, StoppingAfterTheSessionReturnedDoesNotWait) {
    standin::shorten_wait(60000, 3000);
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    AnnouncementRecord announcement = record_for("1-1");
    ConnectionRecord connection{pair.local(), nullptr, {}, {}, 0};
    ProbedDevice device(&announcement, &connection);
    ASSERT_EQ(device.start(), 0);
    EXPECT_EQ(read_until_end(pair.peer(), 200).size(), 8u) << "the device-list request";
    pair.close_peer();  // the session fails and returns
    Sleep(300);
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(device.stop(), 0);
    EXPECT_LT(elapsed_ms(start), 1500u);
}

TEST_F(ImportedDeviceTest, AStopThatGivesUpLeavesALateWorkerNothingFreedToTouch) {
    standin::shorten_wait(60000, 200);
    const size_t handles_before = standin::open_handle_count();
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    AnnouncementRecord announcement = record_for("3-2");
    ConnectionRecord connection{pair.local(), nullptr, {}, {}, 0};
    auto* device = new ProbedDevice(&announcement, &connection);
    ASSERT_EQ(device->start(), 0);
    ASSERT_EQ(read_until_end(pair.peer(), 200).size(), 8u);  // the worker now waits for the reply
    // The worker looks at its stop flag between short polls; each poll now
    // takes longer than the stop waits, so the worker ends only after its
    // device is gone.
    static std::atomic<bool> in_slow_poll;
    in_slow_poll = false;
    standin::set_call_hook([](const char* function) {
        if (std::strcmp(function, "WSAPoll") != 0) return;
        in_slow_poll = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    });
    ASSERT_TRUE(wait_until([] { return in_slow_poll.load(); }));

    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(device->stop(), 0);
    EXPECT_GE(elapsed_ms(start), 150u) << "it waited";
    delete device;  // while the worker still waits on the client
    const std::vector<DWORD> waits = standin::wait_timeouts();
    EXPECT_GE(std::count(waits.begin(), waits.end(), 60000u), 1);

    // The client answers late: the worker reads on, ends its session and
    // signals an event that still exists; the event goes with the worker.
    send_all(pair.peer(), device_list_reply_bytes({}));
    pair.close_peer();
    // The session does not close its socket: the local end, still open, is all that is left.
    for (int i = 0; i < 200 && standin::open_handle_count() > handles_before + 1; ++i) Sleep(10);
    EXPECT_EQ(standin::open_handle_count(), handles_before + 1) << "done event and thread released";
    pair.close_local();
}

// A driver that never ends a cancelled request (the relay's read, the unplug
// given up on) holds the device's worker only for the bounded waits: its stop
// returns long before the 60 s it would wait.
TEST_F(ImportedDeviceTest, ADriverThatNeverEndsACancelledRequestHoldsTheWorkerOnlyForTheBounds) {
    const std::string path = "\\\\?\\root#nxrusbredirect#0000#{d35f7840-6a0c-11d2-b841-00c04fad5171}";
    standin::ScriptedDriver driver(path);
    standin::set_setup_devices({standin::SetupDevice{{"root\\NXRUSBRedirect"}, false, path}});
    driver.set_unplug(standin::ScriptedDriver::Completion::never);
    driver.hold_cancellations(true);
    standin::shorten_wait(kUnplugWaitMs, 200);
    standin::shorten_wait(kCancelWaitMs, 300);
    standin::shorten_wait(60000, 10000);  // a stop that waited for ever fails in 10 s
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(send_all(pair.peer(), device_list_reply_bytes({{make_device("1-2", 1, 2, 1), {{3, 0, 0, 0}}}}) +
                                          import_reply_bytes(make_device("1-2", 1, 2, 1))));
    AnnouncementRecord announcement = record_for("1-2");
    ConnectionRecord connection{pair.local(), nullptr, {}, {}, 0};
    ProbedDevice device(&announcement, &connection);
    ASSERT_EQ(device.start(), 0);
    ASSERT_TRUE(driver.wait_pending_read(5000)) << "plugged in and relaying";
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(device.stop(), 0);
    EXPECT_LT(elapsed_ms(start), 3000u) << "the relay's cancelled read, the unplug and its cancel, each bounded";
    EXPECT_EQ(driver.unplug_records().size(), 1u);
    EXPECT_EQ(driver.held_cancellations(), 2u) << "the relay's read and the unplug, never ended";
    standin::set_setup_devices({});
}

TEST_F(ImportedDeviceTest, AFailedStartLeavesNothingAndIsDeletedWithoutAWait) {
    for (const char* failing : {"CreateEventA", "CreateThread"}) {
        SCOPED_TRACE(failing);
        standin::reset();
        const size_t handles_before = standin::open_handle_count();
        standin::fail_call(failing, 1, ERROR_NOT_ENOUGH_MEMORY);
        AnnouncementRecord announcement = record_for("1-1");
        ConnectionRecord connection{INVALID_SOCKET, nullptr, {}, {}, 0};
        auto* device = new ProbedDevice(&announcement, &connection);
        EXPECT_EQ(device->start(), 1);
        delete device;
        EXPECT_TRUE(standin::wait_timeouts().empty());
        EXPECT_EQ(standin::open_handle_count(), handles_before);
    }
}

TEST_F(ImportedDeviceTest, DevicesKeepTheirOwnCopiesOfTheRecords) {
    AnnouncementRecord announcement = record_for("1-1");
    ConnectionRecord connection{111, nullptr, {}, {}, 0};
    ProbedDevice first(&announcement, &connection);
    connection.socket = 222;  // the listener's record, at the next accepted connection
    std::memcpy(announcement.bytes + kBusIdOffset, "9-9", 3);
    ProbedDevice second(&announcement, &connection);
    EXPECT_EQ(first.socket(), 111u);
    EXPECT_EQ(second.socket(), 222u);
    EXPECT_EQ(first.compare_bus_id("1-1"), 0);
    EXPECT_EQ(second.compare_bus_id("9-9"), 0);
}

TEST_F(ImportedDeviceTest, BusIdComparisonIsAPrefixMatchInsideTheField) {
    const std::string full(32, 'x');  // fills the field: no NUL
    struct Case {
        std::string registered;
        std::string text;
        bool match;
    };
    const Case cases[] = {
        {"1-1", "1-1", true},   {"1-10", "1-1", true}, {"1-1.2", "1-1", true}, {"1-1", "1-10", false},
        {"1-1", "", true},      {"2-1", "1-1", false}, {full, full, true},     {full, full + "y", false},
        {full, "xxx", true},    {"", "1-1", false},    {"1-1", "1-1.2", false},
        {full.substr(0, 31), full, false},               {full, full.substr(0, 31), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registered + " / " + c.text);
        AnnouncementRecord announcement = record_for(c.registered);
        ConnectionRecord connection{INVALID_SOCKET, nullptr, {}, {}, 0};
        ProbedDevice device(&announcement, &connection);
        EXPECT_EQ(device.compare_bus_id(c.text.c_str()) == 0, c.match);
    }
}

}  // namespace
