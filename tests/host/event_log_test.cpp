// The service's events in the Windows Event Log, as the stand-in records them:
// which events each happening writes with which inserts, the throttle of the
// events a client can cause, and a log that cannot be written.
#include "host/device_scripts.h"
#include "host/host_fixture.h"
#include "kestro/listener/kestro_rdp.h"
#include "policy_registry/policy_registry.h"
#include "policy_watch/policy_watch.h"
#include "kestro/service_host/service.h"
#include "log/address_text.h"
#include "log/event_log.h"
#include "log/log.h"
#include "peers/scripted_client.h"
#include "peers/usb_device_emulator.h"
#include "protocol/wire/wire_codec.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>

using namespace peers;

namespace {

const ConnectionRecord kNoConnection = {};
const InterfaceRecord kVendorInterface{0xff, 0, 0, 0};

// An event as a test expects it: each insert a regular expression.
struct Expected {
    EventId id;
    WORD type;
    std::vector<std::string> inserts;
};

std::string describe(const standin::RecordedEvent& e) {
    std::string text = e.source + " " + std::to_string(e.id) + " type " + std::to_string(e.type) + ":";
    for (const std::string& s : e.inserts) text += " [" + s + "]";
    return text;
}

std::string describe_all(const std::vector<standin::RecordedEvent>& events) {
    std::string text;
    for (const auto& e : events) text += "\n  " + describe(e);
    return text;
}

bool matches(const standin::RecordedEvent& e, const Expected& x) {
    if (e.source != kEventSourceName || e.id != static_cast<DWORD>(x.id) || e.type != x.type ||
        e.inserts.size() != x.inserts.size())
        return false;
    for (size_t i = 0; i < x.inserts.size(); ++i)
        if (!std::regex_match(e.inserts[i], std::regex(x.inserts[i]))) return false;
    return true;
}

// The events recorded since `from`, of the IDs the test looks at, in order.
std::vector<standin::RecordedEvent> events_since(size_t from) {
    std::vector<standin::RecordedEvent> all = standin::recorded_events();
    return std::vector<standin::RecordedEvent>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                               all.end());
}

const char* const kClient = R"(127\.0\.0\.1:\d+)";
const WORD kInfo = EVENTLOG_INFORMATION_TYPE;
const WORD kWarning = EVENTLOG_WARNING_TYPE;
const WORD kError = EVENTLOG_ERROR_TYPE;

