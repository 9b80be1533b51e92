// The intake under a crowd: connections that send nothing, from many client
// addresses, while well-behaved clients come. Each address keeps a small share
// of the connections in reading; when a share or the whole intake is full, the
// connection that has waited longest goes, not the newcomer.
#include "host/host_fixture.h"
#include "admission/intake_crowd.h"
#include "kestro/listener/kestro_rdp.h"
#include "peers/scripted_client.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace peers;

namespace {

// ---- the bookkeeping --------------------------------------------------------------

// An address 127.0.<net>.<host>, host order.
uint32_t address(unsigned net, unsigned host) { return 0x7f000000u | net << 8 | host; }

// Places taken by `count` connections of each of `hosts` addresses of `net`, in turn per address.
std::vector<IntakeCrowd::Place> fill(IntakeCrowd* crowd, unsigned net, unsigned hosts, unsigned count) {
    std::vector<IntakeCrowd::Place> places;
    for (unsigned h = 1; h <= hosts; ++h) {
        for (unsigned i = 0; i < count; ++i) {
            IntakeCrowd::Place evicted;
            places.push_back(crowd->admit(address(net, h), &evicted));
            EXPECT_EQ(evicted, IntakeCrowd::kNoPlace);
        }
    }
    return places;
}

TEST(IntakeCrowd, WhoMakesRoomForANewcomer) {
    struct Case {
        const char* what;
        std::function<std::vector<IntakeCrowd::Place>(IntakeCrowd*)> arrange;  // the places, in accept order
        uint32_t newcomer;
        long evicted;  // index into the places; -1: none; -2: the newcomer is refused
    };
    const Case cases[] = {
        {"room: nobody", [](IntakeCrowd* c) { return fill(c, 1, 15, 4); }, address(0, 2), -1},
        {"full, every address at its share: the longest-waiting of all",
         [](IntakeCrowd* c) { return fill(c, 1, 16, 4); }, address(0, 2), 0},
        {"full: the longest-waiting of the address with the most waiting, not the oldest of all",
         [](IntakeCrowd* c) {
             auto places = fill(c, 1, 1, 1);               // 0: alone
             for (auto p : fill(c, 2, 21, 3)) places.push_back(p);  // 1..63, three each
             return places;
         },
         address(0, 2), 1},
        {"the newcomer's address at its share: its own longest-waiting, though the intake has room",
         [](IntakeCrowd* c) {
             auto places = fill(c, 1, 1, 1);
             for (auto p : fill(c, 2, 1, 4)) places.push_back(p);
             return places;
         },
         address(2, 1), 1},
        {"an announcement read whole never goes: the address's next-longest-waiting",
         [](IntakeCrowd* c) {
             auto places = fill(c, 1, 1, 4);
             EXPECT_TRUE(c->read_whole(places[0]));
             return places;
         },
         address(1, 1), 1},
        {"an address whose share is all read whole: the newcomer is refused",
         [](IntakeCrowd* c) {
             auto places = fill(c, 1, 1, 4);
             for (auto p : places) EXPECT_TRUE(c->read_whole(p));
             return places;
         },
         address(1, 1), -2},
        {"full, the address holding the most has read everything: the most waiting elsewhere goes",
         [](IntakeCrowd* c) {
             auto places = fill(c, 1, 1, 4);
             for (auto p : places) EXPECT_TRUE(c->read_whole(p));
             for (auto p : fill(c, 2, 20, 3)) places.push_back(p);  // 4..63
             return places;
         },
         address(0, 2), 4},
        {"full and everything read whole: the newcomer is refused",
         [](IntakeCrowd* c) {
             auto places = fill(c, 1, 16, 4);
             for (auto p : places) EXPECT_TRUE(c->read_whole(p));
             return places;
         },
         address(0, 2), -2},
        {"a place that left is free again",
         [](IntakeCrowd* c) {
             auto places = fill(c, 1, 16, 4);
             c->leave(places[5]);
             return places;
         },
         address(0, 2), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IntakeCrowd crowd;
        const std::vector<IntakeCrowd::Place> places = c.arrange(&crowd);
        const size_t holding = crowd.holding();
        IntakeCrowd::Place evicted;
        const IntakeCrowd::Place admitted = crowd.admit(c.newcomer, &evicted);
        if (c.evicted == -2) {
            EXPECT_EQ(admitted, IntakeCrowd::kNoPlace);
            EXPECT_EQ(evicted, IntakeCrowd::kNoPlace);
            EXPECT_EQ(crowd.holding(), holding);
            continue;
        }
        EXPECT_NE(admitted, IntakeCrowd::kNoPlace);
        if (c.evicted == -1) {
            EXPECT_EQ(evicted, IntakeCrowd::kNoPlace);
            EXPECT_EQ(crowd.holding(), holding + 1);
        } else {
            EXPECT_EQ(evicted, places[static_cast<size_t>(c.evicted)]);
            EXPECT_EQ(crowd.holding(), holding) << "one out, one in";
            EXPECT_FALSE(crowd.read_whole(evicted)) << "an evicted announcement is never applied";
        }
        EXPECT_LE(crowd.holding(), kMaxAnnouncementsInReading);
    }
}

// Evicted readers still ending count: while as many run as allowed, no reader
// starts; as each one ends, another may.
TEST(IntakeCrowd, ReadersStillEndingCount) {
    IntakeCrowd crowd;
    std::vector<IntakeCrowd::Place> evicted_places;
    fill(&crowd, 1, 16, 4);
    while (crowd.has_room_for_reader() && evicted_places.size() <= kMaxIntakeReaders) {
        IntakeCrowd::Place evicted;
        ASSERT_NE(crowd.admit(address(2, static_cast<unsigned>(evicted_places.size() % 200 + 1)), &evicted),
                  IntakeCrowd::kNoPlace);
        ASSERT_NE(evicted, IntakeCrowd::kNoPlace);
        evicted_places.push_back(evicted);
    }
    EXPECT_EQ(crowd.readers(), kMaxIntakeReaders);
    EXPECT_EQ(evicted_places.size(), kMaxIntakeReaders - kMaxAnnouncementsInReading);
    EXPECT_EQ(crowd.holding(), kMaxAnnouncementsInReading);
    crowd.leave(evicted_places.front());
    EXPECT_TRUE(crowd.has_room_for_reader());
    EXPECT_EQ(crowd.holding(), kMaxAnnouncementsInReading) << "an evicted place held nothing";
}

// ---- the listener ------------------------------------------------------------------

class IntakeCrowdTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        standin::shorten_wait(60000, 300);  // workers left waiting on a test's client
    }
    WinsockSession winsock;
};

