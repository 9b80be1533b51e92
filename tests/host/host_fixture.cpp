#include "host/host_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

namespace {

// Every host test fails when a call reached a handle or socket value that was
// not open: on Windows the value may by then name another object (another
// client's socket, another device's event).
class ClosedHandleCheck : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { standin::clear_closed_handle_uses(); }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::string calls;
        for (const std::string& call : standin::closed_handle_uses()) calls += "\n  " + call;
        EXPECT_TRUE(calls.empty()) << "calls on values that were not open:" << calls;
    }
};

const bool kClosedHandleCheckInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ClosedHandleCheck);
    return true;
}();

}  // namespace

ScratchFolder::ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nxr-test-XXXXXX").string();
    char* made = mkdtemp(&pattern[0]);
    host_ = made ? made : "";
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    if (!host_.empty()) std::filesystem::remove_all(host_, ignored);
}

WinsockSession::WinsockSession() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}

WinsockSession::~WinsockSession() { WSACleanup(); }

SOCKET connect_to_local_port(unsigned short port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A listener whose backlog is full leaves a connect waiting: it fails after
    // 5 s instead (on this host the send time-out also bounds connect).
    DWORD bound_ms = 5000;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&bound_ms), sizeof bound_ms);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    DWORD no_bound = 0;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&no_bound), sizeof no_bound);
    return s;
}

bool port_accepts(unsigned short port) {
    SOCKET s = connect_to_local_port(port);
    if (s == INVALID_SOCKET) return false;
    closesocket(s);
    return true;
}

bool wait_until_port_accepts(unsigned short port, DWORD timeout_ms) {
    for (DWORD waited = 0; waited < timeout_ms; waited += 10) {
        if (port_accepts(port)) return true;
        Sleep(10);
    }
    return port_accepts(port);
}

bool wait_until(const std::function<bool()>& condition, DWORD timeout_ms) {
    for (DWORD waited = 0; waited < timeout_ms; waited += 5) {
        if (condition()) return true;
        Sleep(5);
    }
    return condition();
}

std::string read_exactly(SOCKET s, size_t n, DWORD timeout_ms) {
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
    std::string data(n, '\0');
    size_t got = 0;
    while (got < n) {
        int r = recv(s, &data[got], (int)(n - got), 0);
        if (r <= 0) break;
        got += (size_t)r;
    }
    data.resize(got);
    return data;
}

std::string read_until_closed(SOCKET s, DWORD timeout_ms, bool* closed) {
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
    std::string data;
    *closed = false;
    char buffer[4096];
    for (;;) {
        int n = recv(s, buffer, sizeof buffer, 0);
        if (n > 0) {
            data.append(buffer, (size_t)n);
            continue;
        }
        *closed = n == 0 || WSAGetLastError() == WSAECONNRESET;
        return data;
    }
}

std::string read_file(const std::string& host_path) {
    std::ifstream in(host_path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& host_path, const std::string& contents) {
    std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
    out << contents;
}

bool file_exists(const std::string& host_path) { return std::filesystem::exists(host_path); }

long file_size(const std::string& host_path) {
    std::error_code error;
    auto size = std::filesystem::file_size(host_path, error);
    return error ? -1 : (long)size;
}

}  // namespace testing_support


