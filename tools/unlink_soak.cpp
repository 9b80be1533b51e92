// Cancels many requests through one relay whose client is of the kind the
// service was built for: it answers every submit with a standard reply (but
// leaves every third unlinked submit unanswered) and never answers an unlink.
// Prints the process's resident memory as the cancellations go on, and whether
// the relay still runs and still frames replies by their requests.
//
//   unlink_soak [cancellations]   (default 100000; host build)
#include "standin/fakes/standin_control.h"
#include "platform/win32.h"
#include "protocol/wire/wire_codec.h"
#include "protocol/wire/wire_formats.h"
#include "relay/relay.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint32_t kBatch = 256;  // cancellations pushed before the driver is let to catch up

std::string header(uint32_t command, uint32_t sequence, uint32_t direction, uint32_t word5, uint32_t length,
                   uint32_t packets) {
    const PduHeader h{command, sequence, 0x00010002, direction, 1, word5, length, 0, packets, 0, {}};
    std::string p(kPduHeaderSize, '\0');
    encode_pdu_header(h, ByteOrder::network, &p[0]);
    return p;
}

long resident_kib() {
    long pages_total = 0, pages_resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    if (std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = -1;
    std::fclose(statm);
    return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool receive_all(SOCKET s, char* p, int n) {
    while (n > 0) {
        const int r = recv(s, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= r;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t cancellations = argc > 1 ? (uint32_t)std::strtoul(argv[1], nullptr, 10) : 100000;
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    const std::string path = "\\\\?\\unlink-soak-driver";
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
    if (dev == INVALID_HANDLE_VALUE || client == INVALID_SOCKET || service_side == INVALID_SOCKET) {
        std::fprintf(stderr, "unlink_soak: no driver or connection\n");
        return 1;
    }

    std::atomic<int32_t> stop{0};
    std::atomic<bool> relay_ended{false};
    std::thread relay([&] {
        kestro_redirection_run(service_side, dev, &stop);
        relay_ended = true;
    });
    // The client: a standard reply with 8 bytes to each submit but every third; nothing to an unlink.
    std::atomic<uint64_t> answered{0};
    std::thread serving([&] {
        char request[48];
        while (receive_all(client, request, 48)) {
            const PduHeader got = decode_pdu_header(request, ByteOrder::network);
            const uint32_t command = got.command;
            const uint32_t sequence = got.sequence_number;
            if (command != kCmdSubmit || (sequence / 2) % 3 == 0) continue;
            const std::string reply = header(kRetSubmit, sequence, 0, 0, 8, kNotIsochronous) + "answered";
            if (send(client, reply.data(), (int)reply.size(), 0) != (int)reply.size()) return;
            ++answered;
        }
    });

    const auto start = std::chrono::steady_clock::now();
    uint64_t expected = 0;
    long first_kib = 0;
    std::printf("cancellations  resident KiB  replies written  relay\n");
    uint32_t done = 0;
    while (done < cancellations && !relay_ended) {
        for (uint32_t i = 0; i < kBatch && done < cancellations; ++i, ++done) {
            const uint32_t submit = 2 * done + 1;
            driver.push_pdu(header(kCmdSubmit, submit, 1, 0, 8, 0));
            driver.push_pdu(header(kCmdUnlink, submit + 1, 0, submit, 0, 0));
            if (done % 3 != 0) ++expected;
        }
        // The driver side catches up; replies reach the driver.
        while (!relay_ended && (driver.queued_pdus() > 0 || driver.written().size() < expected))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const uint64_t written = driver.take_written().size();
        expected -= written;
        standin::reset();  // the stand-in's own records of calls and waits, which would grow with the run
        if (done == 1024) first_kib = resident_kib();
        if (done % 10240 == 0 || done == cancellations || done == 1024 || relay_ended)
            std::printf("%13u  %12ld  %15llu  %s\n", done, resident_kib(), (unsigned long long)answered.load(),
                        relay_ended ? "ended" : "runs");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long last_kib = resident_kib();
    std::printf("%u cancellations in %.1f s; resident %ld KiB after 1024, %ld KiB at the end (%+ld KiB); relay %s\n",
                done, seconds, first_kib, last_kib, last_kib - first_kib, relay_ended ? "ENDED" : "runs");
    stop = 1;
    shutdown(client, SD_BOTH);
    relay.join();
    closesocket(client);
    serving.join();
    CloseHandle(dev);
    return relay_ended.load() && !stop ? 1 : 0;
}
