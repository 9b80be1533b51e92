// The announcement intake and the device registry.
#include "host/device_scripts.h"
#include "host/host_fixture.h"
#include "kestro/listener/kestro_rdp.h"
#include "policy_registry/policy_registry.h"
#include "log/event_log.h"
#include "log/log.h"
#include "log/report_throttle.h"
#include "peers/scripted_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

using namespace peers;

namespace {

class IntakeTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        standin::shorten_wait(60000, 300);  // workers left waiting on a test's client
    }
    WinsockSession winsock;
    std::vector<std::string> deleted;
};

TEST_F(IntakeTest, ResultsOfTheHeaderAndCount) {
    struct Case {
        const char* what;
        std::string sent;
        int result;
    };
    const Case cases[] = {
        {"count 0", announcement_bytes({}), 0},
        {"code other than 10", op_header_bytes(0x0005) + std::string(4, '\0'), -1},
        {"version 0x0110", op_header_bytes(0x000A, 0x0110) + std::string(4, '\0'), -1},
        {"status 1", op_header_bytes(0x000A, 0x0111, 1) + std::string(4, '\0'), -1},
        {"closed within the header", op_header_bytes(0x000A).substr(0, 5), -1},
        {"closed after the header", op_header_bytes(0x000A), 65},
        {"closed within the count", op_header_bytes(0x000A) + std::string(2, '\0'), 65},
        {"closed within a record", announcement_bytes({"4-4"}).substr(0, 12 + 20), 65},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        deleted.clear();
        ProbedListener listener;
        listener.register_device(new StubDevice("1-1", &deleted));
        SocketPair pair;
        ASSERT_TRUE(send_all(pair.peer(), c.sent));
        if (c.result != 0) pair.close_peer();
        EXPECT_EQ(listener.intake_on(pair.hand_over_local()), c.result);
        EXPECT_EQ(listener.bus_ids(), std::vector<std::string>{"1-1"}) << "no device touched";
        EXPECT_TRUE(deleted.empty());
        // A connection on which no device was created is closed, an empty announcement's too.
        EXPECT_TRUE(pair.local_closed());
    }
}