std::string announce(const std::string& bus_id) { return announcement_bytes({bus_id}); }

const std::string kDeviceListRequest = op_header_bytes(0x8005);

bool closed_by_service(SOCKET s, DWORD timeout_ms) {
    bool closed = false;
    read_until_end(s, timeout_ms, &closed);
    return closed;
}

// Whether the service still reads `s` as an announcement: a device announced
// on it gets its device-list request.
bool still_read(SOCKET s, const std::string& bus_id) {
    return send_all(s, announce(bus_id)) && read_exactly(s, 8, 5000) == kDeviceListRequest;
}

// Hosts and how many silent connections come from each, in order of arrival.
struct Hosts {
    std::string host;
    size_t connections;
};

// Connections that send nothing, in the order `layout` gives; each is in the
// intake before the next connects. False when one is not.
bool silent_crowd(ProbedListener& listener, const std::vector<Hosts>& layout, std::vector<SOCKET>* silent) {
    for (const Hosts& hosts : layout) {
        for (size_t i = 0; i < hosts.connections; ++i) {
            const size_t reading = listener.in_reading();
            silent->push_back(connect_from(hosts.host.c_str(), listener.listening_port()));
            if (silent->back() == INVALID_SOCKET ||
                !wait_until([&] { return listener.in_reading() == reading + 1; })) {
                ADD_FAILURE() << "connection " << silent->size() - 1 << " from " << hosts.host << " not in the intake";
                return false;
            }
        }
    }
    return true;
}

// `count` hosts 127.0.<net>.1, 127.0.<net>.2, ... with `each` connections.
std::vector<Hosts> hosts_in(unsigned net, size_t count, size_t each) {
    std::vector<Hosts> layout;
    for (size_t i = 1; i <= count; ++i) layout.push_back({"127.0." + std::to_string(net) + "." + std::to_string(i), each});
    return layout;
}

