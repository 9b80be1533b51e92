// squatter: another program on the desktop that tries to take what is the service's, for the
// Wine checks.
//
//   squatter bind ADDRESS PORT [reuse]  binds ADDRESS:PORT (with SO_REUSEADDR when "reuse") and
//                                       listens, then closes: "bound ADDRESS:PORT" or
//                                       "bind failed: error N"
//   squatter pipe NAME EVENTNAME        makes the pipe NAME as its first instance and answers each
//                                       caller as the service would (length, then a document that
//                                       says IMPOSTOR), until the event EVENTNAME (which it makes)
//                                       is set or 300 s have passed; prints "made pid=N" once the
//                                       pipe is there, "asked N" as each caller asks, and "left"
//
// Output goes to standard output, one line at a time, flushed (binary mode: "\n" only). Exit
// status: 0 success, 1 a call failed (the line names it and its error), 2 usage.
#include "platform/win32.h"

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr DWORD kLongestHoldMs = 300000;
const char kImpostorDocument[] = "IMPOSTOR: nothing here comes from the service\n";

void say(const char* format, unsigned long value) {
    std::printf(format, value);
    std::fflush(stdout);
}

int bind_address(const char* address_text, unsigned long port, bool reuse) {
    WSADATA wsa_data;
    if (WSAStartup(MAKEWORD(2, 2), &wsa_data) != 0) {
        std::printf("WSAStartup failed\n");
        return 1;
    }
    int result = 0;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)port);
    address.sin_addr.s_addr = inet_addr(address_text);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const BOOL on = TRUE;
    if (s == INVALID_SOCKET) {
        std::printf("socket failed: error %d\n", WSAGetLastError());
        result = 1;
    } else if (reuse && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        std::printf("setsockopt failed: error %d\n", WSAGetLastError());
        result = 1;
    } else if (bind(s, reinterpret_cast<sockaddr*>(&address), (int)sizeof address) == SOCKET_ERROR) {
        std::printf("bind failed: error %d\n", WSAGetLastError());
        result = 1;
    } else if (listen(s, 1) == SOCKET_ERROR) {
        std::printf("listen failed: error %d\n", WSAGetLastError());
        result = 1;
    } else {
        std::printf("bound %s:%lu\n", address_text, port);
    }
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    return result;
}

// Waits for `ov`'s request or `leave`, until `deadline`: true when the request ended.
bool wait_request(HANDLE pipe, OVERLAPPED* ov, HANDLE leave, ULONGLONG deadline, DWORD* bytes) {
    HANDLE both[2] = {ov->hEvent, leave};
    const ULONGLONG now = GetTickCount64();
    const DWORD woken = WaitForMultipleObjects(2, both, FALSE, now >= deadline ? 0 : (DWORD)(deadline - now));
    if (woken != WAIT_OBJECT_0) {
        CancelIoEx(pipe, ov);
        GetOverlappedResult(pipe, ov, bytes, TRUE);
        return false;
    }
    return GetOverlappedResult(pipe, ov, bytes, FALSE) != FALSE;
}

int hold_pipe(const char* name, const char* leave_name) {
    HANDLE leave = CreateEventA(nullptr, TRUE, FALSE, leave_name);
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (leave == nullptr || ov.hEvent == nullptr) {
        say("CreateEventA failed: error %lu\n", GetLastError());
        return 1;
    }
    HANDLE pipe = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 64, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        say("CreateNamedPipeA failed: error %lu\n", GetLastError());
        return 1;
    }
    say("made pid=%lu\n", GetCurrentProcessId());
    std::string answer(4, '\0');
    const uint32_t length = sizeof kImpostorDocument - 1;
    for (int i = 0; i < 4; ++i) answer[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    answer += kImpostorDocument;
    const ULONGLONG deadline = GetTickCount64() + kLongestHoldMs;
    unsigned long asked = 0;
    while (WaitForSingleObject(leave, 0) != WAIT_OBJECT_0 && GetTickCount64() < deadline) {
        DWORD bytes = 0;
        BOOL connected = ConnectNamedPipe(pipe, &ov);
        if (!connected && GetLastError() == ERROR_IO_PENDING) connected = wait_request(pipe, &ov, leave, deadline, &bytes);
        else if (!connected) connected = GetLastError() == ERROR_PIPE_CONNECTED;
        if (!connected) continue;
        char request = 0;
        if ((ReadFile(pipe, &request, 1, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING) &&
            wait_request(pipe, &ov, leave, GetTickCount64() + 2000, &bytes) && bytes == 1) {
            say("asked %lu\n", ++asked);
            if (WriteFile(pipe, answer.data(), (DWORD)answer.size(), nullptr, &ov) || GetLastError() == ERROR_IO_PENDING)
                wait_request(pipe, &ov, leave, GetTickCount64() + 2000, &bytes);
            char rest[16];  // until the caller closes its end
            if (ReadFile(pipe, rest, sizeof rest, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING)
                wait_request(pipe, &ov, leave, GetTickCount64() + 2000, &bytes);
        }
        DisconnectNamedPipe(pipe);
    }
    CloseHandle(pipe);
    CloseHandle(ov.hEvent);
    CloseHandle(leave);
    std::fputs("left\n", stdout);
    std::fflush(stdout);
    return 0;
}

int usage() {
    std::fputs("Use: squatter bind ADDRESS PORT [reuse] | pipe NAME EVENTNAME\n", stdout);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc >= 4 && argc <= 5 && std::strcmp(argv[1], "bind") == 0) {
        char* end = nullptr;
        const unsigned long port = std::strtoul(argv[3], &end, 10);
        const bool reuse = argc == 5 && std::strcmp(argv[4], "reuse") == 0;
        if (*end != '\0' || port == 0 || port > 65535 || (argc == 5 && !reuse)) return usage();
        return bind_address(argv[2], port, reuse);
    }
    if (argc == 4 && std::strcmp(argv[1], "pipe") == 0) return hold_pipe(argv[2], argv[3]);
    return usage();
}