TEST_F(IntakeTest, RecordsReplaceTheFirstMatchingDeviceAndRegisterAtTheEnd) {
    struct Case {
        std::string announced;
        std::vector<std::string> registered_before;
        std::vector<std::string> deleted;
        std::vector<std::string> registered_after;
    };
    // A registered device is replaced when its identifier begins with the
    // announced one, never the other way round.
    const std::string full(32, '7');  // fills the field: no NUL
    const std::string full_less_one = full.substr(0, 31);
    const Case cases[] = {
        {"1-1", {"2-1", "1-1", "3-1"}, {"1-1"}, {"2-1", "3-1", "1-1"}},
        {"1-1", {"1-10", "1-1"}, {"1-10"}, {"1-1", "1-1"}},  // a prefix matches, first one only
        {"1-1", {"1-1.2"}, {"1-1.2"}, {"1-1"}},
        {"1-10", {"1-1"}, {}, {"1-1", "1-10"}},
        {"1-1.2", {"1-1"}, {}, {"1-1", "1-1.2"}},
        {"1-1", {""}, {}, {"", "1-1"}},              // an empty registered one matches none
        {full_less_one, {full}, {full}, {full_less_one}},
        {full, {full_less_one}, {}, {full_less_one, full}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        deleted.clear();
        ProbedListener listener;
        for (const std::string& id : c.registered_before) listener.register_device(new StubDevice(id, &deleted));
        SocketPair pair;
        ASSERT_TRUE(send_all(pair.peer(), announcement_bytes({c.announced})));
        EXPECT_EQ(listener.intake_on(pair.hand_over_local()), 0);
        EXPECT_EQ(deleted, c.deleted);
        EXPECT_EQ(listener.bus_ids(), c.registered_after);
        EXPECT_EQ(read_exactly(pair.peer(), 8, 2000), op_header_bytes(0x8005))
            << "the new device asks for the device list";
        pair.close_peer();
    }
}

TEST_F(IntakeTest, ADeviceThatCannotStartStillReplacesAndIsNotRegistered) {
    ProbedListener listener;
    listener.register_device(new StubDevice("1-1", &deleted));
    SocketPair pair;
    ASSERT_TRUE(send_all(pair.peer(), announcement_bytes({"1-1"})));
    standin::fail_call("CreateEventA", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(listener.intake_on(pair.hand_over_local()), 0);
    EXPECT_EQ(deleted, std::vector<std::string>{"1-1"});
    EXPECT_TRUE(listener.bus_ids().empty());
}

// The announcement is read whole before any device is touched: one cut in a
// later record creates no device, not even for the records before it.
// A device whose worker cannot be created takes no turn: the connection goes to
// the other devices on it, and is closed when none is left.
TEST_F(IntakeTest, ADeviceWithoutAWorkerLeavesTheConnectionToTheOthers) {
    struct Case {
        const char* what;
        unsigned failing_threads;
        std::vector<std::string> registered;
    };
    const Case cases[] = {
        {"both", 2, {}},
        {"the first of two", 1, {"2-1"}},
    };
    const size_t handles_before = standin::open_handle_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProbedListener listener;
        SocketPair pair;
        ASSERT_TRUE(send_all(pair.peer(), announcement_bytes({"1-1", "2-1"})));
        standin::fail_call("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY, c.failing_threads);
        EXPECT_EQ(listener.intake_on(pair.hand_over_local()), 0);
        EXPECT_EQ(listener.bus_ids(), c.registered);
        if (c.registered.empty()) {
            EXPECT_TRUE(pair.local_closed()) << "nobody is left to use it";
            EXPECT_TRUE(wait_until([&] { return standin::open_handle_count() == handles_before + 1; }))
                << "only the test's own end is open: " << standin::open_handle_count() - handles_before;
        } else {
            EXPECT_EQ(read_exactly(pair.peer(), 8, 2000), op_header_bytes(0x8005)) << "2-1 has the connection";
        }
    }
}

TEST_F(IntakeTest, AnAnnouncementCutInALaterRecordCreatesNoDevice) {
    ProbedListener listener;
    listener.register_device(new StubDevice("4-4", &deleted));
    SocketPair pair;
    ASSERT_TRUE(send_all(pair.peer(), announcement_bytes(2, {"4-4", "3-1"}).substr(0, 12 + 56 + 10)));
    pair.close_peer();
    EXPECT_EQ(listener.intake_on(pair.hand_over_local()), 65);
    EXPECT_EQ(listener.bus_ids(), std::vector<std::string>{"4-4"});
    EXPECT_TRUE(deleted.empty()) << "the registered 4-4 was not replaced";
    EXPECT_EQ(standin::call_count("CreateThread"), 0u);
}

TEST_F(IntakeTest, ABusIdFillingItsFieldStaysInsideIt) {
    ProbedListener listener;
    const std::string full(32, '7');
    SocketPair pair;
    ASSERT_TRUE(send_all(pair.peer(), announcement_bytes({full})));
    EXPECT_EQ(listener.intake_on(pair.hand_over_local()), 0);
    SocketPair second;
    ASSERT_TRUE(send_all(second.peer(), announcement_bytes({full})));
    EXPECT_EQ(listener.intake_on(second.hand_over_local()), 0);
    EXPECT_EQ(listener.bus_ids().size(), 1u) << "the second replaced the first";
    // The same with text in the record's bytes after the field: the bus
    // identifier still ends with the field.
    std::string announcement = announcement_bytes({full});
    announcement.replace(announcement.size() - 12, 11, std::string(11, 'x'));
    SocketPair third;
    ASSERT_TRUE(send_all(third.peer(), announcement));
    EXPECT_EQ(listener.intake_on(third.hand_over_local()), 0);
    EXPECT_EQ(listener.bus_ids().size(), 1u) << "the third replaced the second";
}

TEST_F(IntakeTest, TheSameDeviceOnASecondConnectionReplacesTheRunningOne) {
    ProbedListener listener;
    ASSERT_NE(listener.start(), -1);
    ScriptedClient first(listener.listening_port());
    ASSERT_TRUE(first.connected());
    first.start();
    ASSERT_TRUE(first.send(announcement_bytes({"1-1"})));
    ASSERT_TRUE(first.wait_received(8, 5000)) << "the first device's worker waits for the list";

    ScriptedClient second(listener.listening_port());
    second.start();
    ASSERT_TRUE(second.send(announcement_bytes({"1-1"})));
    ASSERT_TRUE(second.wait_received(8, 5000)) << "a new device runs on the second connection";
    const std::vector<DWORD> waits = standin::wait_timeouts();
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 60000u), 1) << "the old worker was awaited";
    EXPECT_EQ(listener.bus_ids(), std::vector<std::string>{"1-1"});

    // The old worker outlived its wait; once its client answers, its session
    // ends without the device and the service closes that connection.
    ASSERT_TRUE(first.send(device_list_reply_bytes({})));
    EXPECT_TRUE(first.wait_closed_by_service(5000));
    EXPECT_EQ(first.received(), op_header_bytes(0x8005));
    second.close();
}


// A device-list reply naming each of `bus_ids` with one vendor-class interface.
std::string list_naming(const std::vector<std::string>& bus_ids) {
    std::vector<ListedDevice> devices;
    for (const std::string& id : bus_ids) devices.push_back({make_device(id, 1, 2, 1), {InterfaceRecord{0xff, 0, 0, 0}}});
    return device_list_reply_bytes(devices);
}

