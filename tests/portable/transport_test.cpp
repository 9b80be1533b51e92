// The blocking transport over a real loopback connection: exact byte counts,
// the failure line, and the op_common header checks.
#include "platform/win32.h"
#include "protocol/transport/transport.h"
#include "peers/scripted_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace peers;

namespace {

// What a call printed on each of the two outputs.
struct Printed {
    std::string out;
    std::string err;
};

template <typename Call>
Printed capture(Call call) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    call();
    Printed printed;
    printed.err = testing::internal::GetCapturedStderr();
    printed.out = testing::internal::GetCapturedStdout();
    return printed;
}

// The system's text for an error code, as FormatMessageA gives it; empty when
// the system has none.
std::string system_text(int error) {
    char* text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_FROM_SYSTEM,
                                  nullptr, (DWORD)error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                  reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (length == 0) return std::string();
    std::string copy(text);
    LocalFree(text);
    return copy;
}

// Checks that `text` is exactly one failure line,
// "[usbip_xmit] recv() returned <result> - error <n>", followed by ": " and the
// system's text for n whenever the system has one, where <result> matches
// `results` (a regular expression). Stores the result and n.
testing::AssertionResult is_failure_line(const std::string& text, const std::string& results, int* result,
                                         int* error) {
    const std::regex line("\\[usbip_xmit\\] recv\\(\\) returned (" + results + ") - error (-?[0-9]+)([^]*)");
    std::smatch match;
    if (!std::regex_match(text, match, line)) return testing::AssertionFailure() << "printed: \"" << text << '"';
    *result = std::stoi(match[1].str());
    *error = std::stoi(match[2].str());
    const std::string system = system_text(*error);
    const std::string expected_tail = system.empty() ? std::string() : ": " + system;
    if (match[3].str() != expected_tail)
        return testing::AssertionFailure() << "printed: \"" << text << "\", expected the text \"" << expected_tail << '"';
    return testing::AssertionSuccess();
}

std::string pattern(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = (char)(i * 7 + 3);
    return out;
}

