// What no client can do to the service: stall it with silence, keep a stopped
// or replaced device alive, grow it without bound, or leave a ghost device.
#include "driver/driver_interface.h"
#include "host/device_scripts.h"
#include "host/host_fixture.h"
#include "kestro/listener/accepted_socket.h"
#include "kestro/listener/kestro_rdp.h"
#include "policy_registry/policy_registry.h"
#include "protocol/session/import_session.h"
#include "peers/scripted_client.h"
#include "peers/usb_device_emulator.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace peers;

namespace {


// True when the service closed (or reset) the connection within `timeout_ms`.
bool closed_by_service(SOCKET s, DWORD timeout_ms) {
    bool closed = false;
    read_until_end(s, timeout_ms, &closed);
    return closed;
}

std::string listed(const std::string& bus_id) {
    return device_list_reply_bytes({ListedDevice{make_device(bus_id, 1, 2, 1), {InterfaceRecord{3, 1, 1, 0}}}});
}

// A client PDU header (network order): a submit reply with an IN data stage.
std::string submit_reply_header(uint32_t data_length) {
    PduHeader h{};
    h.command = 3;
    h.sequence_number = 1;
    h.device_id = 0x00010002;
    h.direction = 1;
    h.endpoint = 1;
    h.data_length = data_length;
    return encode_pdu_header(h, ByteOrder::network);
}

// A driver PDU (network order): a submit request with an OUT data stage.
std::string submit_request(uint32_t data_length) {
    PduHeader h{};
    h.command = 1;
    h.sequence_number = 1;
    h.device_id = 0x00010002;
    h.endpoint = 1;
    h.data_length = data_length;
    return encode_pdu_header(h, ByteOrder::network) + std::string(data_length, 'o');
}

// The bounds the service keeps with its clients, as the README gives them: a
// test that took them from the code would agree with any value.
constexpr DWORD kAnnouncementDeadline = 5000;  // ms from the accept
constexpr DWORD kReplyDeadline = 30000;        // ms from each request
constexpr size_t kLiveDeviceLimit = 127;       // the driver's port is a signed 8-bit number
constexpr unsigned kAcceptPause = 100;         // ms after a failed accept

class PeerBoundsTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        standin::set_setup_devices({standin::SetupDevice{{"root\\NXRUSBRedirect"}, false, kRedirectDriverPath}});
        // A stop that missed its worker would show as this wait, not as a hang.
        standin::shorten_wait(60000, 5000);
    }
    void TearDown() override {
        standin::set_setup_devices({});
        StandinTest::TearDown();
    }
    WinsockSession winsock;
    standin::ScriptedDriver driver{kRedirectDriverPath};
};

TEST_F(PeerBoundsTest, ASilentConnectionIsClosedAtItsDeadlineAndTheNextClientIsServedMeanwhile) {
    auto listener = std::make_unique<ProbedListener>();
    ASSERT_NE(listener->start(), -1);
    SOCKET silent = connect_local(listener->listening_port());
    ASSERT_NE(silent, INVALID_SOCKET);
    ASSERT_TRUE(wait_until([] { return standin::call_count("WSAPoll") > 0; })) << "the intake waits for it";
    SOCKET next = connect_local(listener->listening_port());
    ASSERT_NE(next, INVALID_SOCKET);
    ASSERT_TRUE(send_all(next, announcement_bytes({"1-1"})));
    EXPECT_EQ(read_exactly(next, 8, 2000), op_header_bytes(0x8005)) << "the next client is served at once";

    standin::advance_tick_count(kAnnouncementDeadline - 1000);
    EXPECT_FALSE(closed_by_service(silent, 300)) << "within its time";

    standin::advance_tick_count(1000);
    EXPECT_TRUE(closed_by_service(silent, 2000)) << "closed at its deadline";
    closesocket(silent);
    closesocket(next);
}

