// Shared pieces of the host tests: a fixture that puts the stand-in back to its
// defaults around each test, a scratch folder, and small socket helpers.
#pragma once

#include "kestro/listener/kestro_rdp.h"
#include "log/event_log.h"
#include "standin/fakes/standin_control.h"
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace peers {

// A fresh folder under the system's temporary folder, removed with its files.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    const std::string& host() const { return host_; }
    std::string windows() const { return standin::windows_path(host_); }
    std::string file(const std::string& name) const { return host_ + "/" + name; }

private:
    std::string host_;
};

// The log throttles' clock in a test's hand for the life of the object. It
// starts past every interval begun before it (real clock or an earlier
// test's), so no earlier line holds back this test's, and moves only when told.
class ThrottleClock {
public:
    ThrottleClock();
    ~ThrottleClock();  // the real clock again
    ThrottleClock(const ThrottleClock&) = delete;
    ThrottleClock& operator=(const ThrottleClock&) = delete;
    void advance(ULONGLONG milliseconds);
    // Just past the throttles' interval, so that every one of them is over.
    void next_interval();
};

// Resets the stand-in before and after each test.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override { standin::reset(); }
    void TearDown() override { standin::reset(); }
};

// The socket helpers shared with the portable tests (connect_local, send_all,
// read_until_end, SocketPair, ...) are in support/scripted_client.h.

// An announcement record naming `bus_id` (at most 32 characters), zeros elsewhere.
AnnouncementRecord announcement_for(const std::string& bus_id);

// A client address (host order) from its dotted text.
ClientAddress client_at(const char* ip);

// A registered device that runs nothing and never ends on its own; it adds its
// bus identifier to `deleted` (when given) as it is deleted. It was announced
// by `client` (127.0.0.1 unless given), on a connection that has ended when
// `connection_ended`.
class StubDevice : public CUImportedDeviceBase {
public:
    explicit StubDevice(const std::string& bus_id, std::vector<std::string>* deleted = nullptr,
                        const char* client = "127.0.0.1", bool connection_ended = false);
    ~StubDevice() override;
    int start() override { return 0; }
    int stop() override { return 0; }
    // Marks it plugged in (port 0), so that no newcomer's device pushes it out.
    StubDevice* plugged() {
        control_->admission.activity.port = 0;
        return this;
    }
    // Counts it against the share of the client certificate `sha256` (a TLS
    // client's), not its address's.
    StubDevice* of_certificate(const std::array<uint8_t, 32>& sha256) {
        connection_.owner.by_certificate = true;
        connection_.owner.certificate_sha256 = sha256;
        return this;
    }

private:
    std::vector<std::string>* deleted_;
};

// A listener whose registry, accepted socket and intake a test can reach. It
// listens on a free port the system chooses (listening_port() tells which)
// unless given one.
class ProbedListener : public KestroRDP {
public:
    explicit ProbedListener(unsigned short port = 0);
    // Runs the announcement intake on `s`, which it then owns, as the accept thread would.
    int intake_on(SOCKET s);
    void register_device(CUImportedDeviceBase* device) { add_device(device); }
    size_t registered() const;
    // Whether a device with exactly this bus identifier is registered (not one
    // that merely begins with it, as the intake's replacement matches).
    bool has_device(const char* bus_id) const;
    // The registered devices' bus identifiers, in registry order.
    std::vector<std::string> bus_ids() const;
    SOCKET accepted() const { return accepted_socket_; }
    // How many connections' announcements are being read or applied.
    size_t in_reading() const { return readers_in_flight(); }
};

// The service's watch of the policy, run as its wait loop runs it, for a
// test's listener, for the life of the object.
class WatchLoop {
public:
    explicit WatchLoop(KestroBase* listener);
    ~WatchLoop();
    WatchLoop(const WatchLoop&) = delete;
    WatchLoop& operator=(const WatchLoop&) = delete;

private:
    HANDLE stop_;
    std::atomic<bool> armed_{false};
    std::thread thread_;
};

// The service's fixed port 9527, for a test that runs the whole service: a
// network of the test's own (the creating thread and the threads it starts
// from then on) where the system allows one; otherwise the machine's network,
// with a lock file held for the life of the object so that such tests in other
// processes wait for each other.
class OwnServicePort {
public:
    OwnServicePort();
    ~OwnServicePort();
    OwnServicePort(const OwnServicePort&) = delete;
    OwnServicePort& operator=(const OwnServicePort&) = delete;
    bool own_network() const { return own_network_; }

private:
    bool own_network_ = false;
    int lock_fd_ = -1;
};

// Windows Sockets started for the life of the object.
class WinsockSession {
public:
    WinsockSession();
    ~WinsockSession();
};

// The service's program as the service control manager starts it (for
// standin::ScmProcess).
int run_service_process();

// A test of the whole service: the service's port to itself, Windows Sockets,
// and a scratch folder that holds the service's executable (and so its log).
class WholeServiceTest : public StandinTest {
protected:
    void SetUp() override;
    OwnServicePort service_port;  // before anything that starts a thread
    WinsockSession winsock;
    ScratchFolder folder;
};

// A socket bound to `source` (any 127/8 address: loopback takes them all)
// connected to 127.0.0.1:port, or INVALID_SOCKET: a second client host.
SOCKET connect_from(const char* source, unsigned short port);

// True when something accepts connections on 127.0.0.1:port.
bool port_accepts(unsigned short port);
// Waits until something accepts connections on 127.0.0.1:port.
bool wait_until_port_accepts(unsigned short port, DWORD timeout_ms = 5000);
// Polls `condition` until it holds; false after `timeout_ms`.
bool wait_until(const std::function<bool()>& condition, DWORD timeout_ms = 5000);
// Reads exactly `n` bytes; fewer when the connection ends or `timeout_ms` passes
// between two arrivals.
std::string read_exactly(SOCKET s, size_t n, DWORD timeout_ms = 10000);

// The events with `id` recorded since `from` (an index into
// standin::recorded_events()), each as its inserts joined by '|'.
std::vector<std::string> events_since(size_t from, EventId id);

std::string read_file(const std::string& host_path);
void write_file(const std::string& host_path, const std::string& contents);
bool file_exists(const std::string& host_path);
long file_size(const std::string& host_path);

}  // namespace peers