TEST(Transfer, ZeroLengthReturnsAtOnceWithoutTouchingTheSocket) {
    // Any socket call on INVALID_SOCKET would fail and set the error.
    for (int send_flag : {0, 1}) {
        SCOPED_TRACE(send_flag ? "send" : "receive");
        int result = -2;
        int error = 0;
        Printed printed = capture([&] {
            WSASetLastError(12345);
            result = usbip_xmit(INVALID_SOCKET, nullptr, 0, send_flag);
            error = WSAGetLastError();
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(error, 12345);
        EXPECT_EQ(printed.out, "");
        EXPECT_EQ(printed.err, "");
    }
    EXPECT_EQ(xmit_receive(INVALID_SOCKET, nullptr, 0), 0);
    EXPECT_EQ(xmit_send(INVALID_SOCKET, nullptr, 0), 0);
}

TEST(Transfer, ReceiveWaitsForEveryPartOfARecord) {
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    const std::string record = pattern(312);
    std::thread sender([&] {
        send_all(pair.peer(), record.substr(0, 100));
        Sleep(200);  // the first part is read on its own
        send_all(pair.peer(), record.substr(100));
    });
    std::string buffer(312, '\0');
    int result = xmit_receive(pair.local(), &buffer[0], 312);
    sender.join();
    EXPECT_EQ(result, 312);
    EXPECT_EQ(buffer, record);
}

TEST(Transfer, SendPutsExactlyTheBufferOnTheWire) {
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    const std::string data = pattern(5000);
    EXPECT_EQ(xmit_send(pair.local(), data.data(), (uint32_t)data.size()), 5000);
    pair.close_local();
    bool closed = false;
    EXPECT_EQ(read_until_end(pair.peer(), 10000, &closed), data);
    EXPECT_TRUE(closed);
}

TEST(Transfer, ReceiveFailsWhenThePeerEndsMidway) {
    struct Case {
        const char* name;
        bool reset;
        const char* results;  // what the last recv() may return
    };
    const Case cases[] = {
        {"peer closes after 3 of 8 bytes", false, "0"},
        // Windows fails the receive with a reset; Wine reports the end of the
        // stream instead. Either way the transfer fails.
        {"peer resets", true, "0|-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        ASSERT_TRUE(pair.ok());
        if (c.reset) {
            // Bytes still unread when a reset arrives are lost or not, depending on
            // the system; a reset before anything was sent fails the same everywhere.
            pair.reset_peer();
        } else {
            ASSERT_TRUE(send_all(pair.peer(), "abc"));
            pair.close_peer();
        }
        char buffer[8];
        int result = 0;
        // A transfer that took the end of the stream for progress would never
        // return: it gets a generous bound, after which closing its socket ends it.
        std::atomic<bool> returned{false};
        bool in_time = false;
        Printed printed = capture([&] {
            std::thread receiver([&] {
                result = xmit_receive(pair.local(), buffer, sizeof buffer);
                returned = true;
            });
            for (int i = 0; i < 1000 && !returned; ++i) Sleep(10);
            in_time = returned;
            if (!in_time) pair.close_local();
            receiver.join();
        });
        ASSERT_TRUE(in_time) << "the receive did not end within 10 s";
        EXPECT_EQ(result, -1);
        int out_result = 0, out_error = 0, err_result = 0, err_error = 0;
        EXPECT_TRUE(is_failure_line(printed.out, c.results, &out_result, &out_error));
        EXPECT_TRUE(is_failure_line(printed.err, c.results, &err_result, &err_error));
        EXPECT_EQ(out_result, err_result);
        EXPECT_EQ(out_error, err_error);
        if (out_result == -1) {
            EXPECT_EQ(out_error, WSAECONNRESET);
        }
    }
}

TEST(Transfer, SendFailsOnceThePeerHasReset) {
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    pair.reset_peer();
    const std::string data = pattern(1000);
    // The reset may reach the local end only after a send or two have gone out.
    bool failed = false;
    for (int attempt = 0; attempt < 200 && !failed; ++attempt) {
        int result = 0;
        Printed printed = capture([&] { result = xmit_send(pair.local(), data.data(), (uint32_t)data.size()); });
        if (result == (int)data.size()) {
            EXPECT_EQ(printed.out, "");
            EXPECT_EQ(printed.err, "");
            Sleep(20);
            continue;
        }
        failed = true;
        EXPECT_EQ(result, -1);
        int out_result = 0, out_error = 0, err_result = 0, err_error = 0;
        EXPECT_TRUE(is_failure_line(printed.out, "-1", &out_result, &out_error));
        EXPECT_TRUE(is_failure_line(printed.err, "-1", &err_result, &err_error));
        EXPECT_EQ(out_error, err_error);
        EXPECT_TRUE(out_error == WSAECONNRESET || out_error == WSAECONNABORTED) << out_error;
    }
    EXPECT_TRUE(failed) << "every send succeeded";
}

// ---- op_common header ---------------------------------------------------------------

TEST(OpCommon, SendPutsExactlyTheHeaderOnTheWire) {
    struct Case {
        uint16_t code;
        uint32_t status;
        std::string wire;
    };
    const Case cases[] = {
        {0x8005, 0, std::string("\x01\x11\x80\x05\x00\x00\x00\x00", 8)},
        {0x8003, 0, std::string("\x01\x11\x80\x03\x00\x00\x00\x00", 8)},
        {0x0003, 0x01020304, std::string("\x01\x11\x00\x03\x01\x02\x03\x04", 8)},
        {0x000A, 0xFFFFFFFE, std::string("\x01\x11\x00\x0A\xFF\xFF\xFF\xFE", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        SocketPair pair;
        ASSERT_TRUE(pair.ok());
        EXPECT_EQ(op_common_send(pair.local(), c.code, c.status), 0);
        pair.close_local();
        bool closed = false;
        EXPECT_EQ(read_until_end(pair.peer(), 10000, &closed), c.wire);
        EXPECT_TRUE(closed);
    }
}

TEST(OpCommon, SendOnAClosedConnectionFails) {
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    pair.reset_peer();
    int result = 0;
    for (int attempt = 0; attempt < 200 && result == 0; ++attempt) {
        capture([&] { result = op_common_send(pair.local(), 0x8005, 0); });
        if (result == 0) Sleep(20);
    }
    EXPECT_EQ(result, -1);
}

TEST(OpCommon, ReceiveChecksVersionCodeAndStatusSilently) {
    struct Case {
        const char* name;
        std::string wire;
        uint16_t expected;  // *code on entry; 0 takes any code
        int result;
        uint16_t code_after;
    };
    const Case cases[] = {
        {"the code expected", std::string("\x01\x11\x00\x05\x00\x00\x00\x00", 8), 0x0005, 0, 0x0005},
        {"another code", std::string("\x01\x11\x00\x03\x00\x00\x00\x00", 8), 0x0005, -1, 0x0005},
        {"the request's code", std::string("\x01\x11\x80\x05\x00\x00\x00\x00", 8), 0x0005, -1, 0x0005},
        {"code bytes swapped", std::string("\x01\x11\x05\x00\x00\x00\x00\x00", 8), 0x0005, -1, 0x0005},
        {"version 0x0110", std::string("\x01\x10\x00\x05\x00\x00\x00\x00", 8), 0x0005, -1, 0x0005},
        {"version bytes swapped", std::string("\x11\x01\x00\x05\x00\x00\x00\x00", 8), 0x0005, -1, 0x0005},
        {"status 1", std::string("\x01\x11\x00\x05\x00\x00\x00\x01", 8), 0x0005, -1, 0x0005},
        {"status in the high byte", std::string("\x01\x11\x00\x05\x01\x00\x00\x00", 8), 0x0005, -1, 0x0005},
        {"any code", std::string("\x01\x11\x00\x03\x00\x00\x00\x00", 8), 0, 0, 0x0003},
        {"any code, bad version", std::string("\x01\x10\x00\x03\x00\x00\x00\x00", 8), 0, -1, 0},
        {"any code, bad status", std::string("\x01\x11\x00\x03\x00\x00\x00\x02", 8), 0, -1, 0},
    };
    const std::string following = "\x55\x66\x77";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        ASSERT_TRUE(pair.ok());
        ASSERT_TRUE(send_all(pair.peer(), c.wire + following));
        uint16_t code = c.expected;
        int result = 0;
        Printed printed = capture([&] { result = op_common_receive(pair.local(), &code); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(code, c.code_after);
        EXPECT_EQ(printed.out, "");
        EXPECT_EQ(printed.err, "");
        // Exactly the header was taken from the connection.
        std::string rest(following.size(), '\0');
        EXPECT_EQ(xmit_receive(pair.local(), &rest[0], (uint32_t)rest.size()), (int)rest.size());
        EXPECT_EQ(rest, following);
    }
}

TEST(OpCommon, ReceiveOfAShortHeaderFails) {
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(send_all(pair.peer(), std::string("\x01\x11\x00", 3)));
    pair.close_peer();
    uint16_t code = 0x0005;
    int result = 0;
    Printed printed = capture([&] { result = op_common_receive(pair.local(), &code); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(code, 0x0005);
    int last_result = 0, error = 0;
    EXPECT_TRUE(is_failure_line(printed.out, "0", &last_result, &error));
}

}  // namespace
