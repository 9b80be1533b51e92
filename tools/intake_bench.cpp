// How long a client waits for its device-list request when many connections
// that send nothing were accepted before it: the listener reads each
// announcement off its accept thread, so a silent connection should cost the
// clients behind it nothing. Each run opens SILENT such connections (four from
// each client address, 127.0.1.1 on), then one client on 127.0.0.2 announces
// a device and times the service's device-list request from its connect.
// Prints the median and spread (min..max) over the runs. Host build: the
// listener runs in-process on the stand-in.
//   intake_bench [SILENT] [RUNS]
#include "kestro/kestro_rdp.h"
#include "peers/scripted_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const ConnectionRecord kNoConnection = {};
const std::string kDeviceListRequest("\x01\x11\x80\x05\x00\x00\x00\x00", 8);

// The service's listener on a free port, with its count of announcements
// being read in view.
class BenchListener : public KestroRDP {
public:
    BenchListener() : KestroRDP(&kNoConnection, 0) {}
    size_t in_reading() const { return readers_in_flight(); }
};

bool wait_for(const BenchListener& listener, size_t reading) {
    for (int waited = 0; waited < 5000; ++waited) {
        if (listener.in_reading() == reading) return true;
        Sleep(1);
    }
    return false;
}

// Milliseconds from the client's connect to its device-list request, or a
// negative number when it did not come.
double one_run(size_t silent_count) {
    BenchListener listener;
    if (listener.start() == -1) return -1;
    const unsigned short port = listener.listening_port();
    std::vector<SOCKET> silent;
    for (size_t i = 0; i < silent_count; ++i) {
        const uint32_t host = 0x7f000100u + 1 + static_cast<uint32_t>(i / 4);  // 127.0.1.1, ...
        silent.push_back(peers::connect_local(port, host));
        // Each is being read before the next connects: a burst would overflow
        // the listen backlog, which is the system's delay, not the service's.
        if (silent.back() == INVALID_SOCKET || !wait_for(listener, i + 1)) return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    SOCKET client = peers::connect_local(port, 0x7f000002u);
    const std::string announcement = peers::announcement_bytes({"1-1"});
    double ms = -1;
    if (client != INVALID_SOCKET &&
        send(client, announcement.data(), (int)announcement.size(), 0) == (int)announcement.size()) {
        std::string got;
        char buffer[8];
        while (got.size() < kDeviceListRequest.size()) {
            const int n = recv(client, buffer, (int)(kDeviceListRequest.size() - got.size()), 0);
            if (n <= 0) break;
            got.append(buffer, n);
        }
        if (got == kDeviceListRequest)
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    if (client != INVALID_SOCKET) closesocket(client);
    for (SOCKET s : silent) closesocket(s);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const long silent = argc > 1 ? std::atol(argv[1]) : 50;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    if (silent < 0 || silent > 200 || runs <= 0) {
        std::fprintf(stderr, "Use: intake_bench [SILENT (0..200)] [RUNS]\n");
        return 2;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const double ms = one_run(static_cast<size_t>(silent));
        if (ms < 0) {
            std::fprintf(stderr, "run %d: no device-list request\n", run + 1);
            return 1;
        }
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    std::printf("behind %ld silent connections: device-list request after %.2f ms (min %.2f .. max %.2f over %d runs)\n",
                silent, times[times.size() / 2], times.front(), times.back(), runs);
    WSACleanup();
    return 0;
}