std::vector<Hosts> operator+(std::vector<Hosts> a, const std::vector<Hosts>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void close_all(const std::vector<SOCKET>& sockets) {
    for (SOCKET s : sockets)
        if (s != INVALID_SOCKET) closesocket(s);
}

// A newcomer whose place the intake must make: it is served, the connection
// that has waited longest among those that may go is closed, and the others
// are still read.
TEST_F(IntakeCrowdTest, ANewcomerIsServedAndTheLongestWaitingGoes) {
    struct Case {
        const char* what;
        std::vector<Hosts> crowd;
        const char* newcomer;
        size_t closed;     // index in the crowd of the connection that goes
        size_t kept;       // one that stays, though it waited longer or as long
    };
    const Case cases[] = {
        {"64 from 16 hosts, a newcomer from another host: the longest-waiting of all goes",
         hosts_in(1, 16, 4), "127.0.0.2", 0, 1},
        {"a host at its share: its own longest-waiting goes, not an older one of another host",
         std::vector<Hosts>{{"127.0.1.1", 1}, {"127.0.1.2", 4}}, "127.0.1.2", 1, 0},
        {"the intake full: the host holding the most loses its longest-waiting, not the oldest of all",
         std::vector<Hosts>{{"127.0.1.1", 1}, {"127.0.1.2", 4}} + hosts_in(2, 19, 3) +
             std::vector<Hosts>{{"127.0.3.1", 2}},
         "127.0.0.2", 1, 0},
        {"the intake full, the newcomer's own host holding the most: its own goes",
         std::vector<Hosts>{{"127.0.1.1", 1}, {"127.0.1.2", 3}} + hosts_in(2, 30, 2), "127.0.1.2", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProbedListener listener;
        ASSERT_NE(listener.start(), -1);
        std::vector<SOCKET> crowd;
        if (!silent_crowd(listener, c.crowd, &crowd)) {
            close_all(crowd);
            continue;
        }

        SOCKET newcomer = connect_from(c.newcomer, listener.listening_port());
        ASSERT_NE(newcomer, INVALID_SOCKET);
        ASSERT_TRUE(send_all(newcomer, announce("1-1")));
        EXPECT_EQ(read_exactly(newcomer, 8, 5000), kDeviceListRequest) << "the newcomer is served";
        EXPECT_TRUE(closed_by_service(crowd[c.closed], 2000)) << "connection " << c.closed << " goes, long before its deadline";
        EXPECT_TRUE(still_read(crowd[c.kept], "9-1")) << "connection " << c.kept << " stays";
        close_all(crowd);
        closesocket(newcomer);
    }
}

// Devices that never get plugged in, from 8 addresses (each its share of 16,
// the last the 15 places left), hold every place a listener has: a ninth
// client's device is served all the same, and the device that waited longest
// without being plugged in makes room for it.
TEST_F(IntakeCrowdTest, DevicesNeverPluggedInKeepNoClientOut) {
    ProbedListener listener;
    ASSERT_NE(listener.start(), -1);
    const unsigned short port = listener.listening_port();
    std::vector<SOCKET> crowd;
    size_t announced = 0;
    for (unsigned host = 1; host <= 8; ++host) {
        std::vector<std::string> bus_ids;
        for (size_t i = 0; i < kDefaultMaxDevicesPerClient && announced < kMaxLiveDevices; ++i, ++announced) {
            char bus_id[16];
            std::snprintf(bus_id, sizeof bus_id, "%u-%02u", host, (unsigned)i);  // no one a prefix of another
            bus_ids.push_back(bus_id);
        }
        crowd.push_back(connect_from(("127.0.5." + std::to_string(host)).c_str(), port));
        ASSERT_NE(crowd.back(), INVALID_SOCKET);
        ASSERT_TRUE(send_all(crowd.back(), announcement_bytes(bus_ids)));
        // Its first device's list request, never answered: the others wait for their turn.
        ASSERT_EQ(read_exactly(crowd.back(), 8, 5000), kDeviceListRequest) << "host " << host;
    }
    ASSERT_TRUE(wait_until([&] { return listener.registered() == kMaxLiveDevices; })) << listener.registered();

    SOCKET newcomer = connect_from("127.0.0.2", port);
    ASSERT_NE(newcomer, INVALID_SOCKET);
    ASSERT_TRUE(send_all(newcomer, announce("9-1")));
    EXPECT_EQ(read_exactly(newcomer, 8, 5000), kDeviceListRequest) << "the newcomer is served";
    EXPECT_TRUE(listener.has_device("9-1"));
    EXPECT_FALSE(listener.has_device("1-00")) << "the device that waited longest made room";
    EXPECT_TRUE(closed_by_service(crowd[0], 5000)) << "and its connection, whose session it held, was closed";
    EXPECT_TRUE(listener.has_device("2-00")) << "the others stay";
    close_all(crowd);
    closesocket(newcomer);
}

// A listener whose reader threads a test can count, those still ending included.
class CountedListener : public ProbedListener {
public:
    size_t readers() const { return intake_readers(); }
};

// The readers that made room cannot end while the test holds them (in their
// closing of the connection): no more than kMaxIntakeReaders run, and no
// connection is accepted meanwhile; it waits in the backlog and is served
// once they end.
TEST_F(IntakeCrowdTest, ReaderThreadsStayBoundedWhileThoseThatMadeRoomCannotEnd) {
    static std::atomic<bool> hold;
    static std::atomic<unsigned> held;
    static std::thread::id test_thread;
    hold = true;
    held = 0;
    test_thread = std::this_thread::get_id();
    standin::set_call_hook([](const char* function) {
        if (!hold || std::strcmp(function, "closesocket") != 0 || std::this_thread::get_id() == test_thread) return;
        ++held;
        while (hold) Sleep(1);
    });
    std::vector<SOCKET> crowd;
    {
        CountedListener listener;
        ASSERT_NE(listener.start(), -1);
        const unsigned short port = listener.listening_port();
        ASSERT_TRUE(silent_crowd(listener, hosts_in(1, 16, 4), &crowd));
        for (unsigned i = 0; i < kMaxIntakeReaders - kMaxAnnouncementsInReading; ++i) {
            crowd.push_back(connect_local(port, address(2, i / 4 + 1)));
            ASSERT_NE(crowd.back(), INVALID_SOCKET);
            ASSERT_TRUE(wait_until([&] { return held == i + 1; })) << "connection " << crowd.size() << " made room";
        }
        EXPECT_TRUE(wait_until([&] { return listener.readers() == kMaxIntakeReaders; })) << listener.readers();
        EXPECT_EQ(listener.in_reading(), kMaxAnnouncementsInReading);
        EXPECT_EQ(standin::call_count("accept"), kMaxIntakeReaders) << "the loop waits before its next accept";

        SOCKET waiting = connect_from("127.0.0.2", port);  // into the backlog
        ASSERT_NE(waiting, INVALID_SOCKET);
        ASSERT_TRUE(send_all(waiting, announce("1-1")));
        // Nothing to wait for if the bound holds; a missing bound shows within this at once.
        EXPECT_FALSE(wait_until([] { return standin::call_count("accept") > kMaxIntakeReaders; }, 300))
            << "accepted while every reader runs";
        EXPECT_LE(listener.readers(), kMaxIntakeReaders);

        hold = false;
        EXPECT_EQ(read_exactly(waiting, 8, 5000), kDeviceListRequest) << "served once the readers ended";
        closesocket(waiting);
    }
    standin::set_call_hook(nullptr);
    close_all(crowd);
}

// Silent connections keep coming from 100 addresses, several hundred a second,
// while a well-behaved client comes: it is served. (A flood faster than the
// accept loop overflows the listen backlog, and the system makes every
// connection beyond it, the client's too, wait a second for its next SYN: no
// service can do better than its accept loop's pace.)
TEST_F(IntakeCrowdTest, AClientIsServedWhileSilentConnectionsKeepComing) {
    CountedListener listener;
    ASSERT_NE(listener.start(), -1);
    const unsigned short port = listener.listening_port();
    std::atomic<bool> flooding{true};
    std::atomic<size_t> opened{0};
    std::thread flood([&] {
        // Each kept open to the end: a port the system gave again would meet
        // the service's side of an earlier connection on it, still in
        // TIME_WAIT, and that connect would be a second late.
        std::vector<SOCKET> open;
        for (unsigned i = 0; flooding && open.size() < 5000; ++i) {
            Sleep(2);  // the flood's pace
            SOCKET s = connect_local(port, address(3, i % 100 + 1));
            if (s == INVALID_SOCKET) continue;
            open.push_back(s);
            ++opened;
        }
        close_all(open);
    });
    EXPECT_TRUE(wait_until([&] { return opened >= 300; }, 30000)) << "the intake full and making room";
    const auto start = std::chrono::steady_clock::now();
    SOCKET client = connect_from("127.0.0.2", port);
    EXPECT_NE(client, INVALID_SOCKET);
    EXPECT_TRUE(send_all(client, announce("1-1")));
    EXPECT_EQ(read_exactly(client, 8, 5000), kDeviceListRequest) << "served during the flood";
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const size_t opened_by_then = opened;
    EXPECT_LE(listener.in_reading(), kMaxAnnouncementsInReading);
    EXPECT_LE(listener.readers(), kMaxIntakeReaders);
    flooding = false;
    flood.join();
    std::printf("served after %.1f ms, during a flood of %zu silent connections from 100 addresses\n", ms,
                opened_by_then);
    closesocket(client);
}

}  // namespace
