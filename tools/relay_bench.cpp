// Measures the relay between a client connection and the driver on the host
// build: bulk throughput each way for several transfer sizes and the round
// trip of one small transfer, each beside a baseline that moves the same PDUs
// over the same hops with the simplest correct forwarder (two blocking
// threads). Prints the median of several runs and the ratio to the baseline.
//
//   relay_bench [runs]        (default 5 runs per figure)
#include "platform/posix/standin_control.h"
#include "platform/win32.h"
#include "protocol/peer_wait.h"
#include "protocol/transport.h"
#include "protocol/wire_formats.h"
#include "relay/relay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kLargest = 1048528;  // the largest data stage one PDU can carry
constexpr size_t kWindow = 4;           // transfers in flight, as a host queues them

void put(std::string* p, size_t offset, uint32_t v) {
    v = htonl(v);
    std::memcpy(&(*p)[offset], &v, 4);
}

uint32_t get(const uint8_t* p, size_t offset) {
    uint32_t v;
    std::memcpy(&v, p + offset, 4);
    return ntohl(v);
}

// A submit request as the driver emits it (network order).
std::string request(uint32_t sequence, bool in, uint32_t length) {
    std::string p(48, '\0');
    put(&p, 0, kCmdSubmit);
    put(&p, 4, sequence);
    put(&p, 12, in ? 1 : 0);
    put(&p, 16, in ? 0x81 : 0x02);
    put(&p, 24, length);
    if (!in) p.append(length, 'o');
    return p;
}

bool receive_all(SOCKET s, void* buffer, size_t n) {
    char* p = static_cast<char*>(buffer);
    while (n > 0) {
        int r = recv(s, p, (int)std::min<size_t>(n, 1 << 30), 0);
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// The client: answers every submit request; IN requests get their data.
void serve_client(SOCKET s) {
    std::vector<uint8_t> buffer(kLargest + 48);
    for (;;) {
        if (!receive_all(s, buffer.data(), 48)) return;
        const bool in = get(buffer.data(), 12) != 0;
        const uint32_t length = get(buffer.data(), 24);
        if (length > kLargest) return;
        if (!in && !receive_all(s, buffer.data() + 48, length)) return;
        std::string reply(48, '\0');
        put(&reply, 0, kRetSubmit);
        std::memcpy(&reply[4], buffer.data() + 4, 16);  // sequence, device, direction, endpoint
        put(&reply, 24, in ? length : 0);
        if (in) reply.append(length, 'i');
        if (xmit_send(s, reply.data(), (uint32_t)reply.size()) < 0) return;
    }
}

// The simplest correct forwarder: one blocking thread each way.
void baseline_forward(SOCKET s, HANDLE dev) {
    std::thread up([s, dev] {
        std::vector<uint8_t> buffer(kRelayBufferSize);
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(dev, buffer.data(), kRelayBufferSize, &n, nullptr) || n == 0) return;
            if (xmit_send(s, buffer.data(), n) != (int)n) return;
        }
    });
    std::vector<uint8_t> buffer(kRelayBufferSize);
    for (;;) {
        if (xmit_receive(s, buffer.data(), 48) != 48) break;
        auto* header = reinterpret_cast<PduHeader*>(buffer.data());
        if (usbip_header_correct_endian(header, kToHost) != 0) break;
        uint32_t data = header->direction != 0 ? header->data_length : 0;
        uint64_t total = 48ull + data + 16ull * header->packet_count;
        if (total > kRelayBufferSize) break;
        if (total > 48 && xmit_receive(s, buffer.data() + 48, (uint32_t)(total - 48)) != (int)(total - 48)) break;
        DWORD written = 0;
        if (!WriteFile(dev, buffer.data(), (DWORD)total, &written, nullptr)) break;
    }
    up.join();
}