// Two devices announced on one connection: their sessions take turns in the
// order of the records, and the second gets the connection only where the
// first left the client waiting for a request. No driver is present, so an
// imported device cannot be plugged in.
TEST_F(IntakeTest, DevicesOfOneConnectionTakeTurnsAndHandItOnOnlyBetweenRequests) {
    struct Case {
        const char* what;
        std::vector<std::string> list_replies;
        std::string import_reply;
        std::vector<uint16_t> requests;  // all the service asks before it closes the connection
    };
    const Case cases[] = {
        {"the first is not listed: the second goes on", {list_naming({"2-1"}), list_naming({"2-1"})},
         import_reply_bytes(make_device("2-1", 1, 2, 1)), {0x8005, 0x8005, 0x8003}},
        {"neither is listed: the last to leave closes it", {list_naming({}), list_naming({})}, "",
         {0x8005, 0x8005}},
        {"the first is imported but not plugged in: the client expects traffic, the second never speaks",
         {list_naming({"1-1", "2-1"}), list_naming({"1-1", "2-1"})}, import_reply_bytes(make_device("1-1", 1, 2, 1)),
         {0x8005, 0x8003}},
        {"the first's import reply names another device", {list_naming({"1-1"}), list_naming({"1-1"})},
         import_reply_bytes(make_device("3-1", 1, 2, 1)), {0x8005, 0x8003}},
        {"the first's list reply is refused: the rest of it was never read",
         {op_header_bytes(0x0005, kProtocolVersion, 1) + list_naming({"1-1"}).substr(8), list_naming({"2-1"})}, "",
         {0x8005}},
    };
    ProbedListener listener;
    ASSERT_NE(listener.start(), -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedClient client(listener.listening_port());
        ASSERT_TRUE(client.connected());
        for (const std::string& reply : c.list_replies) client.answer(0x8005, reply);
        if (!c.import_reply.empty()) client.answer(0x8003, c.import_reply);
        client.start();
        ASSERT_TRUE(client.send(announcement_bytes({"1-1", "2-1"})));
        EXPECT_TRUE(client.wait_closed_by_service(10000));
        EXPECT_EQ(client.requests(), c.requests);
        std::string asked;
        for (uint16_t code : c.requests) asked += op_header_bytes(code);
        EXPECT_EQ(client.received(), asked) << "nothing else reached the client";
    }
}

TEST_F(IntakeTest, ADeviceStoppedWhileWaitingForItsTurnLeavesAtOnceAndNeverSpeaks) {
    standin::shorten_wait(60000, 60000);  // a waiter that ignored its stop would hold the intake
    ProbedListener listener;
    ASSERT_NE(listener.start(), -1);
    ScriptedClient first(listener.listening_port());
    ASSERT_TRUE(first.connected());
    first.start();
    ASSERT_TRUE(first.send(announcement_bytes({"1-1", "2-1"})));
    ASSERT_TRUE(first.wait_received(8, 5000)) << "1-1 asks for the list; 2-1 waits for its turn";

    ScriptedClient second(listener.listening_port());
    ASSERT_TRUE(second.connected());
    second.start();
    ASSERT_TRUE(second.send(announcement_bytes({"2-1"})));
    EXPECT_TRUE(second.wait_received(8, 5000)) << "the waiting 2-1 was replaced without a long wait";

    ASSERT_TRUE(first.send(list_naming({})));
    EXPECT_TRUE(first.wait_closed_by_service(5000)) << "1-1, the last user, closed the connection";
    EXPECT_EQ(first.received(), op_header_bytes(0x8005)) << "the stopped 2-1 never spoke on it";
    second.close();
}

// Each record replaces the device of the one before while that device's worker
// waits for its turn behind the intake: its stop must end that wait at once,
// not at the waiter's next look at its flag (up to 100 ms later). The intake
// pauses 10 ms after it started each worker, which then waits.
TEST_F(IntakeTest, ReplacingADeviceThatWaitsForItsTurnIsPrompt) {
    constexpr size_t kRecords = 10;
    static std::thread::id intake_thread;
    intake_thread = std::this_thread::get_id();
    // Right after CreateThread, the device's start closes the thread's handle.
    standin::set_call_hook([](const char* function) {
        if (std::strcmp(function, "CloseHandle") == 0 && std::this_thread::get_id() == intake_thread) Sleep(10);
    });
    ProbedListener listener;
    SocketPair pair;
    ASSERT_TRUE(send_all(pair.peer(), announcement_bytes(std::vector<std::string>(kRecords, "1-1"))));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(listener.intake_on(pair.hand_over_local()), 0);
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    standin::set_call_hook(nullptr);
    EXPECT_EQ(listener.bus_ids(), std::vector<std::string>{"1-1"});
    // About 100 ms of pauses; a stop that missed a waiter would cost it its
    // next look at its flag, and one that missed the worker the 60 s wait.
    EXPECT_LT(elapsed_ms, 5000) << kRecords - 1 << " replacements, each prompt";
}