// A client that stops answering in the device-list or the import exchange: the
// session ends at the reply's deadline, its connection is closed and nothing
// is plugged in.
TEST_F(PeerBoundsTest, ASilentClientInAnExchangeEndsTheSessionAtItsDeadline) {
    struct Case {
        const char* what;
        bool answer_list;
        std::string requests;
    };
    const Case cases[] = {
        {"device list", false, op_header_bytes(0x8005)},
        {"import", true, op_header_bytes(0x8005) + op_header_bytes(0x8003)},
    };
    auto listener = std::make_unique<ProbedListener>();
    ASSERT_NE(listener->start(), -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SOCKET client = connect_local(listener->listening_port());
        ASSERT_TRUE(send_all(client, announcement_bytes({"1-1"})));
        ASSERT_EQ(read_exactly(client, 8, 2000), op_header_bytes(0x8005));
        if (c.answer_list) {
            ASSERT_TRUE(send_all(client, listed("1-1")));
            ASSERT_EQ(read_exactly(client, 8, 2000), op_header_bytes(0x8003));
        }
        Sleep(150);  // the worker is in its wait
        standin::advance_tick_count(kReplyDeadline - 1000);
        EXPECT_FALSE(closed_by_service(client, 300)) << "still within the deadline";
        standin::advance_tick_count(1000);
        EXPECT_TRUE(closed_by_service(client, 2000)) << "the session ended and closed the connection";
        EXPECT_TRUE(driver.plugin_records().empty());
        closesocket(client);
    }
}

// Destroying the listener stops its device wherever the session blocks on the
// client; the stop takes about one 100 ms check, and a device that was plugged
// in is unplugged.
TEST_F(PeerBoundsTest, AStopEndsTheSessionWithinASecondInEveryState) {
    enum Stage { list, import, relay_idle, relay_slow_data, relay_unread_sends };
    struct Case {
        const char* what;
        Stage stage;
    };
    const Case cases[] = {
        {"waiting for the device list", list},
        {"waiting for the import reply", import},
        {"relaying, idle", relay_idle},
        {"relaying, inside a data stage the client delivers slowly", relay_slow_data},
        {"relaying, sending to a client that does not read", relay_unread_sends},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t plugins_before = driver.plugin_records().size();
        const size_t unplugs_before = driver.unplug_records().size();
        auto listener = std::make_unique<ProbedListener>();
        ASSERT_NE(listener->start(), -1);
        SOCKET client = connect_local(listener->listening_port());
        ASSERT_TRUE(send_all(client, announcement_bytes({"1-1"})));
        ASSERT_EQ(read_exactly(client, 8, 2000), op_header_bytes(0x8005));
        if (c.stage != list) {
            ASSERT_TRUE(send_all(client, listed("1-1")));
            ASSERT_EQ(read_exactly(client, 8, 2000), op_header_bytes(0x8003));
        }
        const bool relaying = c.stage >= relay_idle;
        if (relaying) {
            ASSERT_TRUE(send_all(client, import_reply_bytes(make_device("1-1", 1, 2, 1))));
            ASSERT_TRUE(wait_until([&] { return driver.plugin_records().size() > plugins_before; }));
            ASSERT_TRUE(driver.wait_pending_read(2000));
        }
        if (c.stage == relay_slow_data) {
            ASSERT_TRUE(send_all(client, submit_reply_header(4096) + std::string(100, 'd')));
        }
        if (c.stage == relay_unread_sends) {
            // 32 MiB: the relay fills the connection until a send finds no room.
            for (int i = 0; i < 64; ++i) driver.push_pdu(submit_request(512 * 1024));
            Sleep(800);
        }
        Sleep(300);
        const ULONGLONG start = GetTickCount64();
        listener.reset();
        EXPECT_LT(GetTickCount64() - start, 1000u) << "the stop ended the session";
        EXPECT_EQ(driver.plugin_records().size() - plugins_before, relaying ? 1u : 0u);
        EXPECT_EQ(driver.unplug_records().size() - unplugs_before, relaying ? 1u : 0u) << "unplugged where plugged";
        closesocket(client);
    }
    // Every wait on a client before the relay looks at the stop flag at least
    // every 100 ms.
    const std::vector<int> polls = standin::poll_timeouts();
    ASSERT_FALSE(polls.empty());
    for (int timeout : polls) EXPECT_TRUE(timeout >= 0 && timeout <= 100) << timeout;
}

