// How long a well-behaved client waits for its device-list request while a
// crowd of connections that send nothing fills the intake. In each run the
// crowd comes first, then one client on 127.0.0.2 announces a device and times
// the service's device-list request from its connect.
//
//   intake_bench [--port PORT] [--runs N] [--bound-ms MS] crowd SILENT PER_ADDRESS
//   intake_bench [--port PORT] [--runs N] [--bound-ms MS] flood COUNT ADDRESSES PER_SECOND
//   intake_bench [--port PORT] [--runs N] [--bound-ms MS] burst CLIENTS
//
// crowd: SILENT connections, PER_ADDRESS from each of 127.0.1.1, 127.0.1.2, ...,
//   opened one after the other, then the client.
// flood: COUNT connections from ADDRESSES addresses (127.0.2.1 on, in turn) at
//   PER_SECOND; the client comes once half of them are open.
// burst: CLIENTS well-behaved clients (127.0.3.1 on, one each) connect at the
//   same moment and each announces a device: the time of the slowest, and how
//   many waited longer than a second (a listen backlog too short for the burst
//   makes the system retry a connection a second later, or refuse it).
//
// Without --port the service's listener runs in this process (on the stand-in
// in the host build, on Windows Sockets in the Windows build); with it, the
// bench is the client of a running service at 127.0.0.1:PORT. Prints one line:
// the median and spread (min..max) over the runs. Exits 0 when every run's
// client was served (within MS when given), 1 otherwise.
#include "kestro/listener/kestro_rdp.h"
#include "peers/scripted_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const ConnectionRecord kNoConnection = {};
const std::string kDeviceListRequest("\x01\x11\x80\x05\x00\x00\x00\x00", 8);
constexpr uint32_t kClientAddress = 0x7f000002u;  // 127.0.0.2
constexpr double kLateMs = 1000;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds from `start` to the device-list request on `s` after the
// announcement of `bus_id`; negative when it did not come.
double served_after(SOCKET s, const std::string& bus_id, Clock::time_point start) {
    const std::string announcement = peers::announcement_bytes({bus_id});
    if (s == INVALID_SOCKET || !peers::send_all(s, announcement)) return -1;
    std::string got;
    char buffer[8];
    while (got.size() < kDeviceListRequest.size()) {
        const int n = recv(s, buffer, (int)(kDeviceListRequest.size() - got.size()), 0);
        if (n <= 0) return -1;
        got.append(buffer, n);
    }
    return got == kDeviceListRequest ? ms_since(start) : -1;
}

double one_client(unsigned short port) {
    const auto start = Clock::now();
    SOCKET client = peers::connect_local(port, kClientAddress);
    const double ms = served_after(client, "1-1", start);
    if (client != INVALID_SOCKET) closesocket(client);
    return ms;
}

void close_all(const std::vector<SOCKET>& sockets) {
    for (SOCKET s : sockets)
        if (s != INVALID_SOCKET) closesocket(s);
}

struct Run {
    double client_ms = -1;
    unsigned late = 0;  // connections (of the flood, of the burst) that took longer than a second
};

Run crowd_run(unsigned short port, long silent, long per_address) {
    std::vector<SOCKET> crowd;
    for (long i = 0; i < silent; ++i)
        crowd.push_back(peers::connect_local(port, 0x7f000100u + 1 + static_cast<uint32_t>(i / per_address)));
    Run run;
    run.client_ms = one_client(port);
    close_all(crowd);
    return run;
}

Run flood_run(unsigned short port, long count, long addresses, long per_second) {
    std::vector<SOCKET> flood;  // kept open to the end, as a silent crowd keeps them
    std::atomic<long> opened{0};
    std::atomic<unsigned> late{0};
    std::thread flooding([&] {
        const auto start = Clock::now();
        for (long i = 0; i < count; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 * i / per_second));
            const auto connecting = Clock::now();
            flood.push_back(peers::connect_local(port, 0x7f000200u + 1 + static_cast<uint32_t>(i % addresses)));
            if (ms_since(connecting) > kLateMs) ++late;
            ++opened;
        }
    });
    while (opened < count / 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Run run;
    run.client_ms = one_client(port);
    flooding.join();
    run.late = late;
    close_all(flood);
    return run;
}