// ---- one client's devices and another's --------------------------------------
// Two client hosts on loopback, 127.0.0.1 and 127.0.0.2: a client acts only on
// the devices it announced itself.

bool closed_by_service(SOCKET s, DWORD timeout_ms) {
    bool closed = false;
    read_until_end(s, timeout_ms, &closed);
    return closed;
}

TEST_F(IntakeTest, AClientReplacesItsOwnDevicesOnly) {
    ProbedListener listener;
    ASSERT_NE(listener.start(), -1);
    const unsigned short port = listener.listening_port();
    SOCKET first = connect_from("127.0.0.1", port);
    ASSERT_NE(first, INVALID_SOCKET);
    ASSERT_TRUE(send_all(first, announcement_bytes({"1-1"})));
    ASSERT_EQ(read_exactly(first, 8, 5000), op_header_bytes(0x8005));
    SOCKET other = connect_from("127.0.0.2", port);
    ASSERT_NE(other, INVALID_SOCKET);
    ASSERT_TRUE(send_all(other, announcement_bytes({"1-1"})));
    ASSERT_EQ(read_exactly(other, 8, 5000), op_header_bytes(0x8005));
    EXPECT_TRUE(wait_until([&] { return listener.bus_ids() == std::vector<std::string>{"1-1", "1-1"}; }))
        << "the other host's 1-1 runs beside the first";

    // An empty identifier would match every device, a prefix also the first host's.
    SOCKET prefix = connect_from("127.0.0.2", port);
    ASSERT_TRUE(send_all(prefix, announcement_bytes({"", "1"})));
    ASSERT_EQ(read_exactly(prefix, 8, 5000), op_header_bytes(0x8005)) << "the record after the empty one goes on";
    EXPECT_TRUE(wait_until([&] { return listener.bus_ids() == std::vector<std::string>{"1-1", "1"}; }))
        << "127.0.0.2's 1 replaced 127.0.0.2's 1-1 only";
    EXPECT_TRUE(closed_by_service(other, 5000)) << "the replaced device's connection";

    // The first host's own announcement replaces its device.
    SOCKET again = connect_from("127.0.0.1", port);
    ASSERT_TRUE(send_all(again, announcement_bytes({"1-1"})));
    ASSERT_EQ(read_exactly(again, 8, 5000), op_header_bytes(0x8005));
    EXPECT_TRUE(closed_by_service(first, 5000)) << "replaced by its own client";
    EXPECT_TRUE(wait_until([&] { return listener.bus_ids() == std::vector<std::string>{"1", "1-1"}; }));
    for (SOCKET s : {first, other, prefix, again}) closesocket(s);
}

// A connection from `client_ip`: the test's end, and the service's end that
// the test hands to the intake.
struct ClientConnection {
    explicit ClientConnection(const char* client_ip) {
        LocalListener listening;
        client = connect_from(client_ip, listening.port());
        if (client != INVALID_SOCKET) service = listening.accept_one();
    }
    ~ClientConnection() {
        if (client != INVALID_SOCKET) closesocket(client);
    }
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;
    SOCKET client = INVALID_SOCKET;
    SOCKET service = INVALID_SOCKET;
};

class IntakeLogTest : public IntakeTest {
protected:
    void SetUp() override {
        IntakeTest::SetUp();
        standin::set_module_path(folder.windows() + "\\nxrservice.exe");
        log_init();
    }
    void TearDown() override {
        log_close();
        IntakeTest::TearDown();
    }
    std::string log_text() {
        log_close();  // flushed
        const std::string text = read_file(folder.file(kLogFileName));
        log_init();
        return text;
    }
    ScratchFolder folder;
    ThrottleClock throttle_clock;  // each refusal a test expects is the first of its interval
};

