// The intake under a crowd: connections that send nothing, from many client
// addresses, while well-behaved clients come. Each address keeps a small share
// of the connections in reading; when a share or the whole intake is full, the
// connection that has waited longest goes, not the newcomer.
#include "host/host_fixture.h"
#include "kestro/kestro_rdp.h"
#include "peers/scripted_client.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace peers;

namespace {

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
        EXPECT_TRUE(closed_by_service(crowd[c.closed], 5000)) << "connection " << c.closed << " goes";
        EXPECT_TRUE(still_read(crowd[c.kept], "9-1")) << "connection " << c.kept << " stays";
        close_all(crowd);
        closesocket(newcomer);
    }
}

}  // namespace
