// The listener: listen, the accept loop, destruction order, and that no thread
// touches a listener once its destruction has returned.
#include "host/device_scripts.h"
#include "host/host_fixture.h"
#include "peers/scripted_client.h"
#include "kestro/listener/kestro_rdp.h"
#include "kestro/service_host/service.h"
#include "log/log.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace peers;

namespace {

const ConnectionRecord kNoConnection = {};

// What the destroying thread saw, in order.
struct Journal {
    unsigned short port = 0;  // the listener's, looked at as each device goes
    std::mutex lock;
    std::vector<std::string> entries;
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> guard(lock);
        entries.push_back(entry);
    }
};

class RecordingDevice : public CUImportedDeviceBase {
public:
    RecordingDevice(const char* bus_id, Journal* journal)
        : CUImportedDeviceBase(announcement_for(bus_id), &kNoConnection), journal_(journal) {}
    ~RecordingDevice() override {
        stop();
        journal_->add(std::string("delete ") + bus_id() + (port_accepts(journal_->port) ? " listening" : " closed") +
                      " running=" + std::to_string(g_kestro_running.load()));
    }
    int start() override { return 0; }
    int stop() override {
        control_->stop_flag = 1;
        return 0;
    }
    const char* bus_id() const { return reinterpret_cast<const char*>(announcement_.bytes + kBusIdOffset); }

private:
    static const AnnouncementRecord* announcement_for(const char* bus_id) {
        static thread_local AnnouncementRecord record;
        record = AnnouncementRecord{};
        std::strncpy(reinterpret_cast<char*>(record.bytes + kBusIdOffset), bus_id, kBusIdSize);
        return &record;
    }
    Journal* journal_;
};

class ListenerTest : public StandinTest {
protected:
    WinsockSession winsock;
};

TEST_F(ListenerTest, PortTakenMeansNoThreadAndNothingToClose) {
    SOCKET squatter = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(squatter, 1), 0);
    int length = sizeof address;
    ASSERT_EQ(getsockname(squatter, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const unsigned short taken = ntohs(address.sin_port);
    {
        ProbedListener listener(taken);
        EXPECT_EQ(listener.start(), -1);
        EXPECT_EQ(standin::call_count("CreateThread"), 0u);
        EXPECT_EQ(standin::call_count("closesocket"), 1u) << "the socket that could not bind";
    }
    EXPECT_EQ(standin::call_count("closesocket"), 1u) << "destruction closes nothing more";
    EXPECT_TRUE(port_accepts(taken));
    closesocket(squatter);
}

// A socket bound to `address` (dotted; null: every address) and `port`, after
// setting `option` (SO_REUSEADDR or SO_EXCLUSIVEADDRUSE; 0: none): the socket,
// or INVALID_SOCKET with *error set to the bind's error.
SOCKET bound_socket(const char* address, unsigned short port, int option, int* error) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const BOOL on = TRUE;
    sockaddr_in where = {};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = address == nullptr ? htonl(INADDR_ANY) : htonl(client_at(address).address);
    if (s == INVALID_SOCKET ||
        (option != 0 && setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&on), sizeof on) != 0) ||
        bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        *error = WSAGetLastError();
        if (s != INVALID_SOCKET) closesocket(s);
        return INVALID_SOCKET;
    }
    *error = 0;
    return s;
}

// While the listener holds its port, no other socket binds it, on any address
// and with any option: what connects to the port reaches the service alone.
TEST_F(ListenerTest, NoOtherSocketBindsTheListenersPort) {
    ProbedListener listener;
    ASSERT_NE(listener.start(), -1);
    const unsigned short port = listener.listening_port();
    struct Case {
        const char* address;
        int option;
        int error;  // as Windows answers a bind beside an exclusive one
    };
    const Case cases[] = {
        {"127.0.0.1", 0, WSAEACCES},
        {"127.0.0.1", SO_REUSEADDR, WSAEACCES},
        {"127.0.0.1", SO_EXCLUSIVEADDRUSE, WSAEACCES},
        {nullptr, 0, WSAEADDRINUSE},
        {nullptr, SO_REUSEADDR, WSAEACCES},
        {nullptr, SO_EXCLUSIVEADDRUSE, WSAEADDRINUSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address ? c.address : "every address") + ", option " + std::to_string(c.option));
        int error = 0;
        SOCKET squatter = bound_socket(c.address, port, c.option, &error);
        EXPECT_EQ(squatter, INVALID_SOCKET) << "bound beside the listener";
        EXPECT_EQ(error, c.error);
        if (squatter != INVALID_SOCKET) closesocket(squatter);
    }
    EXPECT_TRUE(port_accepts(port));
}

