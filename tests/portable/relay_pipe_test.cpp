// The URB relay on real Windows calls: a named pipe in message mode stands in
// for the driver (one PDU per message, as the driver reads and writes them) and
// a loopback socket pair for the client connection. The test plays the driver
// on the pipe's server end and the client on the socket's peer end.
#ifdef _WIN32

#include "relay/relay.h"
#include "peers/scripted_client.h"
#include "peers/usb_device_emulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace peers;

namespace {

constexpr DWORD kPipeBufferSize = 1048576;

// ---- PDUs ---------------------------------------------------------------------

// A header whose ten words all differ from their byte-swapped selves where
// they may (the packet count must stay 0: no descriptors follow), then `tail`.
// Host order is the driver's: little-endian on every Windows this runs on.
std::string pdu(uint32_t command, uint32_t direction, uint32_t data_length, ByteOrder order,
                const std::string& tail = std::string(), uint32_t sequence = 0x11223344) {
    PduHeader h{command, sequence, 0x00010002, direction, 0x00000081, 0xFFFFFFE0, data_length, 0x0A0B0C0D, 0,
                0x00000007, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00}};  // setup bytes: never converted
    return encode_pdu_header(h, order) + tail;
}

std::string pattern(size_t size) {
    std::string data;
    for (size_t i = 0; i < size; ++i) data.push_back(static_cast<char>(i * 7 + 1));
    return data;
}

// ---- the driver's end: the server end of a message-mode pipe ---------------------

class PipeDriver {
public:
    PipeDriver() {
        static std::atomic<int> next{0};
        const std::string name =
            "\\\\.\\pipe\\nxr-relay-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(next++);
        event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        server_ = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, kPipeBufferSize,
                                   kPipeBufferSize, 0, nullptr);
        if (server_ == INVALID_HANDLE_VALUE || event_ == nullptr) return;
        relay_end_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
        if (relay_end_ == INVALID_HANDLE_VALUE) return;
        DWORD mode = PIPE_READMODE_MESSAGE;
        connected_ = SetNamedPipeHandleState(relay_end_, &mode, nullptr, nullptr) && connect_server();
    }
    ~PipeDriver() {
        if (relay_end_ != INVALID_HANDLE_VALUE) CloseHandle(relay_end_);
        if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
        if (event_ != nullptr) CloseHandle(event_);
    }
    PipeDriver(const PipeDriver&) = delete;
    PipeDriver& operator=(const PipeDriver&) = delete;

    bool ok() const { return connected_; }
    // The handle the relay gets, as it would get the driver's.
    HANDLE relay_end() const { return relay_end_; }

    // Writes one message from the driver's side.
    bool write(const std::string& message) { return transfer(server_, nullptr, message, 5000); }
    // The next message the relay wrote, or false when none came within `timeout_ms`.
    bool read(std::string* message, DWORD timeout_ms) { return transfer(server_, message, "", timeout_ms); }
    // Reads a message on the relay's end, as the relay would.
    bool read_on_relay_end(std::string* message, DWORD timeout_ms) {
        return transfer(relay_end_, message, "", timeout_ms);
    }
    // False once the relay's end is closed (the server end then sees a broken pipe).
    bool relay_end_open(DWORD* error) {
        if (PeekNamedPipe(server_, nullptr, 0, nullptr, nullptr, nullptr)) return true;
        *error = GetLastError();
        return false;
    }

private:
    bool connect_server() {
        OVERLAPPED ov;
        std::memset(&ov, 0, sizeof ov);
        ov.hEvent = event_;
        if (ConnectNamedPipe(server_, &ov)) return true;
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) return true;
        DWORD ignored = 0;
        return error == ERROR_IO_PENDING && WaitForSingleObject(event_, 5000) == WAIT_OBJECT_0 &&
               GetOverlappedResult(server_, &ov, &ignored, FALSE);
    }

    // One overlapped read (into *in) or write (of out), bounded: a request
    // still pending after `timeout_ms` is cancelled and waited for.
    bool transfer(HANDLE h, std::string* in, const std::string& out, DWORD timeout_ms) {
        OVERLAPPED ov;
        std::memset(&ov, 0, sizeof ov);
        ov.hEvent = event_;
        ResetEvent(event_);
        DWORD n = 0;
        BOOL done = in != nullptr ? ReadFile(h, buffer_.data(), (DWORD)buffer_.size(), &n, &ov)
                                  : WriteFile(h, out.data(), (DWORD)out.size(), &n, &ov);
        if (!done) {
            if (GetLastError() != ERROR_IO_PENDING) return false;
            if (WaitForSingleObject(event_, timeout_ms) != WAIT_OBJECT_0) CancelIoEx(h, &ov);
            done = GetOverlappedResult(h, &ov, &n, TRUE);
        }
        if (!done) return false;
        if (in != nullptr) in->assign(buffer_.data(), n);
        return in != nullptr || n == out.size();
    }

    HANDLE server_ = INVALID_HANDLE_VALUE;
    HANDLE relay_end_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
    bool connected_ = false;
    std::vector<char> buffer_ = std::vector<char>(2 * kPipeBufferSize);
};

// ---- one relay ------------------------------------------------------------------

