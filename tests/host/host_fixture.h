// Shared pieces of the host tests: a fixture that puts the stand-in back to its
// defaults around each test, a scratch folder, and small socket helpers.
#pragma once

#include "platform/posix/standin_control.h"
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace testing_support {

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

// Resets the stand-in before and after each test.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override { standin::reset(); }
    void TearDown() override { standin::reset(); }
};

// Windows Sockets started for the life of the object.
class WinsockSession {
public:
    WinsockSession();
    ~WinsockSession();
};

// A client socket connected to 127.0.0.1:port, or INVALID_SOCKET.
SOCKET connect_to_local_port(unsigned short port);
// True when something accepts connections on 127.0.0.1:port.
bool port_accepts(unsigned short port);
// Waits until something accepts connections on 127.0.0.1:port.
bool wait_until_port_accepts(unsigned short port, DWORD timeout_ms = 5000);
// Polls `condition` until it holds; false after `timeout_ms`.
bool wait_until(const std::function<bool()>& condition, DWORD timeout_ms = 5000);
// Reads until the peer closes or `timeout_ms` passes; returns the bytes read,
// and sets *closed when the peer closed the connection.
std::string read_until_closed(SOCKET s, DWORD timeout_ms, bool* closed);
// Reads exactly `n` bytes; fewer when the connection ends or `timeout_ms` passes
// between two arrivals.
std::string read_exactly(SOCKET s, size_t n, DWORD timeout_ms = 10000);

std::string read_file(const std::string& host_path);
void write_file(const std::string& host_path, const std::string& contents);
bool file_exists(const std::string& host_path);
long file_size(const std::string& host_path);

}  // namespace testing_support