TEST_F(IntakeLogTest, ReplacementStaysWithinTheClientsOwnDevices) {
    struct Registered {
        std::string bus_id;
        const char* client;
        bool connection_ended;
    };
    struct Case {
        const char* what;
        std::vector<Registered> registered;
        const char* client;
        std::vector<std::string> announced;
        int result;
        std::vector<std::string> deleted;
        std::vector<std::string> registered_after;
        bool refusal_logged;
    };
    const Case cases[] = {
        {"another client's live device stays beside the new one", {{"1-1", "127.0.0.1", false}}, "127.0.0.2",
         {"1-1"}, 0, {}, {"1-1", "1-1"}, false},
        {"a device whose connection ended is replaced by anyone", {{"1-1", "127.0.0.1", true}}, "127.0.0.2",
         {"1-1"}, 0, {"1-1"}, {"1-1"}, false},
        {"the prefix matches among the client's own devices only",
         {{"1-10", "127.0.0.2", false}, {"1-1.2", "127.0.0.1", false}}, "127.0.0.1", {"1-1"}, 0, {"1-1.2"},
         {"1-10", "1-1"}, false},
        {"an empty identifier replaces nothing, the other records go on",
         {{"3-1", "127.0.0.2", false}, {"4-1", "127.0.0.1", false}}, "127.0.0.2", {"", "2-1", ""}, -1, {},
         {"3-1", "4-1", "2-1"}, true},
        {"an empty identifier of the device's own client", {{"3-1", "127.0.0.1", false}}, "127.0.0.1", {""}, -1, {},
         {"3-1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        deleted.clear();
        throttle_clock.next_interval();
        report_throttles_flush(true);  // counts of earlier tests' lines, written before this case's
        const std::string before = log_text();
        ProbedListener listener;
        for (const Registered& r : c.registered)
            listener.register_device(new StubDevice(r.bus_id, &deleted, r.client, r.connection_ended));
        ClientConnection connection(c.client);
        ASSERT_NE(connection.service, INVALID_SOCKET);
        ASSERT_TRUE(send_all(connection.client, announcement_bytes(c.announced)));
        EXPECT_EQ(listener.intake_on(connection.service), c.result);
        EXPECT_EQ(deleted, c.deleted);
        EXPECT_EQ(listener.bus_ids(), c.registered_after);
        const std::string logged = log_text().substr(before.size());
        const std::string line = std::string("announcement refused: client ") + c.client + ":";
        EXPECT_EQ(count_of(logged, line), c.refusal_logged ? 1u : 0u) << logged;
        if (c.refusal_logged) {
            EXPECT_EQ(count_of(logged, ":run_intake"), 1u) << "one ERR line, however many empty records";
            EXPECT_EQ(count_of(logged, ", an empty bus identifier\n"), 1u) << logged;
        }
    }
}

// A client that announces empty identifiers again and again writes one line
// per interval and then a count: it cannot fill the log.
TEST_F(IntakeLogTest, EmptyIdentifiersAnnouncedAgainAndAgainCannotFillTheLog) {
    report_throttles_flush(true);
    const std::string before = log_text();
    ProbedListener listener;
    for (int i = 0; i < 5; ++i) {
        ClientConnection connection("127.0.0.2");
        ASSERT_NE(connection.service, INVALID_SOCKET);
        ASSERT_TRUE(send_all(connection.client, announcement_bytes({""})));
        EXPECT_EQ(listener.intake_on(connection.service), -1);
    }
    throttle_clock.next_interval();
    report_throttles_flush(false);
    const std::string logged = log_text().substr(before.size());
    EXPECT_EQ(count_of(logged, "announcement refused: client 127.0.0.2:"), 1u) << logged;
    EXPECT_EQ(count_of(logged, "announcement refused: 127.0.0.2, 4 more suppressed in 60 s\n"), 1u) << logged;
}

// A record that replaces nothing takes a new place, an empty one none.
TEST_F(IntakeTest, RecordsOfAnotherClientCountAsNewDevices) {
    struct Case {
        const char* what;
        size_t registered;  // live devices 0-0, 0-1, ... of 127.0.0.1
        std::vector<std::string> announced;
        int result;
        size_t registered_after;
    };
    const Case cases[] = {
        {"no room: another client's record replaces nothing", 127, {"0-7"}, -1, 127},
        {"one place left, an empty record takes none", 126, {"", "9-9"}, -1, 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProbedListener listener;
        for (size_t i = 0; i < c.registered; ++i)
            listener.register_device((new StubDevice("0-" + std::to_string(i)))->plugged());
        ClientConnection connection("127.0.0.2");
        ASSERT_NE(connection.service, INVALID_SOCKET);
        ASSERT_TRUE(send_all(connection.client, announcement_bytes(c.announced)));
        EXPECT_EQ(listener.intake_on(connection.service), c.result);
        EXPECT_EQ(listener.registered(), c.registered_after);
        EXPECT_TRUE(listener.has_device("0-7"));
    }
}

// ---- one client's share of the devices ----------------------------------------
// A client address holds a bounded share of the registered devices, those
// waiting for their turn on its connection included: whatever one client
// announces, the others keep room.

class DeviceShareTest : public IntakeLogTest {
protected:
    void SetUp() override {
        IntakeLogTest::SetUp();
        ASSERT_TRUE(event_log_open());
    }
    void TearDown() override {
        event_log_close();
        IntakeLogTest::TearDown();
    }
};

// `count` bus identifiers of one width, so that none is a prefix of another.
std::vector<std::string> distinct_bus_ids(const char* prefix, size_t count) {
    std::vector<std::string> ids;
    for (size_t i = 1; i <= count; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "%s%03u", prefix, (unsigned)i);
        ids.push_back(id);
    }
    return ids;
}

// One connection announces 127 devices and never answers the first device's
// list request: its devices wait for their turns without a deadline. A client
// of another address still gets its device in.
TEST_F(DeviceShareTest, OneClientsAnnouncementOfEveryDeviceLeavesRoomForTheOthers) {
    ProbedListener listener;
    ASSERT_NE(listener.start(), -1);
    const unsigned short port = listener.listening_port();
    const size_t events_before = standin::recorded_events().size();
    SOCKET greedy = connect_from("127.0.0.1", port);
    ASSERT_NE(greedy, INVALID_SOCKET);
    ASSERT_TRUE(send_all(greedy, announcement_bytes(distinct_bus_ids("1-", 127))));
    ASSERT_EQ(read_exactly(greedy, 8, 5000), op_header_bytes(0x8005)) << "its first device asks for the list";

    SOCKET other = connect_from("127.0.0.2", port);
    ASSERT_NE(other, INVALID_SOCKET);
    ASSERT_TRUE(send_all(other, announcement_bytes({"2-1"})));
    EXPECT_EQ(read_exactly(other, 8, 5000), op_header_bytes(0x8005)) << "the other client's device is served";
    EXPECT_TRUE(wait_until([&] { return listener.has_device("2-1"); }));
    EXPECT_EQ(listener.registered(), 16u + 1) << "the greedy client's share (16 by default), and 2-1";
    EXPECT_TRUE(listener.has_device("1-016"));
    EXPECT_FALSE(listener.has_device("1-017"));

    // One line and one event for the whole announcement's refused records.
    const std::string logged = log_text();
    EXPECT_EQ(count_of(logged, "device refused at the announcement"), 1u) << logged;
    EXPECT_EQ(count_of(logged, "device refused at the announcement: client 127.0.0.1:"), 1u) << logged;
    EXPECT_EQ(count_of(logged, ", bus \"1-017\", 0000:0000: 111 records over the client's share of 16 devices\n"),
              1u)
        << logged;
    std::vector<std::string> refused;
    EXPECT_TRUE(wait_until([&] { return (refused = events_since(events_before, EventId::device_refused)).size() == 1; }));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(std::regex_match(refused[0], std::regex(R"(127\.0\.0\.1:\d+\|"1-017"\|0000:0000\|at the announcement\|)"
                                                        R"(111 records over the client's share of 16 devices\|plain)")))
        << refused[0];
    closesocket(other);
    closesocket(greedy);
}

// MaxDevicesPerClient as the registry holds it: a REG_DWORD of `value`, or any
// type and bytes.
void set_device_share(const std::string& bytes, DWORD type = REG_DWORD) {
    standin::registry_set_value(kPolicyKeyPath, kMaxDevicesPerClientValue, type, bytes);
}
std::string dword(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

// Which records of an announcement join, and the one line and one event that
// name the ones refused.
TEST_F(DeviceShareTest, RecordsOverTheClientsShareOrTheRoomAreRefusedInOneLineAndOneEvent) {
    struct Registered {
        std::string bus_id;
        const char* client;
        bool connection_ended;
    };
    // `count` live devices 0-1, 0-2, ... of `client`.
    auto devices_of = [](const char* client, size_t count) {
        std::vector<Registered> devices;
        for (size_t i = 1; i <= count; ++i) devices.push_back({"0-" + std::to_string(i), client, false});
        return devices;
    };
    auto plus = [](std::vector<Registered> a, const std::vector<Registered>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        std::function<void()> policy;
        std::vector<Registered> registered;
        std::vector<std::string> announced;  // from 127.0.0.2
        std::vector<std::string> joined;     // of the announced records
        const char* refused_bus;             // as the line and the event show it; null: no refusal
        const char* why;
    };
    const Case cases[] = {
        {"the default share: the client's 17th device is refused", [] {}, devices_of("127.0.0.2", 15),
         {"5-1", "5-2", "5-3"}, {"5-1"}, "\"5-2\"", "2 records over the client's share of 16 devices"},
        {"replacing its own device at its share adds nothing", [] {}, devices_of("127.0.0.2", 16), {"0-3"}, {"0-3"},
         nullptr, nullptr},
        {"another client's devices count against its own share only", [] {}, devices_of("127.0.0.1", 16), {"5-1"},
         {"5-1"}, nullptr, nullptr},
        {"taking over another client's device whose connection ended adds to the share", [] {},
         plus(devices_of("127.0.0.2", 16), {{"7-1", "127.0.0.1", true}}), {"7-1"}, {}, "\"7-1\"",
         "1 record over the client's share of 16 devices"},
        {"the administrator's share", [] { set_device_share(dword(2)); }, devices_of("127.0.0.2", 1),
         {"5-1", "5-2", "5-3"}, {"5-1"}, "\"5-2\"", "2 records over the client's share of 2 devices"},
        {"the largest share: the room is the bound", [] { set_device_share(dword(127)); },
         devices_of("127.0.0.1", 126), {"5-1", "5-2"}, {"5-1"}, "\"5-2\"",
         "no room for 1 record: 127 devices live"},
        {"over its share and over the room: the share is named", [] {},
         plus(devices_of("127.0.0.2", 16), devices_of("127.0.0.1", 111)), {"5-1"}, {}, "\"5-1\"",
         "1 record over the client's share of 16 devices"},
        {"a share that cannot be used: no device joins, not even a replacement", [] { set_device_share(dword(0)); },
         devices_of("127.0.0.2", 1), {"0-1", "5-1"}, {}, "\"0-1\"",
         "MaxDevicesPerClient cannot be used: 2 records refused"},
        {"no room: every device live", [] {}, devices_of("127.0.0.1", 127), {"5-1", "5-2"}, {}, "\"5-1\"",
         "no room for 2 records: 127 devices live"},
        {"an empty record is refused on its own, not counted here", [] {}, devices_of("127.0.0.2", 16),
         {"5-1", "", "5-2"}, {}, "\"5-1\"", "2 records over the client's share of 16 devices"},
        {"the bus identifier is shown as data", [] {}, devices_of("127.0.0.2", 16), {"a\"b%c\x01\\"}, {},
         "\"a\\x22b\\x25c\\x01\\x5c\"", "1 record over the client's share of 16 devices"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::registry_clear();
        c.policy();
        throttle_clock.next_interval();
        report_throttles_flush(true);
        const std::string before = log_text();
        const size_t events_before = standin::recorded_events().size();
        std::vector<std::string> expected;
        {
            ProbedListener listener;
            for (const Registered& r : c.registered) {
                listener.register_device((new StubDevice(r.bus_id, nullptr, r.client, r.connection_ended))->plugged());
                expected.push_back(r.bus_id);
            }
            for (const std::string& id : c.joined) {
                auto replaced = std::find(expected.begin(), expected.end(), id);
                if (replaced != expected.end()) expected.erase(replaced);
                expected.push_back(id);
            }
            ClientConnection connection("127.0.0.2");
            ASSERT_NE(connection.service, INVALID_SOCKET);
            ASSERT_TRUE(send_all(connection.client, announcement_bytes(c.announced)));
            const bool refused_empty = std::count(c.announced.begin(), c.announced.end(), "") > 0;
            EXPECT_EQ(listener.intake_on(connection.service), c.refused_bus != nullptr || refused_empty ? -1 : 0);
            EXPECT_EQ(listener.bus_ids(), expected);
        }
        const std::string logged = log_text().substr(before.size());
        std::vector<std::string> events;
        if (c.refused_bus == nullptr) {
            EXPECT_EQ(count_of(logged, "device refused"), 0u) << logged;
            EXPECT_TRUE(events_since(events_before, EventId::device_refused).empty());
            continue;
        }
        const std::string tail = std::string(", bus ") + c.refused_bus + ", 0000:0000: " + c.why + "\n";
        EXPECT_EQ(count_of(logged, "device refused"), 1u) << logged;
        EXPECT_EQ(count_of(logged, "ERR: device refused at the announcement: client 127.0.0.2:"), 1u) << logged;
        EXPECT_EQ(count_of(logged, tail), 1u) << logged;
        EXPECT_TRUE(wait_until([&] { return (events = events_since(events_before, EventId::device_refused)).size() == 1; }))
            << events.size();
        if (events.size() == 1) {
            const std::string expected_event = std::string("|") + c.refused_bus + "|0000:0000|at the announcement|" + c.why;
            EXPECT_EQ(events[0].find("127.0.0.2:"), 0u) << events[0];
            EXPECT_NE(events[0].find(expected_event), std::string::npos) << events[0];
        }
    }
}

// A client refused again and again writes one line per interval and a count;
// its events are held by their own throttle.
TEST_F(DeviceShareTest, RefusalsOfOneClientAreThrottled) {
    set_device_share(dword(1));
    report_throttles_flush(true);
    const std::string before = log_text();
    ProbedListener listener;
    listener.register_device(new StubDevice("0-1", nullptr, "127.0.0.2"));
    for (int i = 0; i < 5; ++i) {
        ClientConnection connection("127.0.0.2");
        ASSERT_TRUE(send_all(connection.client, announcement_bytes({"5-" + std::to_string(i)})));
        EXPECT_EQ(listener.intake_on(connection.service), -1);
    }
    throttle_clock.next_interval();
    report_throttles_flush(false);
    const std::string logged = log_text().substr(before.size());
    EXPECT_EQ(count_of(logged, "device refused at the announcement"), 1u) << logged;
    EXPECT_EQ(count_of(logged, "device refused: 127.0.0.2, 4 more suppressed in 60 s\n"), 1u) << logged;
}

// MaxDevicesPerClient read from the registry: the default without it, the
// value within its range, and nothing registered (one line and one event
// 5000 per change) when it cannot be used.
TEST_F(DeviceShareTest, ReadingTheShare) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        PolicyState state;
        uint32_t max_devices;
        const char* logged;  // why it cannot be used; null: nothing logged
    };
    const Case cases[] = {
        {"no key", [] {}, PolicyState::absent, 16, nullptr},
        {"the key without the value", [] { set_policy(kDeviceRulesValue, {"deny class=03"}); }, PolicyState::absent,
         16, nullptr},
        {"1, the lowest", [] { set_device_share(dword(1)); }, PolicyState::usable, 1, nullptr},
        {"127, the highest", [] { set_device_share(dword(127)); }, PolicyState::usable, 127, nullptr},
        {"0", [] { set_device_share(dword(0)); }, PolicyState::unusable, 0, "it is 0, outside 1..127"},
        {"128", [] { set_device_share(dword(128)); }, PolicyState::unusable, 0, "it is 128, outside 1..127"},
        {"all bits set", [] { set_device_share(dword(0xffffffffu)); }, PolicyState::unusable, 0,
         "it is 4294967295, outside 1..127"},
        {"text, as a decimal element stored as text writes it", [] { set_device_share(std::string("16\0", 3), REG_SZ); },
         PolicyState::unusable, 0, "its type is 1, not REG_DWORD (4)"},
        {"a REG_QWORD", [] { set_device_share(dword(16) + dword(0), 11); }, PolicyState::unusable, 0,
         "its type is 11, not REG_DWORD (4)"},
        {"a REG_DWORD of two bytes", [] { set_device_share(std::string("\x10\0", 2)); }, PolicyState::unusable, 0,
         "it holds 2 bytes, not 4"},
        {"a REG_DWORD of 12 bytes", [] { set_device_share(dword(16) + dword(16) + dword(16)); }, PolicyState::unusable,
         0, "it holds 12 bytes, not 4"},
        {"a read that fails",
         [] {
             set_device_share(dword(4));
             standin::fail_call("RegQueryValueExA", 1, ERROR_ACCESS_DENIED, 2);  // both reads below
         },
         PolicyState::unusable, 0, "it cannot be read (error 5)"},
        {"a key that cannot be opened",
         [] {
             set_device_share(dword(4));
             standin::fail_call("RegOpenKeyExA", 1, ERROR_ACCESS_DENIED, 2);
         },
         PolicyState::unusable, 0, "the key cannot be opened (error 5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::registry_clear();
        read_max_devices_per_client();  // whatever an earlier case left unusable is usable now: logged again
        c.arrange();
        const std::string before = log_text();
        const size_t events_before = standin::recorded_events().size();
        const DeviceSharePolicy policy = read_max_devices_per_client();
        EXPECT_EQ(policy.state, c.state);
        EXPECT_EQ(policy.max_devices, c.max_devices);
        EXPECT_EQ(read_max_devices_per_client().max_devices, c.max_devices) << "read again";
        const std::string logged = log_text().substr(before.size());
        if (c.logged == nullptr) {
            EXPECT_EQ(logged, "");
        } else {
            EXPECT_EQ(count_of(logged, "\n"), 1u) << "once per change, however often read: " << logged;
            EXPECT_NE(logged.find(std::string("policy value MaxDevicesPerClient cannot be used, everything it governs "
                                              "is refused: ") +
                                  c.logged),
                      std::string::npos)
                << logged;
            std::vector<std::string> unusable;
            EXPECT_TRUE(wait_until([&] {
                return (unusable = events_since(events_before, EventId::policy_value_unusable)).size() == 1;
            }));
            if (unusable.size() == 1) {
                EXPECT_EQ(unusable[0], std::string("MaxDevicesPerClient|") + c.logged);
            }
        }
        EXPECT_EQ(standin::registry_open_keys(), 0u);
    }
    for (REGSAM access : standin::registry_open_access()) EXPECT_EQ(access, KEY_READ | KEY_WOW64_64KEY);
}

}  // namespace
