#include "host/host_fixture.h"

#include "log/event_log.h"
#include "log/report_throttle.h"
#include "kestro/service_host/service.h"
#include "kestro/listener/shared_connection.h"
#include "peers/scripted_client.h"
#include "policy_watch/policy_watch.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace peers {

namespace {

// Every host test fails when a call reached a handle or socket value that was
// not open: on Windows the value may by then name another object (another
// client's socket, another device's event).
class ClosedHandleCheck : public ::testing::EmptyTestEventListener {
    // Cleared at each start, so uses recorded during an earlier test are not blamed on this one.
    void OnTestStart(const ::testing::TestInfo&) override { standin::clear_closed_handle_uses(); }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::string calls;
        for (const std::string& call : standin::closed_handle_uses()) calls += "\n  " + call;
        // Puts each recorded call on its own indented line, so one failure lists them all; an
        // empty list passes.
        EXPECT_TRUE(calls.empty()) << "calls on values that were not open:" << calls;
    }
};

// Runs during static initialisation, so the listener is appended once per test binary before any
// test runs; the test framework takes ownership of the listener.
const bool kClosedHandleCheckInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ClosedHandleCheck);
    return true;
}();

}  // namespace

namespace {
// Far beyond any tick count of the real clock (2^42 ms is 139 years), and only ever moved forward.
std::atomic<ULONGLONG> g_throttle_now{1ULL << 42};
// What the throttles call instead of the real tick count while a ThrottleClock lives; being
// atomic, it can be read from service threads while a test advances it.
ULONGLONG throttle_now() { return g_throttle_now.load(); }
}  // namespace

ThrottleClock::ThrottleClock() {
    // Advanced before the clock is installed, so the throttles' first reading already lies more
    // than one interval past any earlier reading of this counter.
    next_interval();
    report_throttle_set_clock(&throttle_now);
    event_throttle_set_clock(&throttle_now);
}
ThrottleClock::~ThrottleClock() {
    // The counter is not reset, so a later ThrottleClock still starts ahead of every reading taken
    // under this one.
    report_throttle_set_clock(nullptr);
    event_throttle_set_clock(nullptr);
}
void ThrottleClock::advance(ULONGLONG milliseconds) { g_throttle_now += milliseconds; }
void ThrottleClock::next_interval() { advance(kReportThrottleIntervalMs + 1); }

ScratchFolder::ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nxr-test-XXXXXX").string();
    // mkdtemp rewrites the trailing X characters in place, so it is handed the string's own
    // writable storage.
    char* made = mkdtemp(&pattern[0]);
    // On failure host_ stays empty, which the destructor takes to mean there is nothing to remove.
    host_ = made ? made : "";
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    // The error_code overload keeps remove_all from throwing out of a destructor; a removal that
    // fails is ignored.
    if (!host_.empty()) std::filesystem::remove_all(host_, ignored);
}

AnnouncementRecord announcement_for(const std::string& bus_id) {
    AnnouncementRecord record{};
    // Copies at most kBusIdSize bytes and adds no terminator: a shorter id is followed by the
    // record's zeros, while an id that fills the field has no NUL inside it.
    std::memcpy(record.bytes + kBusIdOffset, bus_id.data(), std::min(bus_id.size(), kBusIdSize));
    return record;
}

namespace {
// The connection record ProbedListener gives its base, with every field zero.
const ConnectionRecord kNoConnection = {};
// The base copies the records before the temporaries end.
const AnnouncementRecord* address_of(const AnnouncementRecord& record) { return &record; }
const ConnectionRecord* address_of(const ConnectionRecord& record) { return &record; }

// A connection with no socket whose client and owner both sit at the parsed address, and whose
// share is marked closed when `ended` is set, so code that checks the share sees an ended
// connection.
ConnectionRecord stub_connection(const char* client, bool ended) {
    ConnectionRecord record = {};
    record.socket = INVALID_SOCKET;
    record.client = client_at(client);
    record.owner.address = record.client.address;  // plain: its share is its address
    record.share = std::make_shared<SharedConnection>(INVALID_SOCKET);
    if (ended) record.share->mark_closed();
    return record;
}
}  // namespace