class EventLogTest : public StandinTest {
public:  // the cases' steps reach the fixture's helpers
    void SetUp() override {
        StandinTest::SetUp();
        standin::set_module_path(folder.windows() + "\\nxrservice.exe");
        log_init();
        standin::shorten_wait(60000, 300);  // workers left waiting on a test's client
        standin::set_setup_devices({standin::SetupDevice{{"root\\NXRUSBRedirect"}, false, kRedirectDriverPath}});
        driver.set_port(3);
        ASSERT_TRUE(event_log_open());
        listener = std::make_unique<ProbedListener>();
        ASSERT_NE(listener->start(), -1);
    }
    void TearDown() override {
        listener.reset();
        event_log_close();
        standin::set_setup_devices({});
        log_close();
        StandinTest::TearDown();
    }
    // Waits until the events since `from` are exactly `expected`, in order.
    void expect_events(size_t from, const std::vector<Expected>& expected) {
        auto all_there = [&] {
            const auto seen = events_since(from);
            if (seen.size() != expected.size()) return false;
            for (size_t i = 0; i < seen.size(); ++i)
                if (!matches(seen[i], expected[i])) return false;
            return true;
        };
        EXPECT_TRUE(wait_until(all_there, 10000)) << describe_all(events_since(from));
    }
    // Waits until the events since `from` are `expected` in any order: for
    // events written by different threads (a relay's unplug beside the
    // service thread's summary).
    void expect_events_in_any_order(size_t from, const std::vector<Expected>& expected) {
        auto all_there = [&] {
            std::vector<standin::RecordedEvent> seen = events_since(from);
            if (seen.size() != expected.size()) return false;
            for (const Expected& x : expected) {
                auto found = std::find_if(seen.begin(), seen.end(),
                                          [&](const standin::RecordedEvent& e) { return matches(e, x); });
                if (found == seen.end()) return false;
                seen.erase(found);
            }
            return true;
        };
        EXPECT_TRUE(wait_until(all_there, 10000)) << describe_all(events_since(from));
    }
    // Waits until the writer has written (or failed to write) every event
    // queued so far.
    void wait_for_writer() {
        EXPECT_TRUE(wait_until([] {
            const EventLogCounts c = event_log_counts();
            return c.written + c.failed == c.queued;
        }, 10000));
    }
    // A device "1-1" (1234:5678, ff/00/00) plugged in by a new client.
    std::unique_ptr<ScriptedClient> plug() { return plug_device(listener->listening_port(), driver); }
    // A new client that lists, imports and announces a device of this bus
    // identifier (1234:5678, ff/00/00); it is plugged in unless the rules refuse it.
    std::unique_ptr<ScriptedClient> announce(const std::string& bus_id) {
        auto client = std::make_unique<ScriptedClient>(listener->listening_port());
        EXPECT_TRUE(client->connected());
        client->answer(0x8005, device_list_reply_bytes({{make_device(bus_id, 1, 2, 1), {kVendorInterface}}}));
        client->answer(0x8003, import_reply_bytes(make_device(bus_id, 1, 2, 1)));
        client->start();
        EXPECT_TRUE(client->send(announcement_bytes({bus_id})));
        return client;
    }
    // The events since `from` of this ID.
    std::vector<standin::RecordedEvent> events_of(size_t from, EventId id) {
        std::vector<standin::RecordedEvent> out;
        for (const auto& e : events_since(from))
            if (e.id == static_cast<DWORD>(id)) out.push_back(e);
        return out;
    }
    // The desktop reads the configuration descriptor; the client answers it.
    void read_configuration(ScriptedClient* client, const std::string& configuration) {
        const size_t received = client->received().size();
        driver.push_pdu(descriptor_request(++sequence, 2, 255));
        ASSERT_TRUE(client->wait_received(received + 48, 5000));
        ASSERT_TRUE(client->send(standard_reply(sequence, configuration)));
    }

    WinsockSession winsock;
    ScratchFolder folder;
    ThrottleClock throttle_clock;
    standin::ScriptedDriver driver{kRedirectDriverPath};
    std::unique_ptr<ProbedListener> listener;  // tells when no announcement is being read
    uint32_t sequence = 0;
};

// The bus identifier, as the events show the client's text: quoted.
const char* const kBusId = R"("1-1")";

const Expected kPluggedIn{EventId::device_plugged_in, kInfo,
                          {kClient, kBusId, "1234:5678", "device 00/00/00, interfaces ff/00/00", "3", "plain"}};

Expected unplugged(const char* why) {
    return Expected{EventId::device_unplugged, kInfo,
                    {kClient, kBusId, "1234:5678", "3", why, R"(\d+)", R"(\d+)", R"(\d+)", "plain"}};
}

Expected refused(const std::string& check, const std::string& why) {
    return Expected{EventId::device_refused, kWarning, {kClient, kBusId, "1234:5678", check, why, "plain"}};
}

}  // namespace