// The old worker gets its import reply just as its device is replaced: it
// must not plug in a device the registry no longer has.
TEST_F(PeerBoundsTest, AReplacedDevicesLateAnswerPlugsNothingIn) {
    static std::atomic<bool> armed;
    static std::atomic<int> receives_after_arming;
    static std::atomic<bool> stopping;
    armed = false;
    receives_after_arming = 0;
    stopping = false;
    // The old worker is held inside the receive of the reply's device record
    // until the replacement has asked it to stop.
    standin::set_call_hook([](const char* function) {
        if (std::strcmp(function, "WaitForSingleObject") == 0 && armed) stopping = true;
        if (std::strcmp(function, "recv") == 0 && armed && ++receives_after_arming == 2)
            for (int i = 0; i < 500 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    auto listener = std::make_unique<ProbedListener>();
    ASSERT_NE(listener->start(), -1);
    SOCKET first = connect_local(listener->listening_port());
    ASSERT_TRUE(send_all(first, announcement_bytes({"1-1"})));
    ASSERT_EQ(read_exactly(first, 8, 2000), op_header_bytes(0x8005));
    ASSERT_TRUE(send_all(first, listed("1-1")));
    ASSERT_EQ(read_exactly(first, 8, 2000), op_header_bytes(0x8003));
    armed = true;
    ASSERT_TRUE(send_all(first, import_reply_bytes(make_device("1-1", 1, 2, 1))));
    ASSERT_TRUE(wait_until([] { return receives_after_arming.load() >= 2; }));

    SOCKET second = connect_local(listener->listening_port());
    ASSERT_TRUE(send_all(second, announcement_bytes({"1-1"})));
    EXPECT_EQ(read_exactly(second, 8, 3000), op_header_bytes(0x8005)) << "the replacement asks for its list";
    EXPECT_TRUE(stopping);
    EXPECT_TRUE(closed_by_service(first, 2000));
    EXPECT_TRUE(driver.plugin_records().empty()) << "the replaced device was never plugged in";
    armed = false;
    listener.reset();
    closesocket(first);
    closesocket(second);
}

// The bound over all clients alone: one client's share of the devices
// (MaxDevicesPerClient) as large as it.
void share_every_device() {
    const uint32_t all = static_cast<uint32_t>(kLiveDeviceLimit);
    standin::registry_set_value(kPolicyKeyPath, kMaxDevicesPerClientValue, REG_DWORD,
                                std::string(reinterpret_cast<const char*>(&all), sizeof all));
}

// Bus identifiers 8-0, 8-1, ..., `count` of them.
std::vector<std::string> numbered(size_t count) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < count; ++i) ids.push_back("8-" + std::to_string(i));
    return ids;
}

TEST_F(PeerBoundsTest, AnAnnouncementBeyondTheLimitsIsRefusedAndTouchesNoDevice) {
    struct Case {
        const char* what;
        size_t registered;  // live devices 0-0, 0-1, ... before the announcement
        std::string sent;
        int result;
        size_t registered_after;
    };
    const Case cases[] = {
        {"more records than allowed: refused after the count", 0,
         announcement_bytes(kLiveDeviceLimit + 1, {}), -1, 0},
        {"one record more than allowed, all of them sent", 0, announcement_bytes(numbered(kLiveDeviceLimit + 1)), -1,
         0},
        {"exactly as many records as allowed", 0, announcement_bytes(numbered(kLiveDeviceLimit)), 0,
         kLiveDeviceLimit},
        {"no room for another live device", kLiveDeviceLimit, announcement_bytes({"9-9"}), -1, kLiveDeviceLimit},
        {"a replacement at the limit takes the place of the one it replaces", kLiveDeviceLimit,
         announcement_bytes({"0-7"}), 0, kLiveDeviceLimit},
        {"one below the limit", kLiveDeviceLimit - 1, announcement_bytes({"9-9"}), 0, kLiveDeviceLimit},
    };
    share_every_device();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProbedListener listener;
        for (size_t i = 0; i < c.registered; ++i)
            listener.register_device((new StubDevice("0-" + std::to_string(i)))->plugged());
        SocketPair pair;
        ASSERT_TRUE(send_all(pair.peer(), c.sent));
        EXPECT_EQ(listener.intake_on(pair.hand_over_local()), c.result);
        EXPECT_EQ(listener.registered(), c.registered_after);
        if (c.result != 0) {
            EXPECT_TRUE(closed_by_service(pair.peer(), 2000)) << "the refused connection is closed";
            EXPECT_FALSE(listener.has_device("9-9"));
        }
        pair.close_peer();
    }
}