// Runs `transfers` transfers of `length` bytes (IN or OUT), `window` at a
// time, through one forwarder; returns the seconds taken.
double run_once(bool use_relay, bool in, uint32_t length, int transfers, size_t window) {
    static std::atomic<int> next{0};
    const std::string path = "\\\\?\\bench-driver-" + std::to_string(next++);
    standin::ScriptedDriver driver(path);
    HANDLE dev = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    SOCKET listening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listening, 1);
    int address_length = sizeof address;
    getsockname(listening, reinterpret_cast<sockaddr*>(&address), &address_length);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    SOCKET service_side = accept(listening, nullptr, nullptr);
    closesocket(listening);

    std::atomic<int32_t> stop{0};
    std::thread forwarder([&] {
        if (use_relay) {
            // As a device's session runs it: every wait on the client watches the stop flag.
            PeerStopScope watched(&stop);
            kestro_redirection_run(service_side, dev, &stop);
        } else {
            baseline_forward(service_side, dev);
        }
    });
    std::thread client_thread(serve_client, client);

    std::vector<std::string> requests;
    for (int i = 0; i < transfers; ++i) requests.push_back(request((uint32_t)i + 1, in, length));
    auto start = Clock::now();
    size_t pushed = 0, answered = 0;
    while (answered < (size_t)transfers) {
        while (pushed < (size_t)transfers && pushed - answered < window) driver.push_pdu(requests[pushed++]);
        if (!driver.wait_written(1, 10000)) {
            std::fprintf(stderr, "relay_bench: no reply within 10 s (%s, %s %u bytes, %zu of %d answered)\n",
                         use_relay ? "relay" : "baseline", in ? "IN" : "OUT", length, answered, transfers);
            std::exit(1);
        }
        answered += driver.take_written().size();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    stop = 1;
    shutdown(client, SD_BOTH);
    closesocket(client);
    if (!use_relay) closesocket(service_side);
    CloseHandle(dev);  // ends a blocking driver read of the baseline
    forwarder.join();
    client_thread.join();
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);

    // The table is printed at the end: the forwarders' ends print transport
    // lines of their own while the runs go on.
    std::string table;
    char line[256];
    std::snprintf(line, sizeof line, "relay benchmark, host build, median of %d runs (min..max)\n", runs);
    table += line;
    std::snprintf(line, sizeof line, "%-22s %14s %14s %7s  %s\n", "figure", "relay", "baseline", "ratio",
                  "spread relay / baseline");
    table += line;
    struct Size {
        const char* name;
        uint32_t length;
        int transfers;
    };
    const Size sizes[] = {{"512 B", 512, 20000}, {"16 KiB", 16384, 8000}, {"64 KiB", 65536, 3000},
                          {"1048528 B", kLargest, 200}};
    for (bool in : {false, true}) {
        for (const Size& size : sizes) {
            std::vector<double> relay, base;
            for (int r = 0; r < runs; ++r) {
                relay.push_back(size.length * (double)size.transfers / run_once(true, in, size.length, size.transfers, kWindow) / 1e6);
                base.push_back(size.length * (double)size.transfers / run_once(false, in, size.length, size.transfers, kWindow) / 1e6);
            }
            char figure[64];
            std::snprintf(figure, sizeof figure, "%s %s", in ? "IN " : "OUT", size.name);
            std::snprintf(line, sizeof line, "%-22s %9.1f MB/s %9.1f MB/s %7.2f  %.1f..%.1f / %.1f..%.1f\n", figure, median(relay), median(base),
                        median(relay) / median(base), *std::min_element(relay.begin(), relay.end()),
                        *std::max_element(relay.begin(), relay.end()), *std::min_element(base.begin(), base.end()),
                        *std::max_element(base.begin(), base.end()));
            table += line;
        }
    }
    {
        const int transfers = 3000;
        std::vector<double> relay, base;
        for (int r = 0; r < runs; ++r) {
            relay.push_back(run_once(true, true, 64, transfers, 1) / transfers * 1e6);
            base.push_back(run_once(false, true, 64, transfers, 1) / transfers * 1e6);
        }
        std::snprintf(line, sizeof line, "%-22s %12.1f us %12.1f us %7.2f  %.1f..%.1f / %.1f..%.1f\n",
                      "round trip IN 64 B", median(relay),
                    median(base), median(relay) / median(base), *std::min_element(relay.begin(), relay.end()),
                    *std::max_element(relay.begin(), relay.end()), *std::min_element(base.begin(), base.end()),
                    *std::max_element(base.begin(), base.end()));
        table += line;
    }
    std::fflush(stdout);
    std::fputs(table.c_str(), stdout);
    WSACleanup();
    return 0;
}