ClientAddress client_at(const char* ip) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    ClientAddress client;
    if (std::sscanf(ip, "%u.%u.%u.%u", &a, &b, &c, &d) == 4) client.address = a << 24 | b << 16 | c << 8 | d;
    return client;
}

StubDevice::StubDevice(const std::string& bus_id, std::vector<std::string>* deleted, const char* client,
                       bool connection_ended)
    : CUImportedDeviceBase(address_of(announcement_for(bus_id)),
                           address_of(stub_connection(client, connection_ended))),
      deleted_(deleted) {}

StubDevice::~StubDevice() {
    // Reads the bus identifier from the device's own copy of the announcement; the vector it
    // writes to must outlive the device.
    if (deleted_ != nullptr) deleted_->push_back(bus_id_of(announcement()).text);
}

// An auto-reset event, created unsignalled in the initialiser list so that it exists before the
// thread that waits on it starts.
WatchLoop::WatchLoop(KestroBase* listener) : stop_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
    thread_ = std::thread([this, listener] {
        PolicyWatch watch;
        // Slot 0 holds the stop event and slot 1 the watch's event; when both are signalled the
        // wait reports the lower slot, so a stop wins over a pending change.
        const HANDLE events[2] = {stop_, watch.event()};
        armed_ = true;
        for (;;) {
            // The timeout is asked of the watch on each pass, so a timeout means the watch is due
            // a poll.
            const DWORD result = WaitForMultipleObjects(2, events, FALSE, watch.wait_ms());
            // Any other result, whether the stop event, a failed wait or an abandoned handle, ends
            // the loop.
            if (result == WAIT_OBJECT_0 + 1)
                watch.changed(listener);
            else if (result == WAIT_TIMEOUT)
                watch.poll(listener);
            else
                break;
        }
    });
    // Returns only after the thread has built its PolicyWatch, so a change the test makes
    // afterwards falls under the watch; wait_until gives up after its default timeout.
    wait_until([this] { return armed_.load(); });
}

WatchLoop::~WatchLoop() {
    // Signalling before the join lets the loop leave its wait, and the handle is closed only once
    // no thread can still use it.
    SetEvent(stop_);
    thread_.join();
    CloseHandle(stop_);
}

ProbedListener::ProbedListener(unsigned short port) : KestroRDP(&kNoConnection, port) {}

int ProbedListener::intake_on(SOCKET s) {
    // Stores the socket where the accept path would, so accepted() reports it, and then runs the
    // same intake on it.
    accepted_socket_ = s;
    return announcement_intake();
}

bool ProbedListener::has_device(const char* bus_id) const {
    // Each reader of the registry takes registry_lock_, so a read sees a consistent list while
    // other threads change it.
    std::lock_guard<std::mutex> guard(registry_lock_);
    for (const CUImportedDeviceBase* d : devices_)
        if (std::strcmp(bus_id_of(d->announcement()).text, bus_id) == 0) return true;
    return false;
}

size_t ProbedListener::registered() const {
    std::lock_guard<std::mutex> guard(registry_lock_);
    return devices_.size();
}

std::vector<std::string> ProbedListener::bus_ids() const {
    std::lock_guard<std::mutex> guard(registry_lock_);
    std::vector<std::string> ids;
    for (const CUImportedDeviceBase* d : devices_) ids.push_back(bus_id_of(d->announcement()).text);
    return ids;
}

OwnServicePort::OwnServicePort() : own_network_(standin::use_own_network()) {
    // With a network of the test's own, port 9527 cannot clash with other processes, so no lock is
    // taken.
    if (own_network_) return;
    const std::string path = (std::filesystem::temp_directory_path() / "nxr-test-port-9527.lock").string();
    lock_fd_ = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);  // flock needs no write access
    EXPECT_GE(lock_fd_, 0) << "no private network and no lock file " << path;
    if (lock_fd_ >= 0) {
        // LOCK_EX blocks until every other process holding the lock has closed its descriptor.
        EXPECT_EQ(flock(lock_fd_, LOCK_EX), 0) << path;
    }
}