// Reads the device-list and import requests on `client` and answers them
// naming `bus_id`: the device is then plugged in and relayed.
void serve_import(SOCKET client, const std::string& bus_id) {
    EXPECT_EQ(read_exactly(client, 8, 2000), op_header_bytes(0x8005));
    EXPECT_TRUE(send_all(client, listed(bus_id)));
    EXPECT_EQ(read_exactly(client, 8, 2000), op_header_bytes(0x8003));
    EXPECT_TRUE(send_all(client, import_reply_bytes(make_device(bus_id, 1, 2, 1))));
}

// Room for the first record only: its device joins and its session reads the
// client's answers, not the records that did not fit, which were read all the
// same; the devices of those records are not created.
TEST_F(PeerBoundsTest, ARefusedRecordLeavesTheDevicesBeforeItWorking) {
    share_every_device();
    ProbedListener listener;
    for (size_t i = 0; i + 1 < kLiveDeviceLimit; ++i)
        listener.register_device((new StubDevice("0-" + std::to_string(i)))->plugged());
    SocketPair pair;
    ASSERT_TRUE(send_all(pair.peer(), announcement_bytes({"1-1", "2-1", "3-1"})));
    EXPECT_EQ(listener.intake_on(pair.hand_over_local()), -1) << "refused in part";
    EXPECT_TRUE(listener.has_device("1-1"));
    EXPECT_FALSE(listener.has_device("2-1"));
    EXPECT_FALSE(listener.has_device("3-1"));
    serve_import(pair.peer(), "1-1");
    EXPECT_TRUE(wait_until([&] { return driver.plugin_records().size() == 1; })) << "the device before it works";
    ASSERT_TRUE(driver.wait_pending_read(2000));
    pair.close_peer();
    EXPECT_TRUE(wait_until([&] { return driver.unplug_records().size() == 1; })) << "unplugged when the client leaves";
}

// Replacing devices is the service's own work, not the client's: two relayed
// devices whose unplug is slow do not make the records after them late.
TEST_F(PeerBoundsTest, SlowReplacementsDoNotMakeLaterRecordsMissTheDeadline) {
    ProbedListener listener;
    SocketPair earlier[2];
    const std::string relayed[2] = {"1-1", "2-1"};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(send_all(earlier[i].peer(), announcement_bytes({relayed[i]})));
        ASSERT_EQ(listener.intake_on(earlier[i].hand_over_local()), 0);
        serve_import(earlier[i].peer(), relayed[i]);
    }
    ASSERT_TRUE(wait_until([&] { return driver.plugin_records().size() == 2; }));
    driver.set_unplug(standin::ScriptedDriver::Completion::later, 300);
    // Each unplug stands for one that takes the whole announcement deadline.
    std::atomic<bool> done{false};
    std::thread slow_clock([&] {
        for (size_t seen = 0; !done && seen < 2;) {
            if (driver.unplug_records().size() > seen) {
                ++seen;
                standin::advance_tick_count(kAnnouncementDeadline);
            }
            Sleep(5);
        }
    });
    SocketPair third;
    ASSERT_TRUE(send_all(third.peer(), announcement_bytes({"1-1", "2-1", "3-1"})));
    EXPECT_EQ(listener.intake_on(third.hand_over_local()), 0);
    done = true;
    slow_clock.join();
    EXPECT_EQ(driver.unplug_records().size(), 2u);
    EXPECT_EQ(listener.registered(), 3u);
    EXPECT_TRUE(listener.has_device("3-1"));
    EXPECT_EQ(read_exactly(third.peer(), 8, 2000), op_header_bytes(0x8005)) << "the first of them asks for its list";
}

