// socket_write_probe: overlapped writes of one size on a TCP socket under Wine, the way the
// relay makes them (WriteFile on the SOCKET handle), or with WSASend; each buffer carries
// 64-bit words equal to their offset in the stream, so that the reader (stream_reader.py) can
// tell a lost or repeated buffer. Prints one line per write that completes with fewer bytes
// than it was given, or stays pending 5 s and more, then a summary line.
//
//   socket_write_probe PORT COUNT SIZE read|noread poll|wait WriteFile|WSASend
//
// read: an overlapped read of what the reader sends back stays pending beside the writes (as
// the relay's read of the client); poll: a pending write is taken with GetOverlappedResult
// without waiting after each wake of WaitForMultipleObjects (100 ms bound), as the relay does;
// wait: with GetOverlappedResult waiting. Windows only (MinGW-w64; see run_probe.sh).
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "use: socket_write_probe PORT COUNT SIZE read|noread poll|wait WriteFile|WSASend\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const DWORD size = static_cast<DWORD>(std::atoi(argv[3])) & ~7u;
    const bool keep_read = std::strcmp(argv[4], "read") == 0;
    const bool poll = std::strcmp(argv[5], "poll") == 0;
    const bool wsasend = std::strcmp(argv[6], "WSASend") == 0;
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(0x7f000001);
    if (size == 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::printf("cannot connect: %d\n", WSAGetLastError());
        return 1;
    }
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    std::vector<uint64_t> buffer(size / 8);
    char back[4096];
    OVERLAPPED read_ov{}, write_ov{};
    read_ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    write_ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    bool reading = false;
    uint64_t replies = 0, pending = 0, short_ones = 0, offset = 0;
    auto start_read = [&] {
        DWORD n = 0;
        while (ReadFile(reinterpret_cast<HANDLE>(s), back, sizeof back, &n, &read_ov)) replies += n;
        reading = GetLastError() == ERROR_IO_PENDING;
        return reading;
    };
    if (keep_read && !start_read()) return 1;
    for (int i = 0; i < count; ++i) {
        for (size_t w = 0; w < buffer.size(); ++w) buffer[w] = offset + w * 8;
        DWORD n = 0;
        BOOL at_once;
        if (wsasend) {
            WSABUF b{size, reinterpret_cast<char*>(buffer.data())};
            at_once = WSASend(s, &b, 1, &n, 0, &write_ov, nullptr) == 0;
            if (!at_once && WSAGetLastError() == WSA_IO_PENDING) SetLastError(ERROR_IO_PENDING);
        } else {
            at_once = WriteFile(reinterpret_cast<HANDLE>(s), buffer.data(), size, &n, &write_ov);
        }
        bool outstanding = false;
        if (at_once) {
            if (n != size) std::printf("write %d: at once with %lu of %lu bytes\n", i, n, size), ++short_ones;
        } else if (GetLastError() == ERROR_IO_PENDING) {
            outstanding = true;
            ++pending;
        } else {
            std::printf("write %d failed: %lu\n", i, GetLastError());
            return 1;
        }
        DWORD waited = 0;
        while (outstanding) {
            if (!poll) {
                BOOL ok = GetOverlappedResult(reinterpret_cast<HANDLE>(s), &write_ov, &n, TRUE);
                if (!ok || n != size) std::printf("write %d: ok %d with %lu of %lu bytes\n", i, ok, n, size), ++short_ones;
                break;
            }
            HANDLE events[2] = {write_ov.hEvent, read_ov.hEvent};
            if (WaitForMultipleObjects(keep_read ? 2 : 1, events, FALSE, 100) == WAIT_TIMEOUT && (waited += 100) % 5000 == 0)
                std::printf("write %d: still pending after %lu ms\n", i, waited);
            DWORD got = 0;
            if (reading && GetOverlappedResult(reinterpret_cast<HANDLE>(s), &read_ov, &got, FALSE)) {
                replies += got;
                if (!start_read()) return 1;
            }
            if (GetOverlappedResult(reinterpret_cast<HANDLE>(s), &write_ov, &n, FALSE)) {
                outstanding = false;
                if (n != size) std::printf("write %d: completed with %lu of %lu bytes\n", i, n, size), ++short_ones;
            } else if (GetLastError() != ERROR_IO_INCOMPLETE) {
                std::printf("write %d ended: %lu\n", i, GetLastError());
                return 1;
            }
        }
        std::fflush(stdout);
        offset += size;
    }
    std::printf("done: %d writes of %lu bytes, %llu went pending, %llu completed short\n", count, size,
                static_cast<unsigned long long>(pending), static_cast<unsigned long long>(short_ones));
    shutdown(s, SD_SEND);
    Sleep(500);
    closesocket(s);
    return 0;
}