// A program that bound the port on one address before the listener makes the
// listener fail, rather than share the port with it.
TEST_F(ListenerTest, APortTakenOnOneAddressIsNotShared) {
    ScratchFolder folder;
    standin::set_module_path(folder.windows() + "\\nxrservice.exe");
    log_init();
    for (int option : {0, SO_REUSEADDR}) {
        SCOPED_TRACE(option);
        int error = 0;
        SOCKET squatter = bound_socket("127.0.0.1", 0, option, &error);
        ASSERT_NE(squatter, INVALID_SOCKET) << error;
        ASSERT_EQ(listen(squatter, 1), 0);
        sockaddr_in address = {};
        int length = sizeof address;
        ASSERT_EQ(getsockname(squatter, reinterpret_cast<sockaddr*>(&address), &length), 0);
        ProbedListener listener(ntohs(address.sin_port));
        const intptr_t started = listener.start();
        // Gone before the listener is: a listener that shared the port would
        // wake its accept loop with a connection the squatter takes.
        closesocket(squatter);
        EXPECT_EQ(started, -1) << "the listener shares its port with another program";
    }
    log_close();
    const std::string logged = read_file(folder.file(kLogFileName));
    EXPECT_EQ(count_of(logged, "cannot be taken (error 10048): another program holds it, on some address or all; the "
                               "service does not listen\n"),
              2u)
        << logged;
}

// The service's listener takes the service's port; a creator that asks for
// port 0 gets a free one, and learns which.
TEST_F(ListenerTest, TheServicesListenerTakesPort9527AndOthersThePortTheyAskFor) {
    OwnServicePort service_port;
    KestroBase* listener = nullptr;
    ASSERT_NE(start_listener(&kNoConnection, &listener), -1);
    EXPECT_EQ(listener->listening_port(), 9527);
    EXPECT_TRUE(port_accepts(9527));
    delete listener;
    EXPECT_FALSE(port_accepts(9527));

    listener = nullptr;
    ASSERT_NE(start_listener(&kNoConnection, &listener, 0), -1);
    const unsigned short chosen = listener->listening_port();
    EXPECT_NE(chosen, 0);
    EXPECT_NE(chosen, 9527);
    EXPECT_TRUE(port_accepts(chosen));
    EXPECT_FALSE(port_accepts(9527));
    delete listener;
    EXPECT_FALSE(port_accepts(chosen));
}