// Two devices announced on one connection: the first is relayed; its relay
// closes the socket when the client leaves, and the second, waiting for its
// turn, gives up without a call on the closed value, which the next
// connection's sockets may have by then (the fixture fails the test on any
// call on a value that is not open). The second device, announced again on a
// new connection, is relayed in its turn.
TEST_F(PeerBoundsTest, TheSecondDeviceOfAConnectionLeavesItAloneOnceTheFirstsRelayClosedIt) {
    ProbedListener listener;
    SocketPair first;
    ASSERT_TRUE(send_all(first.peer(), announcement_bytes({"1-1", "2-1"})));
    ASSERT_EQ(listener.intake_on(first.hand_over_local()), 0);
    serve_import(first.peer(), "1-1");
    ASSERT_TRUE(wait_until([&] { return driver.plugin_records().size() == 1; }));
    ASSERT_TRUE(driver.wait_pending_read(2000));
    first.close_peer();
    ASSERT_TRUE(wait_until([&] { return driver.unplug_records().size() == 1; }));
    ASSERT_TRUE(wait_until([&] { return first.local_closed(); })) << "the relay closed its socket";

    SocketPair second;  // takes the values just closed, lowest first
    ASSERT_TRUE(send_all(second.peer(), announcement_bytes({"2-1"})));
    ASSERT_EQ(listener.intake_on(second.hand_over_local()), 0);
    serve_import(second.peer(), "2-1");
    ASSERT_TRUE(wait_until([&] { return driver.plugin_records().size() == 2; })) << "relayed on the new connection";
    ASSERT_TRUE(driver.wait_pending_read(2000));
    EXPECT_TRUE(listener.has_device("2-1"));
    second.close_peer();
    EXPECT_TRUE(wait_until([&] { return driver.unplug_records().size() == 2; }));
}

// A new announcement of a relayed device: the old device is unplugged before
// the new one is plugged in, even when the unplug takes its time.
TEST_F(PeerBoundsTest, AReplacementIsPluggedInOnlyOnceTheOldDeviceIsUnplugged) {
    static standin::ScriptedDriver* journal_driver;
    static std::mutex journal_lock;
    static std::vector<std::string> journal;
    journal_driver = &driver;
    journal.clear();
    ProbedListener listener;
    SocketPair first;
    ASSERT_TRUE(send_all(first.peer(), announcement_bytes({"1-1"})));
    ASSERT_EQ(listener.intake_on(first.hand_over_local()), 0);
    serve_import(first.peer(), "1-1");
    ASSERT_TRUE(wait_until([&] { return driver.plugin_records().size() == 1; }));
    ASSERT_TRUE(driver.wait_pending_read(2000));
    driver.set_unplug(standin::ScriptedDriver::Completion::later, 300);
    // Each control request of the driver, as it is issued: what it finds done.
    standin::set_call_hook([](const char* function) {
        if (std::strcmp(function, "DeviceIoControl") != 0) return;
        const std::string entry = "plug-ins " + std::to_string(journal_driver->plugin_records().size()) +
                                  ", unplugs " + std::to_string(journal_driver->unplug_records().size());
        std::lock_guard<std::mutex> guard(journal_lock);
        journal.push_back(entry);
    });
    SocketPair second;
    ASSERT_TRUE(send_all(second.peer(), announcement_bytes({"1-1"})));
    ASSERT_EQ(listener.intake_on(second.hand_over_local()), 0);
    serve_import(second.peer(), "1-1");
    ASSERT_TRUE(wait_until([&] { return driver.plugin_records().size() == 2; }));
    standin::set_call_hook(nullptr);
    std::lock_guard<std::mutex> guard(journal_lock);
    EXPECT_EQ(journal, (std::vector<std::string>{"plug-ins 1, unplugs 0", "plug-ins 1, unplugs 1"}))
        << "the old device's unplug, then the new one's plug-in";
    EXPECT_EQ(driver.unplug_records().size(), 1u);
}