OwnServicePort::~OwnServicePort() {
    if (lock_fd_ >= 0) close(lock_fd_);  // also releases the lock
}

WinsockSession::WinsockSession() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}

WinsockSession::~WinsockSession() { WSACleanup(); }

int run_service_process() {
    // kestro_main takes mutable argument strings, so the program name is a writable array and argv
    // ends with a null entry.
    char program[] = "nxrservice";
    char* argv[] = {program, nullptr};
    return kestro_main(1, argv);
}

void WholeServiceTest::SetUp() {
    StandinTest::SetUp();
    // The executable's path points into the scratch folder, so whatever the service places beside
    // its executable lands there.
    standin::set_module_path(folder.windows() + "\\nxrservice.exe");
}

SOCKET connect_from(const char* source, unsigned short port) {
    // Binding to another 127/8 address lets one machine act as several client hosts.
    return connect_local(port, client_at(source).address);
}

bool port_accepts(unsigned short port) {
    // Connecting and closing at once is the whole probe, so the listener sees a connection that
    // ends without data.
    SOCKET s = connect_local(port);
    if (s == INVALID_SOCKET) return false;
    closesocket(s);
    return true;
}

bool wait_until_port_accepts(unsigned short port, DWORD timeout_ms) {
    // Polls every 10 ms and checks once more after the timeout, so a port that opens on the last
    // tick still counts; a timeout of 0 gives a single check.
    for (DWORD waited = 0; waited < timeout_ms; waited += 10) {
        if (port_accepts(port)) return true;
        Sleep(10);
    }
    return port_accepts(port);
}

bool wait_until(const std::function<bool()>& condition, DWORD timeout_ms) {
    // With the default of 5000 ms this makes about 1000 polls 5 ms apart, plus a final check after
    // the timeout.
    for (DWORD waited = 0; waited < timeout_ms; waited += 5) {
        if (condition()) return true;
        Sleep(5);
    }
    return condition();
}

std::string read_exactly(SOCKET s, size_t n, DWORD timeout_ms) {
    // SO_RCVTIMEO bounds each recv rather than the whole read, so a slow trickle of bytes can take
    // longer than timeout_ms in all; the timeout also stays set on the socket afterwards.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
    std::string data(n, '\0');
    size_t got = 0;
    while (got < n) {
        int r = recv(s, &data[got], (int)(n - got), 0);
        // Zero means the peer closed, and a negative result means a timeout or an error; either
        // way the string is cut to the bytes received so far.
        if (r <= 0) break;
        got += (size_t)r;
    }
    data.resize(got);
    return data;
}

std::vector<std::string> events_since(size_t from, EventId id) {
    std::vector<std::string> found;
    // Works on a copy of the log, so events recorded meanwhile do not disturb the loop; a `from`
    // past the end yields nothing.
    const std::vector<standin::RecordedEvent> all = standin::recorded_events();
    for (size_t i = from; i < all.size(); ++i) {
        if (all[i].id != static_cast<DWORD>(id)) continue;
        std::string joined;
        // Inserts "a" and "b" give "a|b", and an event with no inserts gives an empty string.
        for (const std::string& insert : all[i].inserts) joined += (joined.empty() ? "" : "|") + insert;
        found.push_back(joined);
    }
    return found;
}

std::string read_file(const std::string& host_path) {
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(host_path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& host_path, const std::string& contents) {
    // trunc replaces any previous contents, and binary mode writes newlines unchanged.
    std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
    out << contents;
}

bool file_exists(const std::string& host_path) { return std::filesystem::exists(host_path); }

long file_size(const std::string& host_path) {
    std::error_code error;
    auto size = std::filesystem::file_size(host_path, error);
    // Returns -1 for a missing or unreadable file, so a test can tell absence from an empty file.
    return error ? -1 : (long)size;
}

}  // namespace peers