TEST_F(ListenerTest, CandidatesAreTriedInOrderUntilOneBinds) {
    struct Case {
        const char* what;
        const char* failing;
        unsigned nth;
        intptr_t started;       // -1, or 1 for a thread
        unsigned sockets;       // socket() calls
        unsigned closed;        // closesocket() calls inside listen
    };
    const Case cases[] = {
        {"first socket() fails", "socket", 1, 1, 2, 0},
        {"first bind() fails", "bind", 1, 1, 2, 1},
        {"the first socket cannot be made exclusive", "setsockopt", 1, 1, 2, 1},
        {"every bind() fails", "bind", 1, -1, 3, 3},
        {"listen() fails on the bound socket: later candidates are not tried", "listen", 1, -1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::reset();
        standin::set_extra_address_candidates(2);  // three candidates
        standin::fail_call(c.failing, c.nth, WSAEADDRINUSE, std::string(c.what) == "every bind() fails" ? 3u : 1u);
        ProbedListener listener;
        intptr_t started = listener.start();
        EXPECT_EQ(started == -1 ? -1 : 1, c.started);
        EXPECT_EQ(standin::call_count("socket"), c.sockets);
        EXPECT_EQ(standin::call_count("closesocket"), c.closed);
        EXPECT_EQ(listener.listening_port() != 0, c.started == 1);
        if (c.started == 1) {
            EXPECT_TRUE(port_accepts(listener.listening_port()));
        }
    }
}

TEST_F(ListenerTest, WithoutItsThreadTheListenerOnlyHoldsThePortUntilDestroyed) {
    standin::fail_call("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);
    unsigned before_destruction = 0;
    unsigned short port = 0;
    {
        ProbedListener listener;
        EXPECT_EQ(listener.start(), 0) << "no thread handle";
        EXPECT_EQ(g_kestro_running.load(), 1);
        EXPECT_EQ(standin::call_count("closesocket"), 0u) << "the listening socket stays open";
        port = listener.listening_port();
        ASSERT_NE(port, 0);
        EXPECT_TRUE(port_accepts(port)) << "connections wait in its backlog";
        before_destruction = standin::call_count("closesocket");  // the probe closed its own socket
    }
    EXPECT_EQ(standin::call_count("closesocket"), before_destruction + 1) << "destruction closes it";
    EXPECT_EQ(g_kestro_running.load(), 0);
    EXPECT_FALSE(port_accepts(port));
}

// An announcement of one device: header (code 10), count 1, one 56-byte record.
std::string announce(const char* bus_id) {
    std::string bytes("\x01\x11\x00\x0a\x00\x00\x00\x00\x00\x00\x00\x01", 12);
    std::string record(56, '\0');
    record.replace(12, std::strlen(bus_id), bus_id);
    return bytes + record;
}

const std::string kDeviceListRequest("\x01\x11\x80\x05\x00\x00\x00\x00", 8);

bool closed_by_service(SOCKET s, DWORD timeout_ms) {
    bool closed = false;
    read_until_end(s, timeout_ms, &closed);
    return closed;
}

TEST_F(ListenerTest, ASilentConnectionHoldsBackNoOther) {
    ProbedListener listener;
    ASSERT_NE(listener.start(), -1);
    const unsigned short port = listener.listening_port();
    // The first client says nothing: the next ones are served beside it.
    SOCKET silent = connect_local(port);
    ASSERT_NE(silent, INVALID_SOCKET);
    ASSERT_TRUE(wait_until([&] { return listener.in_reading() == 1; }));
    std::vector<SOCKET> clients;
    for (const char* bus_id : {"1-1", "1-2", "1-3"}) {
        SOCKET c = connect_from("127.0.0.2", port);
        ASSERT_NE(c, INVALID_SOCKET);
        ASSERT_EQ(send(c, announce(bus_id).data(), 68, 0), 68);
        clients.push_back(c);
    }
    for (SOCKET c : clients) EXPECT_EQ(read_exactly(c, 8, 5000), kDeviceListRequest) << "served at once";
    // The last served reader may still be ending.
    EXPECT_TRUE(wait_until([&] { return listener.in_reading() == 1; })) << "the silent one is still read";
    closesocket(silent);  // its intake fails and its reader ends
    EXPECT_TRUE(wait_until([&] { return listener.in_reading() == 0; }));
    // A client that leaves at once does not stop the loop.
    closesocket(connect_local(port));
    SOCKET late = connect_local(port);
    ASSERT_EQ(send(late, announce("2-1").data(), 68, 0), 68);
    EXPECT_EQ(read_exactly(late, 8, 5000), kDeviceListRequest);
    for (SOCKET c : clients) closesocket(c);
    closesocket(late);
}

TEST_F(ListenerTest, AFailedAcceptIsFollowedByTheNextOne) {
    standin::fail_call("accept", 1, WSAECONNABORTED);
    ProbedListener listener;
    ASSERT_NE(listener.start(), -1);
    SOCKET client = connect_local(listener.listening_port());
    ASSERT_NE(client, INVALID_SOCKET);
    ASSERT_EQ(send(client, announce("1-1").data(), 68, 0), 68);
    EXPECT_EQ(read_exactly(client, 8, 5000), kDeviceListRequest) << "the connection is taken by the next accept";
    EXPECT_GE(standin::call_count("accept"), 2u);
    closesocket(client);
}

// Runs `body` on a thread of a network namespace of its own, in which the
// loopback interface is up and also carries the address kOwnAddress. False
// (and `body` not run) when no namespace can be made here.
constexpr const char* kOwnAddress = "10.213.0.1";
constexpr uint32_t kOwnAddressValue = 0x0AD50001;
bool run_in_own_network_namespace(const std::function<void()>& body) {
    bool made = false;
    std::thread runner([&] {
        // The namespace belongs to this thread, the threads it starts and the
        // commands it runs.
        if (unshare(CLONE_NEWNET) != 0) return;
        const std::string setup =
            std::string("ip link set lo up && ip addr add ") + kOwnAddress + "/32 dev lo 2>/dev/null";
        if (std::system(setup.c_str()) != 0) return;
        made = true;
        body();
    });
    runner.join();
    return made;
}

TEST_F(ListenerTest, ReachableThroughAnAddressOtherThanLoopback) {
    bool served = false;
    bool made = run_in_own_network_namespace([&] {
        ProbedListener listener;
        if (listener.start() == -1) return;
        SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(listener.listening_port());
        address.sin_addr.s_addr = htonl(kOwnAddressValue);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            send(client, announce("1-1").data(), 68, 0) == 68)
            served = read_exactly(client, 8, 5000) == kDeviceListRequest;
        closesocket(client);
    });
    if (!made) GTEST_SKIP() << "no network namespace can be made here";
    EXPECT_TRUE(served) << "a client that reaches the port through " << kOwnAddress << " is served";
}

TEST_F(ListenerTest, DestructionDeletesNewestFirstThenClosesThenClearsTheFlag) {
    Journal journal;
    const std::thread::id destroying_thread = std::this_thread::get_id();
    auto* listener = new ProbedListener;
    ASSERT_NE(listener->start(), -1);
    journal.port = listener->listening_port();
    for (const char* bus_id : {"1-1", "1-2", "2-1"}) listener->register_device(new RecordingDevice(bus_id, &journal));
    standin::set_call_hook([&](const char* function) {
        if (std::string(function) == "closesocket" && std::this_thread::get_id() == destroying_thread)
            journal.add("closesocket running=" + std::to_string(g_kestro_running.load()));
    });
    delete listener;
    standin::set_call_hook(nullptr);
    EXPECT_EQ(g_kestro_running.load(), 0);
    const std::vector<std::string> expected = {
        "closesocket running=1", "delete 2-1 listening running=1",  // each probe's client socket, then the device
        "closesocket running=1", "delete 1-2 listening running=1",
        "closesocket running=1", "delete 1-1 listening running=1",
        "closesocket running=1",  // the connection that woke the accept thread
        "closesocket running=1",  // the listening socket, while the flag is still set
    };
    EXPECT_EQ(journal.entries, expected);
    EXPECT_FALSE(port_accepts(journal.port));
}

TEST_F(ListenerTest, DestructionWithAnEmptyRegistryClosesAndClearsOnly) {
    auto* listener = new ProbedListener;
    ASSERT_NE(listener->start(), -1);
    const unsigned short port = listener->listening_port();
    // In its accept (or about to be: the wake-up connection waits in the
    // backlog then, and destruction closes the same sockets).
    ASSERT_TRUE(wait_until([] { return standin::call_count("accept") > 0; }));
    static std::atomic<unsigned> closed_by_destruction;
    static std::thread::id destroying_thread;
    closed_by_destruction = 0;
    destroying_thread = std::this_thread::get_id();
    standin::set_call_hook([](const char* function) {
        if (std::string(function) == "closesocket" && std::this_thread::get_id() == destroying_thread)
            ++closed_by_destruction;
    });
    delete listener;
    standin::set_call_hook(nullptr);
    // The connection that woke the accept thread from its accept, and the
    // listening socket, closed once that thread has ended.
    EXPECT_EQ(closed_by_destruction.load(), 2u);
    EXPECT_EQ(g_kestro_running.load(), 0);
    EXPECT_FALSE(port_accepts(port));
}

thread_local bool t_seen_before_destruction = false;

// Run under ThreadSanitizer: once delete has returned, the accept thread has
// ended, whether it was blocked in accept or busy with a connection.
TEST_F(ListenerTest, NoThreadTouchesADestroyedListener) {
    for (int round = 0; round < 20; ++round) {
        auto* listener = new ProbedListener;
        ASSERT_NE(listener->start(), -1);
        if (round % 2) Sleep(1);  // sometimes already blocked in accept
        delete listener;
    }

    // The accept thread blocked in the intake on a client that sends nothing:
    // destruction wakes it, and nothing of the listener runs afterwards.
    // Every thread seen calling before destruction returned is the old
    // listener's (or the test's own): none of them may call anything after,
    // for as long as the rest of the test runs.
    std::atomic<bool> destroyed{false};
    std::atomic<bool> touched_after{false};
    const std::thread::id test_thread = std::this_thread::get_id();
    auto* listener = new ProbedListener;
    ASSERT_NE(listener->start(), -1);
    SOCKET client = connect_local(listener->listening_port());
    ASSERT_NE(client, INVALID_SOCKET);
    ASSERT_EQ(send(client, "\x01\x11", 2, 0), 2);  // half a header, then silence
    ASSERT_TRUE(wait_until([] { return standin::call_count("recv") >= 1; })) << "the two bytes were read";
    standin::set_call_hook([&](const char*) {
        if (std::this_thread::get_id() == test_thread) return;
        // Thread-local, not the thread's id: a new thread may reuse an ended one's.
        if (!destroyed)
            t_seen_before_destruction = true;
        else if (t_seen_before_destruction)
            touched_after = true;
    });
    delete listener;
    destroyed = true;
    bool closed;
    read_until_end(client, 5000, &closed);
    EXPECT_TRUE(closed) << "the connection in the intake was closed to wake it";
    closesocket(client);

    // A listener started right after still works: the old thread cannot see
    // the new running flag and carry on.
    {
        ProbedListener next;
        ASSERT_NE(next.start(), -1);
        EXPECT_TRUE(port_accepts(next.listening_port()));
        SOCKET served = connect_local(next.listening_port());
        ASSERT_TRUE(send_all(served, announce("1-1")));
        EXPECT_EQ(read_exactly(served, 8, 5000), kDeviceListRequest);
        closesocket(served);
    }
    standin::set_call_hook(nullptr);
    EXPECT_FALSE(touched_after.load()) << "a thread of the destroyed listener ran on after destruction returned";
}

// ---- silent connections ----------------------------------------------------------

// `count` connections that send nothing, spread over client hosts
// 127.0.1.<first_host>, 127.0.1.<first_host + 1>, ... with `per_host` from
// each; each one is being read before the next connects (a burst would
// overflow the listen backlog, and the system would complete the rest a
// second later).
std::vector<SOCKET> silent_connections(ProbedListener& listener, size_t count, size_t per_host,
                                       size_t first_host = 1) {
    std::vector<SOCKET> silent;
    for (size_t i = 0; i < count; ++i) {
        const std::string host = "127.0.1." + std::to_string(first_host + i / per_host);
        const size_t reading = listener.in_reading();
        silent.push_back(connect_from(host.c_str(), listener.listening_port()));
        EXPECT_NE(silent.back(), INVALID_SOCKET) << host;
        EXPECT_TRUE(wait_until([&] { return listener.in_reading() == reading + 1; })) << host;
    }
    return silent;
}

TEST_F(ListenerTest, AClientBehindManySilentConnectionsIsServedAtOnce) {
    constexpr size_t kSilent = 50;
    ProbedListener listener;
    ASSERT_NE(listener.start(), -1);
    const unsigned short port = listener.listening_port();
    std::vector<SOCKET> silent = silent_connections(listener, kSilent, 4);
    ASSERT_TRUE(wait_until([&] { return listener.in_reading() == kSilent; })) << listener.in_reading();

    const auto start = std::chrono::steady_clock::now();
    SOCKET client = connect_from("127.0.0.2", port);
    ASSERT_TRUE(send_all(client, announce("1-1")));
    EXPECT_EQ(read_exactly(client, 8, 2000), kDeviceListRequest) << "served while the others are silent";
    const auto ms =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() / 1000.0;
    EXPECT_TRUE(wait_until([&] { return listener.in_reading() == kSilent; })) << "the silent ones are still read";
    std::printf("behind %zu silent connections, the device-list request after %.1f ms\n", kSilent, ms);

    // Each silent connection is closed at its deadline, and its reader ends.
    standin::advance_tick_count(5000);
    EXPECT_TRUE(wait_until([&] { return listener.in_reading() == 0; })) << listener.in_reading();
    for (SOCKET s : silent) {
        EXPECT_TRUE(closed_by_service(s, 2000));
        closesocket(s);
    }
    closesocket(client);
}

TEST_F(ListenerTest, ConnectionsBeyondTheReadingBoundsMakeRoomForTheNewest) {
    ProbedListener listener;
    ASSERT_NE(listener.start(), -1);
    const unsigned short port = listener.listening_port();
    // Four from one host are read; its fifth is read too, and the host's
    // longest-waiting one is closed, while another host is served.
    std::vector<SOCKET> silent = silent_connections(listener, 4, 4);
    ASSERT_TRUE(wait_until([&] { return listener.in_reading() == 4; }));
    SOCKET fifth = connect_from("127.0.1.1", port);
    ASSERT_NE(fifth, INVALID_SOCKET);
    EXPECT_TRUE(closed_by_service(silent[0], 2000)) << "the host's longest-waiting makes room for its fifth";
    SOCKET other = connect_from("127.0.0.2", port);
    ASSERT_TRUE(send_all(other, announce("1-1")));
    EXPECT_EQ(read_exactly(other, 8, 2000), kDeviceListRequest) << "another host is served";
    EXPECT_TRUE(wait_until([&] { return listener.in_reading() == 4; }));

    // 64 in all, from 16 hosts: the next one, from a host of its own, is read,
    // and the longest-waiting of all (the hosts hold four each) is closed.
    std::vector<SOCKET> more = silent_connections(listener, 60, 4, 2);
    ASSERT_TRUE(wait_until([&] { return listener.in_reading() == 64; }));
    SOCKET beyond = connect_from("127.0.2.1", port);
    ASSERT_NE(beyond, INVALID_SOCKET);
    EXPECT_TRUE(closed_by_service(silent[1], 2000)) << "the longest-waiting makes room for the 65th";
    ASSERT_TRUE(send_all(beyond, announce("3-1")));
    EXPECT_EQ(read_exactly(beyond, 8, 2000), kDeviceListRequest) << "the 65th is read";

    // Once a silent connection is over, its place is free again: nothing
    // more has to make room.
    EXPECT_TRUE(wait_until([&] { return listener.in_reading() == 63; }));
    closesocket(silent[2]);
    ASSERT_TRUE(wait_until([&] { return listener.in_reading() == 62; }));
    SOCKET again = connect_from("127.0.1.1", port);
    ASSERT_TRUE(send_all(again, announce("2-1")));
    EXPECT_EQ(read_exactly(again, 8, 2000), kDeviceListRequest);
    EXPECT_TRUE(wait_until([&] { return listener.in_reading() == 62; }));
    for (SOCKET s : {silent[0], silent[1], silent[3], fifth, other, beyond, again}) closesocket(s);
    for (SOCKET s : more) closesocket(s);
}

TEST_F(ListenerTest, DestructionWithManySilentReadersIsPrompt) {
    const size_t handles_before = standin::open_handle_count();
    auto* listener = new ProbedListener;
    ASSERT_NE(listener->start(), -1);
    std::vector<SOCKET> silent = silent_connections(*listener, 50, 4);
    ASSERT_TRUE(wait_until([&] { return listener->in_reading() == 50; })) << listener->in_reading();
    const auto start = std::chrono::steady_clock::now();
    delete listener;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 3000) << "no reader waits for its deadline";
    std::printf("destruction with 50 silent readers: %lld ms\n", (long long)ms);
    for (SOCKET s : silent) {
        EXPECT_TRUE(closed_by_service(s, 2000));
        closesocket(s);
    }
    EXPECT_TRUE(wait_until([&] { return standin::open_handle_count() == handles_before; }))
        << standin::open_handle_count() - handles_before << " handles left";
}

}  // namespace