TEST_F(EventLogTest, EachWayADeviceEndsWritesItsUnplugEvent) {
    using Clients = std::vector<std::unique_ptr<ScriptedClient>>;
    struct Case {
        const char* what;
        std::function<void(EventLogTest*, Clients&)> end;  // clients[0] holds the device
        std::vector<Expected> after_plug_in;
    };
    const Case cases[] = {
        {"the client closes its connection", [](EventLogTest*, Clients& c) { c[0]->close(); },
         {unplugged("the client ended")}},
        {"the client's connection is reset", [](EventLogTest*, Clients& c) { c[0]->reset(); },
         {unplugged("vanished")}},
        {"the same client announces the device again on a new connection",
         [](EventLogTest* t, Clients& c) { c.push_back(t->plug()); },
         {unplugged("replaced"), kPluggedIn}},
        {"a descriptor reply the rules refuse (deny class=03)",
         [](EventLogTest* t, Clients& c) { t->read_configuration(c[0].get(), configuration_with({{3, 1, 1}})); },
         {refused(R"(at a descriptor reply \(type 2\))", R"(rule 1 "deny class=03")"), unplugged("refused")}},
        {"the service stops", [](EventLogTest* t, Clients&) { t->listener.reset(); },
         {unplugged("the service stopped")}},
    };
    // A slow event log: an event a case leaves behind is written late, after
    // the next case has begun counting, unless that case waits for it.
    standin::set_report_event_hook([] { Sleep(20); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::registry_delete_key(kPolicyKeyPath);
        if (std::strstr(c.what, "deny class=03") != nullptr) set_policy(kDeviceRulesValue, {"deny class=03"});
        if (!listener) {
            listener = std::make_unique<ProbedListener>();
            ASSERT_NE(listener->start(), -1);
        }
        const size_t from = standin::recorded_events().size();
        throttle_clock.next_interval();
        Clients clients;
        clients.push_back(plug());
        expect_events(from, {kPluggedIn});
        c.end(this, clients);
        std::vector<Expected> all = {kPluggedIn};
        all.insert(all.end(), c.after_plug_in.begin(), c.after_plug_in.end());
        expect_events(from, all);
        listener.reset();  // nothing of this case left running
        clients.clear();
        wait_for_writer();  // and all it left (the unplug at the stop) written before the next case counts
        throttle_clock.next_interval();
        event_throttle_flush(true);
    }
}

TEST_F(EventLogTest, RefusalsAndPolicyEventsNameWhatAndWhy) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::vector<std::string>>> policy;
        DeviceRecord imported;
        std::vector<Expected> events;
    };
    DeviceRecord hub = make_device("1-1", 1, 2, 1);
    hub.device_class = 9;
    const Case cases[] = {
        {"outside AllowedClients",
         {{kAllowedClientsValue, {"10.0.0.0/8"}}},
         make_device("1-1", 1, 2, 1),
         {{EventId::client_refused, kWarning, {kClient, "outside AllowedClients"}}}},
        {"AllowedClients that cannot be used",
         {{kAllowedClientsValue, {"10.0.0.0/33"}}},
         make_device("1-1", 1, 2, 1),
         {{EventId::policy_value_unusable, kError, {"AllowedClients", "entry 1 stops at position .*"}},
          {EventId::client_refused, kWarning, {kClient, "AllowedClients cannot be used"}}}},
        {"refused at the device list",
         {{kDeviceRulesValue, {"deny class=ff # vendor-specific"}}},
         make_device("1-1", 1, 2, 1),
         {refused("at the device list", R"(rule 1 "deny class=ff # vendor-specific")")}},
        {"refused at the import reply",
         {{kDeviceRulesValue, {"deny class=09 # hubs"}}},
         hub,
         {{EventId::device_refused, kWarning,
           {kClient, kBusId, "1234:5678", "at the import reply", R"(rule 1 "deny class=09 # hubs")", "plain"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::registry_delete_key(kPolicyKeyPath);
        for (const auto& value : c.policy) set_policy(value.first, value.second);
        throttle_clock.next_interval();
        const size_t from = standin::recorded_events().size();
        ScriptedClient client(listener->listening_port());
        ASSERT_TRUE(client.connected());
        client.answer(0x8005, device_list_reply_bytes({{make_device("1-1", 1, 2, 1), {kVendorInterface}}}));
        client.answer(0x8003, import_reply_bytes(c.imported));
        client.start();
        client.send(announcement_bytes({"1-1"}));
        expect_events(from, c.events);
    }
}

TEST_F(EventLogTest, AnEmptyBusIdentifierIsARefusedClient) {
    const size_t from = standin::recorded_events().size();
    ScriptedClient client(listener->listening_port());
    ASSERT_TRUE(client.send(announcement_bytes({""})));
    expect_events(from, {{EventId::client_refused, kWarning,
                          {kClient, "an announcement with an empty bus identifier"}}});
}

TEST_F(EventLogTest, APolicyChangeUnderALiveDeviceWritesWhatItDid) {
    // The plug-in event is written after the driver's plug-in: wait for it
    // before counting what the change writes.
    const size_t plugged_from = standin::recorded_events().size();
    std::unique_ptr<ScriptedClient> client = plug();
    expect_events(plugged_from, {kPluggedIn});
    const size_t from = standin::recorded_events().size();
    const uint64_t applied = policy_changes_applied();
    set_policy(kDeviceRulesValue, {"deny class=ff"});
    apply_policy_change(listener.get());
    ASSERT_GT(policy_changes_applied(), applied);
    // The refusal comes first (the judging writes it before the stop); the
    // summary and the relay's unplug may come in either order.
    ASSERT_TRUE(wait_until([&] { return !events_since(from).empty(); }));
    EXPECT_TRUE(matches(events_since(from)[0], refused("after a policy change", R"(rule 1 "deny class=ff")")))
        << describe_all(events_since(from));
    expect_events_in_any_order(from, {refused("after a policy change", R"(rule 1 "deny class=ff")"),
                                      {EventId::policy_change_applied, kInfo, {"1", "1"}},
                                      unplugged("refused")});
}

TEST_F(EventLogTest, AClientIsHeldToItsShareOfEventsAndTheRestIsCounted) {
    set_policy(kAllowedClientsValue, {"10.0.0.0/8"});
    const size_t from = standin::recorded_events().size();
    const unsigned tries = kClientEventsPerInterval + 5;
    for (unsigned i = 0; i < tries; ++i) {
        SOCKET s = connect_local(listener->listening_port());
        ASSERT_NE(s, INVALID_SOCKET);
        read_until_end(s, 5000);  // refused: closed at once
        closesocket(s);
    }
    auto refusals = [&] {
        size_t n = 0;
        for (const auto& e : events_since(from)) n += e.id == static_cast<DWORD>(EventId::client_refused);
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return refusals() == kClientEventsPerInterval; })) << refusals();
    throttle_clock.next_interval();
    event_throttle_flush(false);
    std::vector<Expected> expected(kClientEventsPerInterval,
                                   Expected{EventId::client_refused, kWarning, {kClient, "outside AllowedClients"}});
    expected.push_back({EventId::client_events_suppressed, kWarning, {R"(127\.0\.0\.1)", "5", "60"}});
    expect_events(from, expected);
}

TEST_F(EventLogTest, AnEventLogThatCannotBeWrittenCostsOneLogLineAndNothingElse) {
    listener.reset();
    event_log_close();
    struct Case {
        const char* what;
        const char* failing;
        const char* line;
    };
    const Case cases[] = {
        {"the source cannot be opened", "RegisterEventSourceA",
         "the Windows Event Log source NXRUsbRdrSvc cannot be opened (error 5): no events are written"},
        {"every write fails", "ReportEventA", "an event cannot be written to the Windows Event Log (error 5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_close();
        standin::reset();
        standin::set_module_path(folder.windows() + "\\nxrservice.exe");
        standin::set_setup_devices({standin::SetupDevice{{"root\\NXRUSBRedirect"}, false, kRedirectDriverPath}});
        driver.set_port(3);
        std::remove(folder.file(kLogFileName).c_str());
        log_init();
        standin::fail_call(c.failing, 1, ERROR_ACCESS_DENIED, 1000);
        event_log_open();
        listener = std::make_unique<ProbedListener>();
        ASSERT_NE(listener->start(), -1);
        std::unique_ptr<ScriptedClient> client = plug();  // the device works all the same
        client->close();
        ASSERT_TRUE(wait_until([&] { return driver.unplug_records().size() >= 1; }));
        listener.reset();
        event_log_close();
        log_close();
        const std::string log = read_file(folder.file(kLogFileName));
        size_t lines = 0;
        for (size_t at = log.find(c.line); at != std::string::npos; at = log.find(c.line, at + 1)) ++lines;
        EXPECT_EQ(lines, 1u) << log;
        EXPECT_TRUE(standin::recorded_events().empty() ||
                    std::string(c.failing) == "ReportEventA")
            << describe_all(standin::recorded_events());
        log_init();
    }
    EXPECT_EQ(standin::event_sources_open(), 0u);
}

TEST_F(EventLogTest, ASlowEventLogHoldsBackNoDevice) {
    std::mutex held;
    std::unique_lock<std::mutex> hold(held);
    standin::set_report_event_hook([&] { std::lock_guard<std::mutex> wait(held); });
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<ScriptedClient> client = plug();  // each plug-in and unplug queues its events
        client->close();
        ASSERT_TRUE(wait_until([&] { return driver.unplug_records().size() == static_cast<size_t>(i + 1); }));
    }
    hold.unlock();
    standin::set_report_event_hook(nullptr);
    ASSERT_TRUE(wait_until([&] { return standin::recorded_events().size() == 6; }))
        << describe_all(standin::recorded_events());
}

// ---- text a client chose -----------------------------------------------------------

// A bus identifier is whatever a client sent: the events and the log show it
// in quotes and escaped, so that it cannot pass for another field (another
// client), end a line or expand in an event viewer ("%%1").
TEST_F(EventLogTest, ABusIdentifierIsShownQuotedAsTheClientsText) {
    struct Case {
        std::string bus_id;
        const char* shown;
    };
    const Case cases[] = {
        {"1-1", R"("1-1")"},
        {"1-1 from client 10.9.9.9:1", R"("1-1 from client 10.9.9.9:1")"},
        {"2-%%1\"\\", R"("2-\x25\x251\x22\x5c")"},
        {"3-\x1b[2J\n\xc3\xa9", R"("3-\x1b[2J\x0a\xc3\xa9")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        throttle_clock.next_interval();
        standin::registry_delete_key(kPolicyKeyPath);
        size_t from = standin::recorded_events().size();
        const size_t plugins = driver.plugin_records().size();
        std::unique_ptr<ScriptedClient> client = announce(c.bus_id);
        ASSERT_TRUE(wait_until([&] { return driver.plugin_records().size() == plugins + 1; }));
        client->close();
        ASSERT_TRUE(wait_until([&] { return events_of(from, EventId::device_unplugged).size() == 1; }))
            << describe_all(events_since(from));
        for (EventId id : {EventId::device_plugged_in, EventId::device_unplugged}) {
            const auto events = events_of(from, id);
            ASSERT_EQ(events.size(), 1u) << describe_all(events_since(from));
            EXPECT_EQ(events[0].inserts.at(1), c.shown) << describe(events[0]);
        }

        set_policy(kDeviceRulesValue, {"deny class=ff"});
        from = standin::recorded_events().size();
        client = announce(c.bus_id);
        ASSERT_TRUE(wait_until([&] { return events_of(from, EventId::device_refused).size() == 1; }))
            << describe_all(events_since(from));
        EXPECT_EQ(events_of(from, EventId::device_refused)[0].inserts.at(1), c.shown);
        // "device refused at the device list: client 127.0.0.1:P, bus <shown>, 1234:5678: rule 1 ..."
        const std::string bus = std::string(", bus ") + c.shown + ", 1234:5678: rule 1 \"deny class=ff\"\n";
        EXPECT_TRUE(wait_until([&] {
            const std::string log = read_file(folder.file(kLogFileName));
            const size_t at = log.find(bus);
            return at != std::string::npos && log.rfind("ERR: device refused at the device list: client 127.0.0.1:", at) !=
                                                  std::string::npos;
        }))
            << read_file(folder.file(kLogFileName));
    }
}

// ---- what no client can erase ------------------------------------------------------

namespace {

// The refusal of a connection from `address` (host order), as the admission
// reports it.
void refuse_client(uint32_t address) {
    report_client_event(EventId::client_refused, address, {ipv4_endpoint_text(address, 4000), "outside AllowedClients"});
}

// The event writer held at its next write, until released.
class HeldWriter {
public:
    HeldWriter() : held_(std::make_shared<std::mutex>()), hold_(*held_) {
        std::shared_ptr<std::mutex> held = held_;  // the hook may outlive this object
        standin::set_report_event_hook([held] { std::lock_guard<std::mutex> wait(*held); });
    }
    ~HeldWriter() {
        hold_.unlock();
        standin::set_report_event_hook(nullptr);
    }
    HeldWriter(const HeldWriter&) = delete;
    HeldWriter& operator=(const HeldWriter&) = delete;

private:
    std::shared_ptr<std::mutex> held_;
    std::unique_lock<std::mutex> hold_;
};

// 10.0.a.b for the n-th address of a flood.
uint32_t flood_address(unsigned n) { return 0x0a000000u + n; }

// The refusals (2000) written and counted (2001) since `from`, by the insert
// that names the client or the count's address.
struct Accounted {
    size_t written = 0;
    uint64_t counted = 0;
    std::vector<std::string> counted_for;  // each 2001's first insert
};
Accounted accounted_since(size_t from) {
    Accounted a;
    for (const auto& e : events_since(from)) {
        if (e.id == static_cast<DWORD>(EventId::client_refused)) ++a.written;
        if (e.id == static_cast<DWORD>(EventId::client_events_suppressed) && e.inserts.size() == 3) {
            a.counted += std::stoull(e.inserts[1]);
            a.counted_for.push_back(e.inserts[0]);
        }
    }
    return a;
}

}  // namespace

// Refusals just before a device is plugged in, from the device's own client or
// from many other addresses, and with an event log that has stalled for
// minutes under them: the device's plug-in and unplug are written all the
// same, and every refusal is written or counted (with the stalled log, the
// refusals and counts beyond their shares of the queue are dropped instead).
TEST_F(EventLogTest, NoFloodOfRefusalsHidesADevicesPlugInAndUnplug) {
    struct Case {
        const char* what;
        unsigned addresses;  // flooding 20 times each through the event writer; 0: the device's own client
        unsigned intervals;  // of such floods, one after the other
        bool slow_log;       // the writer is held from the flood until the device has come and gone
    };
    const Case cases[] = {
        {"25 refused announcements of its own client", 0, 1, false},
        {"300 other addresses", 300, 1, false},
        {"300 other addresses for five minutes while the event log is held", 300, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        throttle_clock.next_interval();
        event_throttle_flush(true);
        wait_for_writer();  // what an earlier case left is written before this one counts
        const size_t from = standin::recorded_events().size();
        const uint64_t dropped_before = event_log_counts().dropped;
        std::unique_ptr<HeldWriter> held;
        if (c.slow_log) held = std::make_unique<HeldWriter>();
        size_t refusals = 0;
        for (unsigned interval = 0; interval < c.intervals; ++interval) {
            if (interval > 0) throttle_clock.next_interval();
            if (c.addresses == 0) {
                for (unsigned i = 0; i < kClientEventsPerInterval + 5; ++i, ++refusals) {
                    // A connection is read only while its client has few others in reading.
                    ASSERT_TRUE(wait_until([&] { return listener->in_reading() == 0; }));
                    SOCKET s = connect_local(listener->listening_port());
                    ASSERT_NE(s, INVALID_SOCKET);
                    ASSERT_TRUE(send_all(s, announcement_bytes({""})));
                    read_until_end(s, 5000);  // refused: closed once read
                    closesocket(s);
                }
            }
            for (unsigned a = 0; a < c.addresses; ++a)
                for (unsigned i = 0; i < kClientEventsPerInterval; ++i, ++refusals) refuse_client(flood_address(a));
        }
        const size_t unplugs = driver.unplug_records().size();
        std::unique_ptr<ScriptedClient> client = plug();
        client->close();
        ASSERT_TRUE(wait_until([&] { return driver.unplug_records().size() == unplugs + 1; }));
        held.reset();
        EXPECT_TRUE(wait_until([&] {
            return events_of(from, EventId::device_plugged_in).size() == 1 &&
                   events_of(from, EventId::device_unplugged).size() == 1;
        }, 10000)) << "events since the flood: " << events_since(from).size();
        const auto plugged = events_of(from, EventId::device_plugged_in);
        const auto unplugged_now = events_of(from, EventId::device_unplugged);
        if (plugged.size() == 1) {
            EXPECT_TRUE(matches(plugged[0], kPluggedIn)) << describe(plugged[0]);
        }
        if (unplugged_now.size() == 1) {
            EXPECT_TRUE(matches(unplugged_now[0], unplugged("the client ended"))) << describe(unplugged_now[0]);
        }

        throttle_clock.next_interval();
        event_throttle_flush(false);
        const uint64_t dropped = event_log_counts().dropped - dropped_before;
        if (c.slow_log) {
            // Whole minutes of refusals and of their counts did not fit their shares.
            EXPECT_GT(dropped, kRefusalEventQueueShare + kCountEventQueueShare);
            wait_for_writer();
            EXPECT_LE(accounted_since(from).written + accounted_since(from).counted, refusals);
        } else {
            EXPECT_EQ(dropped, 0u);
            EXPECT_TRUE(wait_until([&] {
                const Accounted a = accounted_since(from);
                return a.written + a.counted == refusals;
            }, 10000)) << accounted_since(from).written << " written, " << accounted_since(from).counted
                       << " counted of " << refusals;
        }
        // Each count names its address; those beyond the addresses followed share one.
        for (const std::string& who : accounted_since(from).counted_for)
            EXPECT_TRUE(who == kBeyondFollowedClients || std::regex_match(who, std::regex(R"(127\.0\.0\.1|10\.0\.\d+\.\d+)")))
                << who;
    }
}

// A hundred addresses refused twenty times each use up all that addresses
// share in a minute: another client's first refusals of the minute are still
// written (they are its own), and the one beyond them is counted with its
// address, not folded into a count without one.
TEST_F(EventLogTest, NoSetOfAddressesUsesUpAnotherAddresssShare) {
    const size_t from = standin::recorded_events().size();
    for (unsigned a = 0; a < 100; ++a)
        for (unsigned i = 0; i < kClientEventsPerInterval; ++i) refuse_client(flood_address(a));
    set_policy(kDeviceRulesValue, {"deny class=ff"});
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<ScriptedClient> client = announce("1-1");
        ASSERT_TRUE(client->wait_closed_by_service(5000));
    }
    EXPECT_TRUE(wait_until([&] { return events_of(from, EventId::device_refused).size() == 2; }))
        << describe_all(events_of(from, EventId::device_refused));
    throttle_clock.next_interval();
    event_throttle_flush(false);
    ASSERT_TRUE(wait_until([&] {
        for (const auto& e : events_of(from, EventId::client_events_suppressed))
            if (matches(e, {EventId::client_events_suppressed, kWarning, {R"(127\.0\.0\.1)", "1", "60"}})) return true;
        return false;
    })) << describe_all(events_of(from, EventId::client_events_suppressed));
}

// What a client sends on its relay can end it with a line (here a command no
// client sends): a client that plugs devices in again and again to end them so
// writes one such line a minute and a count, as its refusals do.
TEST_F(EventLogTest, TheLinesAClientsRelaysCauseAreThrottled) {
    throttle_clock.next_interval();
    report_throttles_flush(true);  // nothing of an earlier test's
    const std::string before = read_file(folder.file(kLogFileName));
    constexpr unsigned kDevices = 3;
    for (unsigned i = 0; i < kDevices; ++i) {
        const size_t unplugs = driver.unplug_records().size();
        std::unique_ptr<ScriptedClient> client = plug();
        PduHeader unknown{};
        unknown.command = 5;
        unknown.sequence_number = 1;
        ASSERT_TRUE(client->send(encode_pdu_header(unknown, ByteOrder::network)));
        ASSERT_TRUE(wait_until([&] { return driver.unplug_records().size() == unplugs + 1; }));
    }
    throttle_clock.next_interval();
    report_throttles_flush(false);
    const std::string logged = read_file(folder.file(kLogFileName)).substr(before.size());
    EXPECT_EQ(count_of(logged, "::usbip_header_correct_endian:426 : ERR: unknown command in pdu header: 5\n"), 1u)
        << logged;
    EXPECT_EQ(count_of(logged, ": ERR: relay lines of a client: 127.0.0.1, " + std::to_string(kDevices - 1) +
                                   " more suppressed in 60 s\n"),
              1u)
        << logged;
}

// ---- the service's own start and stop ----------------------------------------------

namespace {

using ServiceEventsTest = WholeServiceTest;

}  // namespace

TEST_F(ServiceEventsTest, StartAndStopWriteTheirEventsWithThePortAndThePolicy) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::vector<std::string>>> policy;
        const char* named;
    };
    const Case cases[] = {
        {"no policy", {}, "none"},
        {"two device rules",
         {{kDeviceRulesValue, {"deny class=03", "allow class=08"}}},
         "DeviceRules 2 rules, AllowedClients not set"},
        {"AllowedClients that cannot be used",
         {{kAllowedClientsValue, {"not a network"}}},
         "DeviceRules not set, AllowedClients cannot be used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::registry_delete_key(kPolicyKeyPath);
        for (const auto& value : c.policy) set_policy(value.first, value.second);
        const size_t from = standin::recorded_events().size();
        standin::ScmProcess process(run_service_process);
        ASSERT_TRUE(process.wait_for_state(SERVICE_RUNNING));
        ASSERT_TRUE(wait_until([&] {
            for (const auto& e : events_since(from))
                if (e.id == static_cast<DWORD>(EventId::service_started)) return true;
            return false;
        }));
        EXPECT_EQ(process.control(SERVICE_CONTROL_STOP), (DWORD)NO_ERROR);
        ASSERT_TRUE(process.wait_for_exit());
        std::vector<standin::RecordedEvent> seen;
        for (const auto& e : events_since(from))
            if (e.id != static_cast<DWORD>(EventId::policy_value_unusable)) seen.push_back(e);
        ASSERT_EQ(seen.size(), 2u) << describe_all(seen);
        EXPECT_TRUE(matches(seen[0], {EventId::service_started, kInfo,
                                      {"9527", c.named, R"(not set \(plain\))", R"(not used \(plain\))",
                                       R"(not used \(plain\))", R"(not set \(16, the default\))"}}))
            << describe(seen[0]);
        EXPECT_TRUE(matches(seen[1], {EventId::service_stopped, kInfo, {"0"}})) << describe(seen[1]);
        EXPECT_EQ(standin::event_sources_open(), 0u) << "the source is deregistered at the stop";
    }
}