// The announced bus identifier is compared whole with the device list's and
// the import reply's: a near miss is neither imported nor plugged in.
TEST_F(PeerBoundsTest, ABusIdIsComparedWholeInTheListAndInTheImportReply) {
    struct Case {
        const char* what;
        std::string bus_id;  // as the client lists the device, or names it in its import reply
        bool matches;
    };
    const Case cases[] = {
        {"the same", "usb-1a", true},
        {"longer, beginning with it", "usb-1a0", false},
        {"differing in case", "USB-1a", false},
        {"differing in its last character", "usb-1b", false},
        {"shorter", "usb-1", false},
    };
    const std::string announced = "usb-1a";
    for (const Case& c : cases) {
        for (bool in_import_reply : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (in_import_reply ? ", in the import reply" : ", in the list"));
            const size_t plugins_before = driver.plugin_records().size();
            SocketPair pair;
            ASSERT_TRUE(send_all(pair.peer(), listed(in_import_reply ? announced : c.bus_id)));
            if (in_import_reply || c.matches) {
                ASSERT_TRUE(send_all(pair.peer(), import_reply_bytes(make_device(c.bus_id, 1, 2, 1))));
            }
            // A device plugged in is stopped at once: its relay then ends.
            std::atomic<int32_t> stop_flag{0};
            std::atomic<bool> session_over{false};
            std::thread stopper([&] {
                while (!session_over && driver.plugin_records().size() == plugins_before) Sleep(2);
                stop_flag = 1;
            });
            EXPECT_EQ(import_session(pair.local(), announced.c_str(), &stop_flag), c.matches ? 1 : 0);
            session_over = true;
            stopper.join();
            EXPECT_EQ(driver.plugin_records().size() - plugins_before, c.matches ? 1u : 0u);
            const bool imported = c.matches || in_import_reply;
            EXPECT_EQ(read_until_end(pair.peer(), 100),
                      op_header_bytes(0x8005) + (imported ? op_header_bytes(0x8003) : std::string()));
            if (c.matches) pair.hand_over_local();  // the relay closed it
        }
    }
}

