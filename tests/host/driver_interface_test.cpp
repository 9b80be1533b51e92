// The driver interface: lookup through SetupAPI, plug-in with its retry rule,
// unplug with its bounded wait.
#include "driver/cancelled_requests.h"
#include "driver/driver_interface.h"
#include "host/device_scripts.h"
#include "host/host_fixture.h"
#include "log/log.h"
#include "protocol/session/import_session.h"
#include "peers/scripted_client.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace peers;
using standin::ScriptedDriver;
using standin::SetupDevice;

namespace {


// A device of the interface class whose first hardware ID is the driver's; the false flag marks it
// readable, and the second ID is there so a test can show that only the first one counts.
SetupDevice driver_device(const std::string& path = kRedirectDriverPath) {
    return SetupDevice{{"root\\NXRUSBRedirect", "root\\other"}, false, path};
}

// TearDown empties the scripted SetupAPI device list so no later test finds a driver it did not
// set up.
class DriverInterfaceTest : public StandinTest {
protected:
    void TearDown() override {
        standin::set_setup_devices({});
        StandinTest::TearDown();
    }
};

// The ID must equal the first hardware ID exactly, letter case included; a device whose ID cannot
// be read is skipped and the search goes on to the next one.
TEST_F(DriverInterfaceTest, LookupTakesOnlyTheDeviceWhoseFirstHardwareIdMatches) {
    struct Case {
        const char* what;
        std::vector<SetupDevice> devices;
        const char* found;  // null: none
    };
    const Case cases[] = {
        {"no device of the class", {}, nullptr},
        {"first ID in another letter case", {{{"ROOT\\NXRUSBREDIRECT"}, false, kRedirectDriverPath}}, nullptr},
        {"one letter in another case", {{{"root\\NXRUSBredirect"}, false, kRedirectDriverPath}}, nullptr},
        {"a longer ID that begins with it", {{{"root\\NXRUSBRedirect2"}, false, kRedirectDriverPath}}, nullptr},
        {"its last character missing", {{{"root\\NXRUSBRedirec"}, false, kRedirectDriverPath}}, nullptr},
        {"another last character", {{{"root\\NXRUSBRedirecu"}, false, kRedirectDriverPath}}, nullptr},
        {"the ID only second in the list",
         {{{"root\\other", "root\\NXRUSBRedirect"}, false, kRedirectDriverPath}},
         nullptr},
        {"an unreadable first device, the driver second",
         {{{"root\\NXRUSBRedirect"}, true, "\\\\?\\first"}, driver_device()},
         kRedirectDriverPath},
        {"another device first", {{{"usb\\vid_1234"}, false, "\\\\?\\first"}, driver_device()}, kRedirectDriverPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::set_setup_devices(c.devices);
        char buf[256];
        // Returns buf holding the NUL-terminated interface path when a device matches, null
        // otherwise.
        char* found = find_driver_path(buf, sizeof buf);
        if (c.found == nullptr) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_EQ(found, buf);
            EXPECT_STREQ(buf, c.found);
        }
        // Checked for every case, including those that find nothing, so each way out of the lookup
        // destroys the device information set.
        EXPECT_EQ(standin::open_device_info_sets(), 0u) << "the set is destroyed";
    }
}

TEST_F(DriverInterfaceTest, DevicePathsUpTo255CharactersFit) {
    // 255 characters plus the NUL fill the 256-byte buffer exactly; 256 would need 257 bytes, and
    // the lookup then fails instead of cutting the path short.
    for (size_t length : {255u, 256u}) {
        SCOPED_TRACE(length);
        // The four-character prefix plus length - 4 letters gives a path of exactly `length`
        // characters.
        const std::string path = "\\\\?\\" + std::string(length - 4, 'p');
        standin::set_setup_devices({driver_device(path)});
        char buf[256];
        // Pre-filled with 'x' so that a missing terminator would make the string comparison below
        // fail.
        std::memset(buf, 'x', sizeof buf);
        char* found = find_driver_path(buf, sizeof buf);
        EXPECT_EQ(found != nullptr, length == 255);
        if (found) {
            EXPECT_EQ(std::string(buf), path);
        }
        EXPECT_EQ(standin::open_device_info_sets(), 0u);
    }
}

// Whichever SetupAPI step fails, the lookup returns null and still destroys the set it opened.
TEST_F(DriverInterfaceTest, LookupFailuresReleaseTheSet) {
    for (const char* failing : {"SetupDiEnumDeviceInfo", "SetupDiEnumDeviceInterfaces",
                                "SetupDiGetDeviceInterfaceDetailA"}) {
        SCOPED_TRACE(failing);
        // Clears the failure scripted in the previous iteration, so only the named call fails.
        standin::reset();
        standin::set_setup_devices({driver_device()});
        standin::fail_call(failing, 1, ERROR_GEN_FAILURE, 2);
        char buf[256];
        EXPECT_EQ(find_driver_path(buf, sizeof buf), nullptr);
        EXPECT_EQ(standin::open_device_info_sets(), 0u);
    }
}

TEST_F(DriverInterfaceTest, OpenDriverOpensTheFoundPath) {
    ScriptedDriver driver(kRedirectDriverPath);
    standin::set_setup_devices({driver_device()});
    HANDLE handle = open_driver();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(driver.open_handles(), 1u);
    // Reading and writing (GENERIC_READ | GENERIC_WRITE), no sharing, an existing
    // device, overlapped I/O (FILE_FLAG_OVERLAPPED).
    ASSERT_EQ(driver.opens().size(), 1u);
    EXPECT_EQ(driver.opens()[0].access, 0xC0000000u);
    EXPECT_EQ(driver.opens()[0].share, 0u);
    EXPECT_EQ(driver.opens()[0].disposition, 3u);
    EXPECT_EQ(driver.opens()[0].flags_and_attributes, 0x40000000u);
    CloseHandle(handle);
    EXPECT_EQ(driver.open_handles(), 0u);
    // With no device listed the lookup fails, and open_driver reports it as INVALID_HANDLE_VALUE.
    standin::set_setup_devices({});
    EXPECT_EQ(open_driver(), INVALID_HANDLE_VALUE);
}

// Opens the driver path directly with the same access and flags open_driver uses, so these tests
// drive plug-in and unplug without the SetupAPI lookup.
class PlugInTest : public DriverInterfaceTest {
protected:
    void SetUp() override {
        DriverInterfaceTest::SetUp();
        handle = CreateFileA(kRedirectDriverPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        CloseHandle(handle);
        DriverInterfaceTest::TearDown();
    }
    // A member, so the scripted driver exists before SetUp's CreateFileA looks for its path.
    ScriptedDriver driver{kRedirectDriverPath};
    HANDLE handle = INVALID_HANDLE_VALUE;
};

TEST_F(PlugInTest, TheRecordCarriesTheDeviceAndTheSummary) {
    DeviceRecord device = make_device("1-2", 1, 2, 3);
    // Only the low byte of 0x103, 0x03, reaches the record.
    device.speed = 0x103;
    InterfaceRecord summary{3, 1, 2, 0};
    int port = 99;
    driver.set_port(5);
    ASSERT_EQ(plugin_device(handle, &port, &device, &summary), 0);
    EXPECT_EQ(port, 5);
    ASSERT_EQ(driver.plugin_records().size(), 1u);
    // The explicit length keeps the embedded NUL bytes; for example 0x1234, 0x5678 and 0x0100
    // appear as 34 12, 78 56 and 00 01.
    const std::string expected("\x02\x00\x01\x00"  // (bus << 16) | device, little-endian
                               "\x34\x12\x78\x56\x00\x01"  // vendor, product, release
                               "\x03\x03"                  // low byte of speed, interfaces
                               "\x03\x01\x02\x00",         // summary
                               16);
    // Only the first 16 bytes are compared.
    EXPECT_EQ(driver.plugin_records()[0].substr(0, 16), expected);
}

TEST_F(PlugInTest, PortByteIsSignExtended) {
    DeviceRecord device = make_device("1-2", 1, 2, 1);
    InterfaceRecord summary{3, 0, 0, 0};
    int port = 0;
    // The driver answers with the byte 0xFF, which must arrive as -1, not 255.
    driver.set_port(-1);
    EXPECT_EQ(plugin_device(handle, &port, &device, &summary), 0);
    EXPECT_EQ(port, -1);
}

TEST_F(PlugInTest, RefusedPlugInsAreRetriedOnlyForPrinters) {
    DeviceRecord device = make_device("1-2", 1, 2, 1);
    // The fourth summary field is the printer flag: 0 gives a single attempt, 1 gives five.
    for (uint8_t printer : {0, 1}) {
        SCOPED_TRACE((int)printer);
        const std::string path = std::string(kRedirectDriverPath) + "#" + std::to_string(printer);
        // A driver of its own per pass, so plugin_times holds only this pass's attempts.
        ScriptedDriver fresh(path);
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        // Refuses far more than five times, so every attempt of either case fails.
        fresh.refuse_plugins(100);
        InterfaceRecord summary{7, 1, 2, printer};
        int port = 42;
        EXPECT_EQ(plugin_device(h, &port, &device, &summary), -1);
        EXPECT_EQ(port, 42) << "written only on success";
        const std::vector<ULONGLONG> times = fresh.plugin_times();
        ASSERT_EQ(times.size(), printer ? 5u : 1u);
        // 450 rather than 500 leaves room for the tick counter's coarseness.
        for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 450u) << "500 ms apart";
        CloseHandle(h);
    }
}

TEST_F(PlugInTest, APrinterPlugInThatSucceedsOnTheThirdAttempt) {
    DeviceRecord device = make_device("1-2", 1, 2, 1);
    InterfaceRecord summary{7, 1, 2, 1};
    // Two refusals, then acceptance: the third record shows the printer retries stop at the first
    // success.
    driver.refuse_plugins(2);
    int port = 0;
    EXPECT_EQ(plugin_device(handle, &port, &device, &summary), 0);
    EXPECT_EQ(driver.plugin_records().size(), 3u);
}

// The driver may end the request at once or later; either way the port is read from the answer
// written at completion, and the call's event is closed before it returns.
TEST_F(PlugInTest, APlugInIsAwaitedUntilTheDriverAnswers) {
    struct Case {
        const char* what;
        ScriptedDriver::Completion completion;
        DWORD delay_ms;
        // int8_t ports such as -3 check that the later answer is sign-extended as well.
        int8_t port;
        ULONGLONG min_ms, max_ms;
    };
    const Case cases[] = {
        {"at once", ScriptedDriver::Completion::at_once, 0, 4, 0, 1000},
        {"400 ms later", ScriptedDriver::Completion::later, 400, -3, 350, 5000},
    };
    const DeviceRecord device = make_device("1-2", 1, 2, 1);
    const InterfaceRecord summary{3, 0, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        driver.set_plugin(c.completion, c.delay_ms);
        driver.set_port(c.port);
        const size_t handles_before = standin::open_handle_count();
        int port = 99;
        const ULONGLONG start = GetTickCount64();
        EXPECT_EQ(plugin_device(handle, &port, &device, &summary), 0);
        const ULONGLONG took = GetTickCount64() - start;
        EXPECT_EQ(port, c.port) << "taken from the answer the driver wrote when it finished";
        EXPECT_GE(took, c.min_ms);
        EXPECT_LE(took, c.max_ms);
        // Zero means no request is left outstanding in the driver after the call returns.
        EXPECT_EQ(driver.pending_plugins(), 0u);
        EXPECT_EQ(standin::open_handle_count(), handles_before) << "its event is released";
    }
}

TEST_F(PlugInTest, APlugInTheDriverNeverAnswersIsCancelledOnceItsWaitRunsOut) {
    driver.set_plugin(ScriptedDriver::Completion::never);
    // Any 10000 ms wait now ends after 300 ms; wait_timeouts still records the 10000 asked for,
    // which the last check looks for.
    standin::shorten_wait(10000, 300);
    const DeviceRecord device = make_device("1-2", 1, 2, 1);
    const InterfaceRecord summary{3, 0, 0, 0};
    const size_t handles_before = standin::open_handle_count();
    std::atomic<bool> returned{false};
    int result = 0;
    int port = 42;
    // On a thread of its own, so a call that never returns fails the test instead of hanging it.
    std::thread plugging([&] {
        result = plugin_device(handle, &port, &device, &summary);
        returned = true;
    });
    const bool in_time = wait_until([&] { return returned.load(); }, 5000);
    EXPECT_TRUE(in_time) << "the plug-in has a wait of its own";
    if (!in_time) CancelIoEx(handle, nullptr);  // never left hanging
    plugging.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(port, 42);
    // The summary's printer flag is 0, so the timed-out attempt is not repeated.
    EXPECT_EQ(driver.plugin_records().size(), 1u) << "one attempt without the printer flag";
    EXPECT_EQ(driver.pending_plugins(), 0u) << "cancelled";
    EXPECT_EQ(standin::open_handle_count(), handles_before);
    const std::vector<DWORD> waits = standin::wait_timeouts();
    EXPECT_NE(std::find(waits.begin(), waits.end(), 10000u), waits.end());
}

TEST_F(PlugInTest, UnplugCarriesThePortAndWaitsAtMostTenSeconds) {
    struct Case {
        const char* what;
        ScriptedDriver::Completion completion;
        DWORD delay_ms;
        int port;
        int result;
        ULONGLONG min_ms, max_ms;
    };
    // The 3 s case finishes inside the real 10 s wait; only the never case times out and returns
    // -1.
    const Case cases[] = {
        {"at once", ScriptedDriver::Completion::at_once, 0, 3, 0, 0, 1000},
        {"after 3 s", ScriptedDriver::Completion::later, 3000, -1, 0, 2900, 8000},
        {"never (the 10000 ms wait shortened to 300 ms)", ScriptedDriver::Completion::never, 0, 7, -1, 250, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool never = c.completion == ScriptedDriver::Completion::never;
        // Shortened only for the never case, so the 3 s case still gets the full 10 s wait.
        standin::shorten_wait(10000, never ? 300 : 10000);
        const size_t handles_before = standin::open_handle_count();
        driver.set_unplug(c.completion, c.delay_ms);
        const size_t records_before = driver.unplug_records().size();
        ULONGLONG start = GetTickCount64();
        EXPECT_EQ(unplug_device(handle, c.port), c.result);
        ULONGLONG took = GetTickCount64() - start;
        EXPECT_GE(took, c.min_ms);
        EXPECT_LE(took, c.max_ms);
        ASSERT_EQ(driver.unplug_records().size(), records_before + 1);
        // The first byte of each unplug record is the port's low byte, e.g. -1 becomes 0xFF.
        EXPECT_EQ((uint8_t)driver.unplug_records().back()[0], (uint8_t)(c.port & 0xFF));
        EXPECT_EQ(standin::open_handle_count(), handles_before) << "the event is released";
    }
    // Counted over all three passes: only the request that never ended was cancelled.
    EXPECT_EQ(driver.cancelled_unplugs(), 1u) << "the request that never ended was cancelled before its release";
    const std::vector<DWORD> waits = standin::wait_timeouts();
    EXPECT_NE(std::find(waits.begin(), waits.end(), 10000u), waits.end());
}

// A driver that never ends a cancelled request holds its caller no longer than
// the bound; what the request may still write into is kept, never freed.
TEST_F(PlugInTest, ACancelledRequestThatNeverEndsHoldsItsCallerOnlyForTheBound) {
    struct Case {
        const char* what;
        bool plug_in;
        bool event_fails;
        DWORD bound_ms;  // the cancelled request's wait, shortened where there is one
        const char* routine;
    };
    const Case cases[] = {
        {"a plug-in whose wait ran out", true, false, 300, ":plugin_device:"},
        {"an unplug whose wait ran out", false, false, 300, ":unplug_device:"},
        {"an unplug without an event: nothing to wait on but the clock", false, true, kCancelWaitMs,
         ":unplug_device:"},
    };
    ScratchFolder folder;
    // Points the module path into the scratch folder, where the log is read back after each pass.
    standin::set_module_path(folder.windows() + "\\nxrservice.exe");
    // Any wait of kCancelWaitMs on an event then lasts 300 ms, the bound of the first two cases;
    // the third has no event, so only the clock bounds it.
    standin::shorten_wait(kCancelWaitMs, 300);
    driver.set_plugin(ScriptedDriver::Completion::never);
    driver.set_unplug(ScriptedDriver::Completion::never);
    // The driver keeps cancelled requests open instead of ending them, so the wait after
    // cancelling runs out.
    driver.hold_cancellations(true);
    // The request's own 10000 ms wait runs out after 100 ms, which leads to the cancellation.
    standin::shorten_wait(10000, 100);
    const DeviceRecord device = make_device("1-2", 1, 2, 1);
    const InterfaceRecord summary{7, 1, 2, 1};  // a printer, which a refusal would have retried
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // That case's CreateEventA fails once, so the call has no event to wait on.
        if (c.event_fails) standin::fail_call("CreateEventA", 1, ERROR_NOT_ENOUGH_MEMORY);
        // Removed so each pass reads only its own log lines.
        std::remove(folder.file("diradeverev_service.log").c_str());
        log_init();
        const size_t handles_before = standin::open_handle_count();
        const KeptForUnendedRequests kept_before = kept_for_unended_requests();
        std::atomic<bool> returned{false};
        int result = 0;
        int port = 42;
        const ULONGLONG start = GetTickCount64();
        std::thread calling([&] {
            result = c.plug_in ? plugin_device(handle, &port, &device, &summary) : unplug_device(handle, 4);
            returned = true;
        });
        const bool in_time = wait_until([&] { return returned.load(); }, c.bound_ms + 4000);
        EXPECT_TRUE(in_time) << "held past the bound";
        EXPECT_GE(GetTickCount64() - start, c.bound_ms - 50) << "the cancelled request was waited for";
        // The block the unended request may still write into is counted as kept, one per pass.
        EXPECT_EQ(kept_for_unended_requests().blocks - kept_before.blocks, 1u) << "its block kept";
        // One more open handle: the request's event is kept with the block, except when none was
        // created.
        EXPECT_EQ(standin::open_handle_count(), handles_before + (c.event_fails ? 0 : 1)) << "its event kept open";
        log_close();
        const std::string log = read_file(folder.file("diradeverev_service.log"));
        EXPECT_NE(log.find(c.routine), std::string::npos) << log;
        EXPECT_NE(log.find("ERR: a cancelled request did not end within 2000 ms: kept a control request's "
                           "OVERLAPPED, records and event, "),
                  std::string::npos)
            << log;
        EXPECT_EQ(driver.held_cancellations(), 1u) << "cancelled, and not ended";
        if (!in_time) CancelIoEx(handle, nullptr);  // never left hanging
        // Lets the held request end, writing into what was kept, so the thread can finish and be
        // joined.
        driver.end_cancelled();  // it ends into what was kept
        calling.join();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(port, 42);
    }
    // Only the first pass plugs in; though the summary is a printer, the unanswered attempt is not
    // repeated.
    EXPECT_EQ(driver.plugin_records().size(), 1u) << "a driver that did not answer is not asked again";
}

// Port numbers from 0 up name a plugged-in device; a negative one is a failed
// plug-in, and the session closes the driver without an unplug.
TEST_F(DriverInterfaceTest, APlugInIsADeviceOnlyWhenItNamesAPortFromZeroUp) {
    struct Case {
        int8_t port;
        int result;      // of import_session: 1 attached and relayed
        bool unplugged;
    };
    // As int8_t, -1 and -128 mean a failed plug-in (result 0, no unplug); 0 and 1 are ports, which
    // are later unplugged.
    const Case cases[] = {{-1, 0, false}, {-128, 0, false}, {0, 1, true}, {1, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.port);
        ScriptedDriver driver(kRedirectDriverPath);
        standin::set_setup_devices({driver_device()});
        driver.set_port(c.port);
        WinsockSession winsock;
        SocketPair pair;
        ASSERT_TRUE(send_all(pair.peer(), device_list_reply_bytes({{make_device("1-2", 1, 2, 1), {{3, 0, 0, 0}}}}) +
                                              import_reply_bytes(make_device("1-2", 1, 2, 1))));
        std::atomic<int32_t> stop_flag{0};
        int result = -1;
        std::thread session([&] { result = import_session(pair.local(), "1-2", &stop_flag); });
        EXPECT_TRUE(wait_until([&] { return driver.plugin_records().size() == 1; }));
        // The plug-in record can show before the relay starts; the session reads the flag either
        // way.
        stop_flag = 1;  // ends the relay, if there is one
        session.join();
        EXPECT_EQ(result, c.result);
        ASSERT_EQ(driver.unplug_records().size(), c.unplugged ? 1u : 0u);
        if (c.unplugged) {
            EXPECT_EQ((int8_t)driver.unplug_records()[0][0], c.port) << "the port it was plugged in on";
        }
        // Checked in each case, including failed plug-ins, which close the driver without an
        // unplug.
        EXPECT_EQ(driver.open_handles(), 0u) << "the driver handle is closed, not leaked";
    }
}

// The import reply must name the announced device itself: a reply naming one
// whose identifier begins with the announced one, or that the announced one
// begins with, is refused before the driver is looked for. The same reply
// naming the announced device is plugged in.
TEST_F(DriverInterfaceTest, AnImportReplyNamingAnotherDeviceNeverLooksForTheDriver) {
    const std::string full(32, '7');  // fills the field: no NUL
    // The 31-character prefix checks that the comparison is exact even when one identifier fills
    // the whole field.
    const std::string full_less_one = full.substr(0, 31);
    struct Case {
        std::string announced;
        std::string replied;
        bool plugged;
    };
    const Case cases[] = {
        {"1-2", "1-3", false},
        {"1-1", "1-1.2", false},
        {"1-1.2", "1-1", false},
        {"1-1", "1-10", false},
        {"1-10", "1-1", false},
        {"1-1", "", false},
        {"", "1-1", false},
        {full, full_less_one, false},
        {full_less_one, full, false},
        {"1-1", "1-1", true},
        {full, full, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("announced \"" + c.announced + "\", replied \"" + c.replied + "\"");
        const unsigned lookups_before = standin::call_count("SetupDiGetClassDevsA");
        ScriptedDriver driver(kRedirectDriverPath);
        standin::set_setup_devices({driver_device()});
        driver.set_port(3);
        WinsockSession winsock;
        SocketPair pair;
        // The list names the announced device, so the session always reaches the import.
        ASSERT_TRUE(send_all(pair.peer(), device_list_reply_bytes({{make_device(c.announced, 1, 2, 1), {{3, 0, 0, 0}}}}) +
                                              import_reply_bytes(make_device(c.replied, 1, 2, 1))));
        // Stopped only once plugged in (its relay then ends): a stop set earlier
        // would refuse the import itself.
        std::atomic<int32_t> stop_flag{0};
        std::atomic<bool> session_over{false};
        // Sets the stop only after a plug-in, or once the session is over, so the loop cannot spin
        // forever on a refused import.
        std::thread stopper([&] {
            while (!session_over && driver.plugin_records().empty()) Sleep(2);
            stop_flag = 1;
        });
        const int result = import_session(pair.local(), c.announced.c_str(), &stop_flag);
        session_over = true;
        stopper.join();
        EXPECT_EQ(result, c.plugged ? 1 : 0);
        // A call count that has not moved shows that a refused reply never reached the driver
        // lookup.
        EXPECT_EQ(standin::call_count("SetupDiGetClassDevsA") != lookups_before, c.plugged);
        EXPECT_EQ(driver.plugin_records().size(), c.plugged ? 1u : 0u);
        EXPECT_EQ(driver.open_handles(), 0u);
    }
}

}  // namespace