// The relay on its own thread between the pipe and a socket pair. The thread
// stays until the run is destroyed: Windows cancels a thread's outstanding I/O
// when it exits, which would hide a request the relay left behind. The relay
// closes the pair's local end itself; nothing opens a socket between its end
// and the pair's destruction, which closes that end once more.
class RelayRun {
public:
    ~RelayRun() {
        stop_flag = 1;
        // A relay blocked reading data that never comes ends with the connection.
        if (relay.joinable() && !wait_ended(2000)) pair.close_peer();
        release = true;
        if (relay.joinable()) relay.join();
    }
    bool ok() const { return driver.ok() && pair.ok(); }
    void start() {
        relay = std::thread([this] {
            kestro_redirection_run(pair.local(), driver.relay_end(), &stop_flag);
            ended = true;
            while (!release) Sleep(5);
        });
    }
    bool wait_ended(DWORD timeout_ms = 5000) {
        const ULONGLONG deadline = GetTickCount64() + timeout_ms;
        while (!ended && GetTickCount64() < deadline) Sleep(5);
        return ended.load();
    }
    std::string client_reads(DWORD timeout_ms, bool* closed = nullptr) {
        return read_until_end(pair.peer(), timeout_ms, closed);
    }

    PipeDriver driver;
    SocketPair pair;
    std::atomic<int32_t> stop_flag{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> release{false};
    std::thread relay;
};

TEST(RelayOnAPipe, DriverPdusReachTheClientOnlyWhenTheirLengthIsExact) {
    struct Case {
        const char* what;
        std::string pdu;
        bool forwarded;
    };
    const Case cases[] = {
        {"OUT 512 in 560 bytes", pdu(1, 0, 512, ByteOrder::network, pattern(512)), true},
        {"IN 512: the header alone", pdu(1, 1, 512, ByteOrder::network), true},
        {"OUT 512 in 559 bytes", pdu(1, 0, 512, ByteOrder::network, pattern(511)), false},
        {"OUT 512 in 561 bytes", pdu(1, 0, 512, ByteOrder::network, pattern(513)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayRun run;
        ASSERT_TRUE(run.ok());
        run.start();
        ASSERT_TRUE(run.driver.write(c.pdu));
        if (c.forwarded) {
            EXPECT_EQ(run.client_reads(500), c.pdu) << "byte for byte";
            EXPECT_FALSE(run.ended.load());
        } else {
            EXPECT_TRUE(run.wait_ended()) << "a PDU of the wrong length ends the relay";
            bool closed = false;
            EXPECT_EQ(run.client_reads(2000, &closed), "") << "nothing of it is sent";
            EXPECT_TRUE(closed) << "the relay closed the connection";
        }
    }
}

TEST(RelayOnAPipe, ClientPdusReachTheDriverAsOneMessageEachInHostOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> sends;     // on the connection, one after another
        std::vector<std::string> messages;  // what the driver reads, in order
    };
    const std::string data = pattern(64);
    const std::string in_reply = pdu(3, 1, 64, ByteOrder::network, data);
    const std::string in_reply_host = pdu(3, 1, 64, ByteOrder::host, data);
    // An OUT reply reports the length that went out; no data follows it.
    const std::string out_reply = pdu(3, 0, 512, ByteOrder::network, "", 0x55667788);
    const std::string out_reply_host = pdu(3, 0, 512, ByteOrder::host, "", 0x55667788);
    const Case cases[] = {
        {"IN reply with 64 bytes: one message of 112", {in_reply}, {in_reply_host}},
        {"OUT reply: its 48 bytes, then the next header", {out_reply + in_reply}, {out_reply_host, in_reply_host}},
        {"a header over two sends (10 + 38)", {out_reply.substr(0, 10), out_reply.substr(10)}, {out_reply_host}},
        {"IN reply cut inside its data", {in_reply.substr(0, 80), in_reply.substr(80)}, {in_reply_host}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayRun run;
        ASSERT_TRUE(run.ok());
        run.start();
        std::string message;
        for (size_t i = 0; i < c.sends.size(); ++i) {
            ASSERT_TRUE(send_all(run.pair.peer(), c.sends[i]));
            if (i + 1 < c.sends.size()) {
                // The piece is taken in, but nothing is whole yet.
                EXPECT_FALSE(run.driver.read(&message, 150)) << "written early: " << message.size() << " bytes";
            }
        }
        for (const std::string& expected : c.messages) {
            ASSERT_TRUE(run.driver.read(&message, 5000)) << "message of " << expected.size() << " bytes";
            EXPECT_EQ(message.size(), expected.size());
            EXPECT_EQ(message, expected);
        }
        EXPECT_FALSE(run.driver.read(&message, 200)) << "one more message: " << message.size() << " bytes";
        EXPECT_FALSE(run.ended.load());
    }
}

TEST(RelayOnAPipe, TheStopFlagEndsAnIdleRelayAndClosesOnlyTheSocket) {
    RelayRun run;
    ASSERT_TRUE(run.ok());
    run.start();
    Sleep(300);  // both reads outstanding, and a few stop checks gone by
    ASSERT_FALSE(run.ended.load());
    const ULONGLONG start = GetTickCount64();
    run.stop_flag = 1;
    ASSERT_TRUE(run.wait_ended(5000));
    EXPECT_LT(GetTickCount64() - start, 1000u) << "the flag is looked at every 100 ms";
    bool closed = false;
    EXPECT_EQ(run.client_reads(2000, &closed), "");
    EXPECT_TRUE(closed) << "the socket is closed";
    DWORD error = 0;
    EXPECT_TRUE(run.driver.relay_end_open(&error)) << "the driver handle is left open; error " << error;
    // No read of the relay is left outstanding on the driver handle: a message
    // written now is there for the next reader.
    const std::string after = pdu(1, 1, 0, ByteOrder::network);
    ASSERT_TRUE(run.driver.write(after));
    std::string message;
    EXPECT_TRUE(run.driver.read_on_relay_end(&message, 2000));
    EXPECT_EQ(message, after);
}

}  // namespace

#endif  // _WIN32