// Sessions that end on their own leave the registry at the next announcement,
// with their events: many bus identifiers leave the service's handles where
// they were, and a finished 1-10 no longer shields a live 1-1 from replacement.
TEST_F(PeerBoundsTest, FinishedDevicesLeaveTheRegistryWithTheirHandles) {
    auto listener = std::make_unique<ProbedListener>();
    ASSERT_NE(listener->start(), -1);
    auto session_that_ends = [&](const std::string& bus_id) {
        SOCKET client = connect_local(listener->listening_port());
        EXPECT_TRUE(send_all(client, announcement_bytes({bus_id})));
        EXPECT_EQ(read_exactly(client, 8, 2000), op_header_bytes(0x8005));
        EXPECT_TRUE(send_all(client, device_list_reply_bytes({})));  // not listed: the session ends
        EXPECT_TRUE(closed_by_service(client, 2000));
        closesocket(client);
    };
    // A worker lets go of its last handles a moment after its client sees the close: counts are
    // read once they hold still, and the final one may take its time to come back.
    auto settled_handle_count = [] {
        size_t last = standin::open_handle_count();
        for (int i = 0; i < 50; ++i) {
            Sleep(100);
            const size_t now = standin::open_handle_count();
            if (now == last) break;
            last = now;
        }
        return last;
    };
    session_that_ends("5-0");
    const size_t handles = settled_handle_count();
    for (int i = 1; i <= 100; ++i) session_that_ends("5-" + std::to_string(i));
    // A device whose worker ends just after the next announcement was read leaves at the one
    // after: one more session, once the others have surely ended, leaves only itself.
    Sleep(500);
    session_that_ends("5-101");
    EXPECT_TRUE(wait_until([&] { return standin::open_handle_count() == handles; }, 10000))
        << "one finished device left, as at the start: " << standin::open_handle_count() << " handles, not "
        << handles;

    // 1-10 registered before a live 1-1, then finished.
    SOCKET ten = connect_local(listener->listening_port());
    ASSERT_TRUE(send_all(ten, announcement_bytes({"1-10"})));
    ASSERT_EQ(read_exactly(ten, 8, 2000), op_header_bytes(0x8005));
    SOCKET live = connect_local(listener->listening_port());
    ASSERT_TRUE(send_all(live, announcement_bytes({"1-1"})));
    ASSERT_EQ(read_exactly(live, 8, 2000), op_header_bytes(0x8005));  // 1-1 waits for its list
    ASSERT_TRUE(send_all(ten, device_list_reply_bytes({})));
    ASSERT_TRUE(closed_by_service(ten, 2000));
    Sleep(100);
    SOCKET again = connect_local(listener->listening_port());
    ASSERT_TRUE(send_all(again, announcement_bytes({"1-1"})));
    ASSERT_EQ(read_exactly(again, 8, 2000), op_header_bytes(0x8005));
    EXPECT_TRUE(closed_by_service(live, 2000)) << "the live 1-1 was replaced, not the finished 1-10";
    listener.reset();
    for (SOCKET s : {ten, live, again}) closesocket(s);
}

TEST_F(PeerBoundsTest, AcceptFailingRepeatedlyPausesBetweenCalls) {
    auto listener = std::make_unique<ProbedListener>();
    ASSERT_NE(listener->start(), -1);
    ASSERT_TRUE(wait_until([] { return standin::call_count("accept") > 0; }));
    const unsigned before = standin::call_count("accept");
    standin::fail_call("accept", 1, WSAENOBUFS, 1000000);
    // The blocked accept returns this one (whose intake ends at once); the next ones fail.
    SOCKET wakes_it = connect_local(listener->listening_port());
    ASSERT_TRUE(send_all(wakes_it, announcement_bytes({})));
    Sleep(1000);
    const unsigned calls = standin::call_count("accept") - before;
    EXPECT_GE(calls, 2u);
    EXPECT_LE(calls, 1000 / kAcceptPause + 3) << "one call per pause";
    const ULONGLONG start = GetTickCount64();
    listener.reset();
    EXPECT_LT(GetTickCount64() - start, 1000u);
    closesocket(wakes_it);
}

// Beside them, the end-to-end test of a request behind an unanswered one
// measures what TCP_NODELAY is for; here it is read back as the system holds it.
TEST_F(PeerBoundsTest, EveryAcceptedConnectionHasKeepaliveAndNoDelay) {
    auto listener = std::make_unique<ProbedListener>();
    ASSERT_NE(listener->start(), -1);
    SOCKET client = connect_local(listener->listening_port());
    ASSERT_TRUE(wait_until([] { return standin::call_count("WSAPoll") > 0; })) << "the intake waits for it";
    bool on = false;
    int idle = 0, interval = 0, probes = 0;
    ASSERT_TRUE(standin::socket_keepalive(listener->accepted(), &on, &idle, &interval, &probes));
    EXPECT_TRUE(on);
    EXPECT_EQ(idle, 20);
    EXPECT_EQ(interval, 4);
    EXPECT_EQ(probes, 10);
    EXPECT_LE(idle + probes * interval, 120) << "a vanished client noticed within 2 min";
    bool no_delay = false;
    ASSERT_TRUE(standin::socket_no_delay(listener->accepted(), &no_delay));
    EXPECT_TRUE(no_delay) << "Nagle's algorithm is off";
    closesocket(client);
}

}  // namespace