Run burst_run(unsigned short port, long clients) {
    std::atomic<bool> go{false};
    std::vector<double> times(static_cast<size_t>(clients), -1);
    std::vector<std::thread> threads;
    for (long i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            const auto start = Clock::now();
            SOCKET s = peers::connect_local(port, 0x7f000300u + 1 + static_cast<uint32_t>(i));
            times[static_cast<size_t>(i)] = served_after(s, "3-" + std::to_string(i), start);
            if (s != INVALID_SOCKET) closesocket(s);
        });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    Run run;
    run.client_ms = *std::max_element(times.begin(), times.end());
    if (*std::min_element(times.begin(), times.end()) < 0) run.client_ms = -1;
    for (double ms : times) run.late += ms > kLateMs ? 1 : 0;
    return run;
}

int usage() {
    std::fprintf(stderr,
                 "Use: intake_bench [--port PORT] [--runs N] [--bound-ms MS] crowd SILENT PER_ADDRESS\n"
                 "     intake_bench [--port PORT] [--runs N] [--bound-ms MS] flood COUNT ADDRESSES PER_SECOND\n"
                 "     intake_bench [--port PORT] [--runs N] [--bound-ms MS] burst CLIENTS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long port_option = 0, runs = 7;
    double bound_ms = 0;
    int a = 1;
    for (; a + 1 < argc && std::strncmp(argv[a], "--", 2) == 0; a += 2) {
        if (std::strcmp(argv[a], "--port") == 0) port_option = std::atol(argv[a + 1]);
        else if (std::strcmp(argv[a], "--runs") == 0) runs = std::atol(argv[a + 1]);
        else if (std::strcmp(argv[a], "--bound-ms") == 0) bound_ms = std::atof(argv[a + 1]);
        else return usage();
    }
    if (a >= argc || port_option < 0 || port_option > 65535 || runs <= 0) return usage();
    const std::string mode = argv[a];
    std::vector<long> numbers;
    for (int i = a + 1; i < argc; ++i) numbers.push_back(std::atol(argv[i]));
    const bool valid = (mode == "crowd" && numbers.size() == 2 && numbers[0] >= 0 && numbers[0] <= 1000 && numbers[1] > 0) ||
                       (mode == "flood" && numbers.size() == 3 && numbers[0] > 0 && numbers[0] <= 5000 &&
                        numbers[1] > 0 && numbers[1] <= 250 && numbers[2] > 0) ||
                       (mode == "burst" && numbers.size() == 1 && numbers[0] > 0 && numbers[0] <= 100);
    if (!valid) return usage();

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    std::vector<Run> results;
    bool served = true;
    for (long r = 0; r < runs && served; ++r) {
        std::unique_ptr<KestroRDP> listener;
        unsigned short port = static_cast<unsigned short>(port_option);
        if (port == 0) {
            listener = std::make_unique<KestroRDP>(&kNoConnection, 0);
            if (listener->start() == -1) return 1;
            port = listener->listening_port();
        }
        Run run = mode == "crowd"   ? crowd_run(port, numbers[0], numbers[1])
                  : mode == "flood" ? flood_run(port, numbers[0], numbers[1], numbers[2])
                                    : burst_run(port, numbers[0]);
        if (run.client_ms < 0 || (bound_ms > 0 && run.client_ms > bound_ms)) {
            std::fprintf(stderr, "run %ld: %s\n", r + 1, run.client_ms < 0 ? "no device-list request" : "too late");
            served = false;
        }
        results.push_back(run);
    }
    std::vector<double> times;
    unsigned late = 0;
    for (const Run& run : results) {
        times.push_back(run.client_ms);
        late += run.late;
    }
    std::sort(times.begin(), times.end());
    char text[160];
    if (mode == "crowd") {
        std::snprintf(text, sizeof text, "behind %ld silent connections, %ld from each address", numbers[0], numbers[1]);
    } else if (mode == "flood") {
        std::snprintf(text, sizeof text, "during %ld silent connections from %ld addresses at %ld/s (%u of them over 1 s)",
                      numbers[0], numbers[1], numbers[2], late);
    } else {
        std::snprintf(text, sizeof text, "the slowest of %ld clients connecting at once (%u of all over 1 s)", numbers[0],
                      late);
    }
    std::printf("%s: device-list request after %.2f ms (min %.2f .. max %.2f over %zu runs)\n", text,
                times[times.size() / 2], times.front(), times.back(), times.size());
    WSACleanup();
    return served ? 0 : 1;
}
