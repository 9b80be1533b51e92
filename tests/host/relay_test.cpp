// The URB relay between a client connection and the driver: length rules,
// byte order, partial headers, ends, and what it leaves behind.
#include "host/host_fixture.h"
#include "log/log.h"
#include "channel/channel_credential.h"
#include "channel/service_certificate.h"
#include "driver/cancelled_requests.h"
#include "relay/relay.h"
#include "peers/reference_client/secured_channel.h"
#include "peers/scripted_client.h"
#include "peers/test_certificates.h"
#include "peers/tls_server_peer.h"
#include "peers/usb_device_emulator.h"
#include "protocol/transport/peer_wait.h"
#include "protocol/transport/secure_handshake.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <thread>

using namespace peers;
using standin::ScriptedDriver;

namespace {

const std::string kDriverPath = "\\\\?\\relay-test-driver";

ByteOrder order_of(bool network) { return network ? ByteOrder::network : ByteOrder::host; }

// A PDU: header words in network order (or host order for words 0 to 9 and
// descriptors, as the service writes them to the driver), then `tail`.
std::string pdu(uint32_t command, uint32_t direction, uint32_t data_length, uint32_t packets,
                const std::string& tail = std::string(), bool network = true, uint32_t sequence = 7) {
    PduHeader h{command, sequence, 0x00010002, direction, 1, 0, data_length, 0, packets, 0,
                {'S', 'E', 'T', 'U', 'P', '!', 1, 2}};
    return encode_pdu_header(h, order_of(network)) + tail;
}

std::string descriptors(uint32_t count, bool network) {
    std::string d;
    for (uint32_t i = 0; i < count; ++i)
        d += encode_iso_descriptor(IsoPacketDescriptor{i * 8, 8, 8, 0}, order_of(network));
    return d;
}

// An isochronous packet descriptor in network order (or host order, as written to the driver).
std::string packet(uint32_t offset, uint32_t length, uint32_t actual_length, bool network = true) {
    return encode_iso_descriptor(IsoPacketDescriptor{offset, length, actual_length, 0}, order_of(network));
}

// One relay between a socket pair and a scripted driver of its own.
class RelayRun {
public:
    RelayRun() : driver(path()) {
        driver_handle = CreateFileA(driver_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
    }
    ~RelayRun() {
        stop_flag = 1;
        driver.hold_cancellations(false);  // a relay awaiting a held request gets its end
        standin::hold_socket_cancellations(false);
        pair.close_peer();  // a relay blocked on the client's data gets its end
        if (relay.joinable() && !wait_ended(10000)) {
            // A relay that cannot end is a failure, not a hang: closing its
            // socket under it ends it.
            ADD_FAILURE() << "the relay did not end within 10 s of its stop";
            pair.close_local();
        }
        if (relay.joinable()) relay.join();
        CloseHandle(driver_handle);
    }
    bool ok() const { return driver_handle != INVALID_HANDLE_VALUE && pair.ok(); }
    void start() {
        relay = std::thread([this] {
            relay_thread = std::this_thread::get_id();
            kestro_redirection_run(pair.local(), driver_handle, &stop_flag);
            ended = true;
        });
    }
    // True once the relay has returned, within `timeout_ms`.
    bool wait_ended(DWORD timeout_ms = 5000) {
        for (DWORD waited = 0; !ended && waited < timeout_ms; waited += 5) Sleep(5);
        return ended.load();
    }
    std::string client_reads(DWORD timeout_ms = 300, bool* closed = nullptr) {
        return read_until_end(pair.peer(), timeout_ms, closed);
    }

    std::string driver_path;
    ScriptedDriver driver;
    HANDLE driver_handle = INVALID_HANDLE_VALUE;
    SocketPair pair;
    std::atomic<int32_t> stop_flag{0};
    std::atomic<bool> ended{false};
    std::atomic<std::thread::id> relay_thread{};
    std::thread relay;

private:
    const std::string& path() {
        static std::atomic<int> next{0};
        driver_path = kDriverPath + std::to_string(next++);
        return driver_path;
    }
};

class RelayTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        standin::set_module_path(folder.windows() + "\\nxrservice.exe");
    }
    void TearDown() override {
        log_close();
        relay_set_allocator(nullptr);
        StandinTest::TearDown();
    }
    WinsockSession winsock;
    ScratchFolder folder;
};

TEST_F(RelayTest, DriverPdusGoToTheClientOnlyWhenTheirLengthIsExact) {
    struct Case {
        const char* what;
        std::string pdu;
        bool forwarded;
    };
    const Case cases[] = {
        {"IN header, whatever its length field", pdu(1, 1, 512, 0), true},
        {"OUT 512 in 560 bytes", pdu(1, 0, 512, 0, std::string(512, 'd')), true},
        {"OUT 512 in 559 bytes", pdu(1, 0, 512, 0, std::string(511, 'd')), false},
        {"OUT 512 in 561 bytes", pdu(1, 0, 512, 0, std::string(513, 'd')), false},
        {"IN with 3 packets in 96 bytes", pdu(1, 1, 24, 3, descriptors(3, true)), true},
        {"IN with 3 packets in 95 bytes", pdu(1, 1, 24, 3, descriptors(3, true).substr(1)), false},
        {"any command, same rule", pdu(2, 1, 0, 0), true},
        {"shorter than a header", pdu(1, 1, 0, 0).substr(0, 47), false},
        {"an empty read", std::string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayRun run;
        ASSERT_TRUE(run.ok());
        run.start();
        if (c.pdu.empty())
            run.driver.fail_next_read(0);
        else
            run.driver.push_pdu(c.pdu);
        if (c.forwarded) {
            EXPECT_EQ(run.client_reads(), c.pdu) << "byte for byte";
            EXPECT_FALSE(run.ended.load());
        } else {
            EXPECT_TRUE(run.wait_ended());
            bool closed = false;
            EXPECT_EQ(run.client_reads(2000, &closed), "") << "nothing of it is sent";
            EXPECT_TRUE(closed) << "the relay closed the connection";
        }
    }
}

TEST_F(RelayTest, ClientPdusReachTheDriverWholeAndInHostOrder) {
    struct Case {
        const char* what;
        std::string sent;
        std::vector<std::string> written;
    };
    const std::string data64(64, 'i');
    const Case cases[] = {
        {"IN reply with 64 bytes: one write of 112", pdu(3, 1, 64, 0, data64), {pdu(3, 1, 64, 0, data64, false)}},
        {"OUT reply: 48 bytes, nothing more read",
         pdu(3, 0, 64, 0) + pdu(3, 0, 64, 0, "", true, 8),
         {pdu(3, 0, 64, 0, "", false), pdu(3, 0, 64, 0, "", false, 8)}},
        {"IN iso reply with descriptors", pdu(3, 1, 24, 3, std::string(24, 'x') + descriptors(3, true)),
         {pdu(3, 1, 24, 3, std::string(24, 'x') + descriptors(3, false), false)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayRun run;
        ASSERT_TRUE(run.ok());
        run.start();
        ASSERT_TRUE(send_all(run.pair.peer(), c.sent));
        ASSERT_TRUE(run.driver.wait_written(c.written.size(), 5000));
        Sleep(50);
        EXPECT_EQ(run.driver.written(), c.written);
        EXPECT_FALSE(run.ended.load());
    }
}

// A header of up to ten words in network order (or host order, as written to
// the driver), the rest and the last 8 bytes zero, then `tail`.
std::string words(const std::vector<uint32_t>& w, const std::string& tail = std::string(), bool network = true) {
    uint32_t all[10] = {};
    for (size_t i = 0; i < w.size() && i < 10; ++i) all[i] = w[i];
    const PduHeader h{all[0], all[1], all[2], all[3], all[4], all[5], all[6], all[7], all[8], all[9], {}};
    return encode_pdu_header(h, order_of(network)) + tail;
}

// A reply as a standard USB/IP server sends it: device, direction and endpoint 0.
std::string standard_reply(uint32_t sequence, uint32_t actual_length, uint32_t packets, const std::string& tail,
                           bool network = true) {
    return words({3, sequence, 0, 0, 0, 0, actual_length, 0, packets, 0}, tail, network);
}

TEST_F(RelayTest, RepliesAreFramedByTheRequestTheyAnswer) {
    struct Case {
        const char* what;
        std::vector<std::string> requests;  // from the driver
        std::string replies;                // from the client
        std::vector<std::string> written;   // to the driver
    };
    const std::string data18(18, 'D');
    const std::string iso_data(24, 'x');
    const Case cases[] = {
        {"standard replies to IN and OUT, in order with their data",
         {pdu(1, 1, 18, 0, "", true, 1), pdu(1, 0, 4, 0, "abcd", true, 2), pdu(1, 1, 18, 0, "", true, 3)},
         standard_reply(1, 18, kNotIsochronous, data18) + standard_reply(2, 4, kNotIsochronous, "") +
             standard_reply(3, 18, 0, data18),
         {standard_reply(1, 18, 0, data18, false), standard_reply(2, 4, 0, "", false),
          standard_reply(3, 18, 0, data18, false)}},
        {"a standard isochronous reply keeps its descriptors",
         {pdu(1, 1, 24, 3, descriptors(3, true), true, 4)},
         standard_reply(4, 24, 3, iso_data + descriptors(3, true)),
         {standard_reply(4, 24, 3, iso_data + descriptors(3, false), false)}},
        {"an isochronous IN reply with short packets back to back, offsets as requested",
         {pdu(1, 1, 24, 3, descriptors(3, true), true, 6)},
         pdu(3, 1, 16, 3, std::string(16, 'p') + packet(0, 8, 5) + packet(8, 8, 8) + packet(16, 8, 3), true, 6),
         {pdu(3, 1, 16, 3, std::string(16, 'p') + packet(0, 8, 5, false) + packet(8, 8, 8, false) +
                               packet(16, 8, 3, false),
              false, 6)}},
        {"a reply in the client's own form: the same bytes as without a request",
         {pdu(1, 1, 64, 0, "", true, 7), pdu(1, 0, 0, 0, "", true, 8)},
         pdu(3, 1, 64, 0, std::string(64, 'i'), true, 7) + pdu(3, 0, 0, 0, "", true, 8),
         {pdu(3, 1, 64, 0, std::string(64, 'i'), false, 7), pdu(3, 0, 0, 0, "", false, 8)}},
        {"the RET_UNLINK of a forwarded unlink, whole; the unlinked request gets nothing",
         {pdu(1, 1, 8, 0, "", true, 5), words({2, 6, 0x00010002, 0, 1, 5})},
         words({4, 6, 0, 0, 0, static_cast<uint32_t>(-104)}, "") + pdu(3, 1, 0, 0, "", true, 9),
         {words({4, 6, 0, 0, 0, static_cast<uint32_t>(-104)}, "", false), pdu(3, 1, 0, 0, "", false, 9)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayRun run;
        ASSERT_TRUE(run.ok());
        run.start();
        std::string forwarded;
        for (const std::string& request : c.requests) {
            run.driver.push_pdu(request);
            forwarded += request;
        }
        EXPECT_EQ(run.client_reads(), forwarded) << "the requests reach the client unchanged";
        ASSERT_TRUE(send_all(run.pair.peer(), c.replies));
        ASSERT_TRUE(run.driver.wait_written(c.written.size(), 5000));
        Sleep(50);
        EXPECT_EQ(run.driver.written(), c.written);
        EXPECT_FALSE(run.ended.load());
    }
}

// A reply that answers nothing remembered keeps the rule of its own words; a
// RET_UNLINK that answers nothing known (a standard server may answer an unlink
// the relay has forgotten) is dropped, and the stream goes on after its 48 bytes.
TEST_F(RelayTest, AReplyAnsweringNothingKnownKeepsTheRuleOfItsOwnWords) {
    struct Case {
        const char* what;
        std::string reply;
        bool relay_ends;
    };
    const Case cases[] = {
        {"0xFFFFFFFF packets with no request", standard_reply(1, 0, kNotIsochronous, ""), true},
        {"a RET_UNLINK after its unlink was answered", words({4, 6, 0, 0, 0, 0}), false},
        {"a RET_UNLINK under a number never forwarded", words({4, 99, 0, 0, 0, 0}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayRun run;
        ASSERT_TRUE(run.ok());
        run.start();
        run.driver.push_pdu(words({2, 6, 0x00010002, 0, 1, 5}));
        EXPECT_EQ(run.client_reads().size(), 48u);
        ASSERT_TRUE(send_all(run.pair.peer(), words({4, 6, 0, 0, 0, 0}) + c.reply + pdu(3, 0, 0, 0, "", true, 9)));
        if (c.relay_ends) {
            EXPECT_TRUE(run.wait_ended());
            EXPECT_EQ(run.driver.written().size(), 1u) << "the answer to the unlink, nothing after it";
        } else {
            ASSERT_TRUE(run.driver.wait_written(2, 5000));
            Sleep(50);
            EXPECT_EQ(run.driver.written(),
                      (std::vector<std::string>{words({4, 6, 0, 0, 0, 0}, "", false), pdu(3, 0, 0, 0, "", false, 9)}))
                << "the answer to the unlink, and the PDU after the dropped one";
            EXPECT_FALSE(run.ended.load());
        }
    }
}

TEST_F(RelayTest, TooManyUnansweredRequestsEndTheRelayBeforeTheNextIsSent) {
    RelayRun run;
    ASSERT_TRUE(run.ok());
    std::remove(folder.file("diradeverev_service.log").c_str());
    log_init();
    for (uint32_t seq = 1; seq <= kRequestTableCapacity + 1; ++seq) run.driver.push_pdu(pdu(1, 1, 8, 0, "", true, seq));
    run.start();
    bool closed = false;
    const std::string sent = run.client_reads(5000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(run.wait_ended());
    EXPECT_EQ(sent.size(), 48u * kRequestTableCapacity) << "the one past the bound is not sent";
    log_close();
    const std::string log = read_file(folder.file("diradeverev_service.log"));
    EXPECT_NE(log.find(":kestro_redirection_send_pdu:"), std::string::npos) << log;
    EXPECT_NE(log.find("ERR: 4096 requests left unanswered\n"), std::string::npos) << log;
}

TEST_F(RelayTest, AHeaderInTwoPiecesIsHandledOnceWhole) {
    RelayRun run;
    ASSERT_TRUE(run.ok());
    run.start();
    const std::string reply = pdu(3, 0, 0, 0);
    ASSERT_TRUE(run.driver.wait_pending_read(5000));
    ASSERT_TRUE(send_all(run.pair.peer(), reply.substr(0, 10)));
    Sleep(100);  // the first piece completes the outstanding read
    EXPECT_TRUE(run.driver.written().empty());
    // The rest of the header arrives together with the next PDU: the read that
    // completes the header takes no byte of the next one.
    ASSERT_TRUE(send_all(run.pair.peer(), reply.substr(10) + pdu(3, 0, 0, 0, "", true, 8)));
    ASSERT_TRUE(run.driver.wait_written(2, 5000));
    Sleep(50);
    EXPECT_EQ(run.driver.written(),
              (std::vector<std::string>{pdu(3, 0, 0, 0, "", false), pdu(3, 0, 0, 0, "", false, 8)}));
}

TEST_F(RelayTest, TheLargestReplyFitsAndLargerOnesEndTheRelayBeforeTheirData) {
    struct Case {
        const char* what;
        uint32_t data_length;
        uint32_t packets;
        bool accepted;
    };
    const Case cases[] = {
        {"48 + 1048528 = 1 MiB", 1048528, 0, true},
        {"one byte more", 1048529, 0, false},
        {"0xFFFFFFFF packets", 0, 0xFFFFFFFF, false},
        {"descriptors past 1 MiB", 0, 65534, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayRun run;
        ASSERT_TRUE(run.ok());
        run.start();
        ASSERT_TRUE(send_all(run.pair.peer(), pdu(3, 1, c.data_length, c.packets)));  // the header only
        if (c.accepted) {
            ASSERT_TRUE(send_all(run.pair.peer(), std::string(c.data_length, 'L')));
            ASSERT_TRUE(run.driver.wait_written(1, 10000));
            EXPECT_EQ(run.driver.written()[0].size(), 1048576u);
        } else {
            EXPECT_TRUE(run.wait_ended()) << "without waiting for data that never comes";
            EXPECT_TRUE(run.driver.written().empty());
        }
    }
}

// (A RET_UNLINK is taken or dropped: see above.) A command an importing side
// could be sent (CMD_SUBMIT, CMD_UNLINK) is refused by its own rule: the
// client does not issue requests to the driver, policy or not.
TEST_F(RelayTest, CommandsOtherThanRepliesEndTheRelayWithAReport) {
    struct Case {
        uint32_t command;
        std::string line;
    };
    const Case cases[] = {
        {0, "::usbip_header_correct_endian:426 : ERR: unknown command in pdu header: 0\n"},
        {5, "::usbip_header_correct_endian:426 : ERR: unknown command in pdu header: 5\n"},
        {1, ": ERR: reply to request 7 refused: a command from the client\n"},
        {2, ": ERR: reply to request 7 refused: a command from the client\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        RelayRun run;
        ASSERT_TRUE(run.ok());
        std::remove(folder.file("diradeverev_service.log").c_str());
        log_init();
        run.start();
        ASSERT_TRUE(send_all(run.pair.peer(), pdu(c.command, 1, 0, 0)));
        EXPECT_TRUE(run.wait_ended());
        log_close();
        const std::string line = read_file(folder.file("diradeverev_service.log"));
        EXPECT_NE(line.find(c.line), std::string::npos) << line;
        EXPECT_TRUE(run.driver.written().empty());
    }
}

TEST_F(RelayTest, AClientThatLeavesEndsTheRelay) {
    for (size_t sent_before_leaving : {0u, 10u}) {
        SCOPED_TRACE(sent_before_leaving);
        RelayRun run;
        ASSERT_TRUE(run.ok());
        run.start();
        ASSERT_TRUE(run.driver.wait_pending_read(5000));
        send_all(run.pair.peer(), pdu(3, 0, 0, 0).substr(0, sent_before_leaving));
        shutdown(run.pair.peer(), SD_SEND);
        EXPECT_TRUE(run.wait_ended());
        EXPECT_TRUE(run.driver.written().empty());
    }
}

TEST_F(RelayTest, EmptyReadsWithinOneHeaderEndTheRelayOnlyAtTheFourth) {
    struct Case {
        const char* what;
        std::vector<size_t> reads;  // what each socket read finds: the next bytes of the headers, or 0 for nothing
        bool sent_ahead;  // all on the connection from the start, so every read finishes at once
        size_t written;
        bool ends;
    };
    const Case cases[] = {
        {"three inside a header", {10, 0, 0, 0, 38}, false, 1, false},
        {"three before a header", {0, 0, 0, 48}, false, 1, false},
        {"a fourth inside the same header", {10, 0, 0, 0, 0}, false, 0, true},
        {"the count starts again with each header", {10, 0, 0, 0, 38, 0, 0, 0, 48}, false, 2, false},
        {"and again when the next header follows without a wait", {0, 0, 0, 48, 0, 0, 0, 48}, true, 2, false},
        {"four after a whole header", {48, 0, 0, 0, 0}, true, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayRun run;
        ASSERT_TRUE(run.ok());
        const std::string stream = pdu(3, 0, 0, 0, "", true, 1) + pdu(3, 0, 0, 0, "", true, 2);
        for (size_t i = 0; i < c.reads.size(); ++i)
            if (c.reads[i] == 0) standin::empty_socket_reads((unsigned)i + 1, 1);
        // The relay's reads on the socket.
        const unsigned reads_before = standin::call_count("WSARecv");
        auto socket_reads = [&]() -> size_t { return standin::call_count("WSARecv") - reads_before; };
        // Unless sent ahead, each piece is sent once the read that is to find it
        // is outstanding; the first, if the first read is to find one, before
        // the relay starts.
        size_t sent = c.sent_ahead ? std::accumulate(c.reads.begin(), c.reads.end(), size_t{0}) : c.reads[0];
        ASSERT_TRUE(send_all(run.pair.peer(), stream.substr(0, sent)));
        run.start();
        for (size_t i = 1; i < c.reads.size() && !c.sent_ahead; ++i) {
            if (c.reads[i] == 0) continue;
            ASSERT_TRUE(wait_until([&] { return socket_reads() >= i + 1; })) << "read " << i;
            ASSERT_TRUE(send_all(run.pair.peer(), stream.substr(sent, c.reads[i])));
            sent += c.reads[i];
        }
        if (c.ends) {
            EXPECT_TRUE(run.wait_ended());
        } else {
            EXPECT_TRUE(wait_until([&] { return socket_reads() >= c.reads.size() + 1; })) << "the next read is issued";
            EXPECT_FALSE(run.ended.load());
        }
        std::vector<std::string> expected = {pdu(3, 0, 0, 0, "", false, 1), pdu(3, 0, 0, 0, "", false, 2)};
        expected.resize(c.written);
        EXPECT_EQ(run.driver.written(), expected);
    }
}

TEST_F(RelayTest, TheStopFlagEndsAnIdleRelayWithinItsCheckPeriod) {
    RelayRun run;
    ASSERT_TRUE(run.ok());
    run.start();
    ASSERT_TRUE(run.driver.wait_pending_read(5000));
    Sleep(150);
    const std::vector<DWORD> waits = standin::wait_timeouts();
    ASSERT_FALSE(waits.empty());
    for (DWORD timeout : waits) EXPECT_EQ(timeout, 100u) << "an idle relay looks at the flag every 100 ms";
    ULONGLONG start_ms = GetTickCount64();
    run.stop_flag = 1;
    EXPECT_TRUE(run.wait_ended(2000));
    EXPECT_LT(GetTickCount64() - start_ms, 1000u) << "about 100 ms";
    bool closed = false;
    run.client_reads(2000, &closed);
    EXPECT_TRUE(closed) << "the socket is closed";
    EXPECT_EQ(run.driver.open_handles(), 1u) << "the driver handle is left to the session";
    EXPECT_EQ(run.driver.pending_reads(), 0u) << "the outstanding driver read was cancelled, not abandoned";
    EXPECT_GE(run.driver.cancelled_requests(), 1u);
}

TEST_F(RelayTest, APendingDriverWriteEndsTheRelayAndIsCancelled) {
    RelayRun run;
    ASSERT_TRUE(run.ok());
    run.driver.set_write_outcome(0, true);
    run.start();
    ASSERT_TRUE(send_all(run.pair.peer(), pdu(3, 0, 0, 0)));
    EXPECT_TRUE(run.wait_ended());
    EXPECT_EQ(run.driver.pending_writes(), 0u);
    EXPECT_EQ(run.driver.pending_reads(), 0u);
}

// A request that fails at once never signals its OVERLAPPED: the relay ends
// without waiting for it, and still cancels and awaits the requests that did go
// pending.
TEST_F(RelayTest, ARequestThatFailsAtOnceEndsTheRelayWithoutAWaitOnIt) {
    struct Case {
        const char* what;
        std::function<void(RelayRun&)> arrange;  // before the relay starts
        std::string client_sends;
    };
    const Case cases[] = {
        {"the first driver read", [](RelayRun& run) { run.driver.fail_next_read(ERROR_GEN_FAILURE); }, ""},
        {"a later driver read",
         [](RelayRun& run) {
             run.driver.push_pdu(pdu(1, 1, 64, 0));
             run.driver.fail_next_read(ERROR_GEN_FAILURE);
         },
         ""},
        {"the first header read on the connection",
         [](RelayRun&) { standin::fail_call("WSARecv", 1, WSAECONNRESET); }, ""},
        {"a driver write", [](RelayRun& run) { run.driver.set_write_outcome(ERROR_GEN_FAILURE); }, pdu(3, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::reset();
        RelayRun run;
        ASSERT_TRUE(run.ok());
        c.arrange(run);
        run.start();
        if (!c.client_sends.empty()) {
            ASSERT_TRUE(send_all(run.pair.peer(), c.client_sends));
        }
        EXPECT_TRUE(run.wait_ended());
        bool closed = false;
        run.client_reads(2000, &closed);
        EXPECT_TRUE(closed) << "the connection is closed";
        EXPECT_EQ(run.driver.pending_reads(), 0u) << "a read that went pending was cancelled";
    }
}

TEST_F(RelayTest, TheRelayReleasesNothingBeforeEachCancelledRequestHasEnded) {
    enum class Side { driver, socket };
    struct Case {
        const char* what;
        bool write_stays_pending;
        std::vector<Side> outstanding;  // at the end, in the order the relay awaits them
    };
    const Case cases[] = {
        {"stopped while idle: the driver read and the header read", false, {Side::driver, Side::socket}},
        {"a write left pending: the driver read and the write", true, {Side::driver, Side::driver}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayRun run;
        ASSERT_TRUE(run.ok());
        run.driver.set_write_outcome(0, c.write_stays_pending);
        run.driver.hold_cancellations(true);
        standin::hold_socket_cancellations(true);
        const size_t handles_before = standin::open_handle_count();
        run.start();
        ASSERT_TRUE(run.driver.wait_pending_read(5000));
        if (c.write_stays_pending)
            ASSERT_TRUE(send_all(run.pair.peer(), pdu(3, 0, 0, 0)));
        else
            run.stop_flag = 1;
        for (size_t i = 0; i < c.outstanding.size(); ++i) {
            SCOPED_TRACE(i);
            const bool on_driver = c.outstanding[i] == Side::driver;
            ASSERT_TRUE(wait_until([&] {
                return (on_driver ? run.driver.held_cancellations() : standin::held_socket_reads()) == 1;
            })) << "cancelled";
            Sleep(100);  // time enough for a relay that does not wait to return
            EXPECT_FALSE(run.ended.load()) << "the cancelled request has not ended yet";
            EXPECT_EQ(standin::open_handle_count(), handles_before + 4) << "its events and the socket are still open";
            if (on_driver)
                run.driver.end_cancelled();
            else
                standin::end_held_socket_reads();
        }
        EXPECT_TRUE(run.wait_ended());
        EXPECT_EQ(standin::open_handle_count(), handles_before - 1) << "the events and the socket closed";
    }
}

TEST_F(RelayTest, TheDriverSideIsServedFirstWhenBothAreReady) {
    RelayRun run;
    ASSERT_TRUE(run.ok());
    // Hold the relay just before its next wait until both sides have data.
    std::atomic<bool> armed{false};
    std::vector<std::string> order;
    std::mutex order_lock;
    static thread_local bool in_hook = false;
    standin::set_call_hook([&](const char* function) {
        if (in_hook || std::this_thread::get_id() != run.relay_thread.load()) return;
        std::string f = function;
        if (f == "WaitForMultipleObjects" && armed.exchange(false)) {
            in_hook = true;
            run.driver.push_pdu(pdu(1, 1, 0, 0));
            send_all(run.pair.peer(), pdu(3, 0, 0, 0));
            Sleep(200);  // both reads complete meanwhile
            in_hook = false;
        }
        // The PDU to the client goes out with WSASend, the one to the driver
        // with WriteFile: the client's is sent first if the driver has seen
        // nothing yet when the second begins.
        if (f == "WSASend" || f == "WriteFile") {
            const size_t at_driver = run.driver.written().size();
            std::lock_guard<std::mutex> guard(order_lock);
            order.push_back(at_driver == 0 ? "nothing at the driver" : "driver written");
        }
    });
    run.start();
    ASSERT_TRUE(run.driver.wait_pending_read(5000));
    Sleep(50);
    armed = true;
    ASSERT_TRUE(run.driver.wait_written(1, 5000));
    EXPECT_EQ(run.client_reads(), pdu(1, 1, 0, 0));
    standin::set_call_hook(nullptr);
    std::lock_guard<std::mutex> guard(order_lock);
    EXPECT_EQ(order, (std::vector<std::string>{"nothing at the driver", "nothing at the driver"}))
        << "the client's PDU was sent before the driver's write";
}

// A turn is bounded in bytes as well as in PDUs: large PDUs ready on one side
// make way for the other side after 64 KiB, so neither the host's next request
// nor the client's next reply waits behind a train of them.
TEST_F(RelayTest, LargePdusReadyOnOneSideLetTheOtherSideThroughAfter64KiB) {
    struct Case {
        const char* what;
        std::vector<std::string> from_driver;  // ready when the relay next looks
        std::vector<std::string> from_client;
        unsigned writes_in_first_turns;  // WriteFile calls before the relay's next wait: both sides' turns
    };
    // Requests and replies by distinct sequence numbers: these replies answer no
    // request the relay knows, and are framed by their own words.
    auto out_64k = [](uint32_t sequence) { return pdu(1, 0, 65536, 0, std::string(65536, 'o'), true, sequence); };
    auto in_32k = [](uint32_t sequence) { return pdu(3, 1, 32768, 0, std::string(32768, 'i'), true, sequence); };
    const Case cases[] = {
        {"four 64 KiB OUT requests and a reply: one request, then the reply",
         {out_64k(1), out_64k(2), out_64k(3), out_64k(4)}, {pdu(3, 0, 0, 0, "", true, 50)}, 2},
        {"four 32 KiB IN replies and a request: the request, then two replies", {pdu(1, 1, 0, 0, "", true, 1)},
         {in_32k(50), in_32k(51), in_32k(52), in_32k(53)}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayRun run;
        ASSERT_TRUE(run.ok());
        const int room = 1 << 20;  // the relay's side holds all the client sends at once
        ASSERT_EQ(setsockopt(run.pair.local(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&room), sizeof room), 0);
        std::string client_bytes;
        for (const std::string& p : c.from_client) client_bytes += p;
        std::thread client_sends;
        std::atomic<bool> sent{false};
        std::atomic<bool> armed{false};
        std::atomic<int> waits_seen{-1};  // waits since both sides became ready
        std::atomic<unsigned> writes{0};
        std::atomic<unsigned> writes_in_first_turns{0};
        standin::set_call_hook([&](const char* function) {
            if (std::this_thread::get_id() != run.relay_thread.load()) return;
            const std::string f = function;
            if ((f == "WriteFile" || f == "WSASend") && waits_seen == 0) ++writes;
            if (f != "WaitForMultipleObjects") return;
            if (waits_seen == 0) writes_in_first_turns = writes.load();
            if (waits_seen >= 0) ++waits_seen;
            if (!armed.exchange(false)) return;
            for (const std::string& p : c.from_driver) run.driver.push_pdu(p);
            client_sends = std::thread([&] { sent = send_all(run.pair.peer(), client_bytes); });
            // All of the client's bytes arrived, and the relay's header read took the first 48.
            wait_until([&] {
                return sent && standin::unread_socket_bytes(run.pair.local()) == (long)client_bytes.size() - 48;
            });
            waits_seen = 0;
        });
        run.start();
        ASSERT_TRUE(run.driver.wait_pending_read(5000));
        armed = true;  // at the relay's next wait
        // Everything arrives whole and in order, whatever the turns.
        size_t to_client = 0;
        for (const std::string& p : c.from_driver) to_client += p.size();
        std::string expected_at_client;
        for (const std::string& p : c.from_driver) expected_at_client += p;
        EXPECT_TRUE(read_exactly(run.pair.peer(), to_client, 10000) == expected_at_client);
        const bool written = run.driver.wait_written(c.from_client.size(), 10000);
        if (client_sends.joinable()) client_sends.join();
        EXPECT_TRUE(wait_until([&] { return waits_seen >= 1; })) << "the relay came back to its wait";
        standin::set_call_hook(nullptr);
        ASSERT_TRUE(written);
        for (size_t i = 0; i < c.from_client.size(); ++i)
            EXPECT_EQ(decode_pdu_header(run.driver.written()[i].data(), ByteOrder::host).sequence_number,
                      decode_pdu_header(c.from_client[i].data(), ByteOrder::network).sequence_number);
        EXPECT_LE(writes_in_first_turns.load(), c.writes_in_first_turns) << "each side had its turn at most once";
        EXPECT_GE(writes_in_first_turns.load(), 2u) << "both sides moved";
    }
}

// The turns are bounded: a client that streams replies as fast as it can keeps
// neither a driver PDU nor the stop flag waiting.
TEST_F(RelayTest, AClientStreamingRepliesHoldsBackNeitherTheDriverNorTheStop) {
    RelayRun run;
    ASSERT_TRUE(run.ok());
    run.start();
    std::atomic<bool> streaming{true};
    std::thread client([&] {
        std::string burst;
        for (uint32_t i = 0; i < 64; ++i) burst += pdu(3, 0, 0, 0, "", true, i);
        while (streaming && send_all(run.pair.peer(), burst)) {
        }
    });
    ASSERT_TRUE(run.driver.wait_written(2000, 10000)) << "the replies flow";

    const ULONGLONG pushed_ms = GetTickCount64();
    run.driver.push_pdu(pdu(1, 1, 0, 0));
    EXPECT_EQ(read_exactly(run.pair.peer(), 48, 5000), pdu(1, 1, 0, 0));
    EXPECT_LT(GetTickCount64() - pushed_ms, 500u) << "the driver's PDU went out among the replies";

    const ULONGLONG stop_ms = GetTickCount64();
    run.stop_flag = 1;
    EXPECT_TRUE(run.wait_ended(5000));
    EXPECT_LT(GetTickCount64() - stop_ms, 500u) << "about 100 ms";
    streaming = false;
    client.join();
    EXPECT_EQ(run.driver.pending_reads(), 0u);
}

// The directions are independent: a data stage that is slow to arrive holds
// back no PDU of the driver, and a client that reads nothing holds back
// neither its own replies nor the stop.
TEST_F(RelayTest, ASlowDataStageHoldsBackNoDriverPdu) {
    RelayRun run;
    ASSERT_TRUE(run.ok());
    run.start();
    std::string data(65536, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + (i >> 8));
    const std::string reply = pdu(3, 1, 65536, 0, data);
    ASSERT_TRUE(send_all(run.pair.peer(), reply.substr(0, 48 + 1000)));
    Sleep(50);
    run.driver.push_pdu(pdu(1, 1, 0, 0));
    EXPECT_EQ(read_exactly(run.pair.peer(), 48, 2000), pdu(1, 1, 0, 0)) << "while the data stage is on its way";
    EXPECT_TRUE(run.driver.written().empty());
    ASSERT_TRUE(send_all(run.pair.peer(), reply.substr(48 + 1000)));
    ASSERT_TRUE(run.driver.wait_written(1, 5000));
    EXPECT_TRUE(run.driver.written()[0] == pdu(3, 1, 65536, 0, data, false)) << "one write, whole and in host order";
}

TEST_F(RelayTest, AClientThatReadsNothingStillHasItsRepliesForwardedAndIsStopped) {
    RelayRun run;
    ASSERT_TRUE(run.ok());
    run.start();
    // More than the connection's buffers hold: the send of one of them waits.
    const std::string big = pdu(1, 0, 1048528, 0, std::string(1048528, 'o'));
    for (int i = 0; i < 32; ++i) run.driver.push_pdu(big);
    // The relay stops taking them in once a send waits for room.
    unsigned queued = run.driver.queued_pdus();
    ASSERT_TRUE(wait_until([&] {
        Sleep(200);
        const unsigned before = queued;
        queued = run.driver.queued_pdus();
        return queued == before && queued > 0;
    }, 10000)) << "a send waits";
    ASSERT_TRUE(send_all(run.pair.peer(), pdu(3, 0, 0, 0)));
    EXPECT_TRUE(run.driver.wait_written(1, 2000)) << "the reply went to the driver while a send waits";
    const ULONGLONG stop_ms = GetTickCount64();
    run.stop_flag = 1;
    EXPECT_TRUE(run.wait_ended(5000));
    EXPECT_LT(GetTickCount64() - stop_ms, 500u) << "about 100 ms";
}

// While a PDU's send waits for the client to make room, the driver's next PDU
// is read, and waits in the relay for that send; one more waits at the driver.
// The client gets them whole and in order.
TEST_F(RelayTest, TheNextDriverPduIsReadWhileTheOneBeforeWaitsForTheClient) {
    RelayRun run;
    ASSERT_TRUE(run.ok());
    // Socket buffers of 128 KiB each way: a 1 MiB send waits until the client reads.
    const int small = 65536;
    ASSERT_EQ(setsockopt(run.pair.local(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small), 0);
    ASSERT_EQ(setsockopt(run.pair.peer(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small), 0);
    std::atomic<unsigned> waits{0};
    standin::set_call_hook([&](const char* function) {
        if (std::this_thread::get_id() == run.relay_thread.load() && std::strcmp(function, "WaitForMultipleObjects") == 0)
            ++waits;
    });
    run.start();
    ASSERT_TRUE(run.driver.wait_pending_read(5000));
    std::vector<std::string> pdus;
    for (uint32_t i = 0; i < 3; ++i) pdus.push_back(pdu(1, 0, 1048528, 0, std::string(1048528, (char)('a' + i)), true, i + 1));

    run.driver.push_pdu(pdus[0]);
    EXPECT_TRUE(wait_until([&] { return run.driver.pending_reads() == 1; }))
        << "a driver read is outstanding while the first PDU's send waits";
    run.driver.push_pdu(pdus[1]);
    EXPECT_TRUE(wait_until([&] { return run.driver.queued_pdus() == 0 && run.driver.pending_reads() == 0; }))
        << "the second PDU taken in";
    run.driver.push_pdu(pdus[2]);
    const unsigned waits_before = waits;
    ASSERT_TRUE(wait_until([&] { return waits >= waits_before + 3; })) << "the relay is back in its wait";
    EXPECT_EQ(run.driver.queued_pdus(), 1u) << "the third waits at the driver: one PDU held, no more";
    EXPECT_EQ(run.driver.pending_reads(), 0u);

    EXPECT_TRUE(read_exactly(run.pair.peer(), 3 * pdus[0].size(), 10000) == pdus[0] + pdus[1] + pdus[2])
        << "whole and in order";
    EXPECT_TRUE(run.driver.wait_pending_read(5000)) << "and the relay reads on";
    standin::set_call_hook(nullptr);
    EXPECT_FALSE(run.ended.load());
}

// A send to the client that never ends keeps the buffer it reads from, which
// is not the one the driver read fills meanwhile (that one is freed); the
// client's read, which never ends either here, keeps its own.
TEST_F(RelayTest, ASendThatNeverEndsKeepsTheBufferItIsSendingFrom) {
    RelayRun run;
    ASSERT_TRUE(run.ok());
    const int small = 65536;
    ASSERT_EQ(setsockopt(run.pair.local(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small), 0);
    ASSERT_EQ(setsockopt(run.pair.peer(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small), 0);
    std::remove(folder.file("diradeverev_service.log").c_str());
    log_init();
    standin::shorten_wait(kCancelWaitMs, 300);
    standin::hold_socket_cancellations(true);
    const KeptForUnendedRequests kept_before = kept_for_unended_requests();
    run.start();
    ASSERT_TRUE(run.driver.wait_pending_read(5000));
    run.driver.push_pdu(pdu(1, 0, 1048528, 0, std::string(1048528, 'o')));
    ASSERT_TRUE(wait_until([&] { return run.driver.pending_reads() == 1; })) << "the send waits, the next read is out";
    run.stop_flag = 1;
    EXPECT_TRUE(run.wait_ended(5000));
    EXPECT_EQ(run.driver.pending_reads(), 0u) << "the driver read was cancelled and ended";
    EXPECT_EQ(standin::held_socket_reads(), 2u) << "the send and the client's read never ended";
    const KeptForUnendedRequests kept = kept_for_unended_requests();
    EXPECT_EQ(kept.blocks - kept_before.blocks, 3u) << "the buffer being sent, the client's, the OVERLAPPED records";
    EXPECT_EQ(kept.bytes - kept_before.bytes, 2 * kRelayBufferSize + 4 * sizeof(OVERLAPPED));
    log_close();
    const std::string log = read_file(folder.file("diradeverev_service.log"));
    EXPECT_NE(log.find("ERR: a cancelled request did not end within 2000 ms: kept the driver-to-client buffer being "
                       "sent, 1048576 bytes\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("kept the client-to-driver buffer, 1048576 bytes\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("kept the driver-to-client buffer, "), std::string::npos) << "the driver read's ended\n" << log;
    standin::end_held_socket_reads();
}

// Fails the allocations whose bits are set in g_failing_allocations (1: the
// first, 2: the second) and remembers the block another one gave.
std::atomic<int> g_allocations{0};
std::atomic<int> g_failing_allocations{0};
std::atomic<void*> g_allocated{nullptr};

void* some_allocations_fail(size_t size) {
    if (g_failing_allocations & (1 << g_allocations++)) return nullptr;
    void* block = std::malloc(size);
    g_allocated = block;
    return block;
}

// A failed allocation is reported with both blocks' addresses, whatever was
// given is freed, and the socket is still closed.
TEST_F(RelayTest, AFailedAllocationIsReportedAndStillClosesTheSocket) {
    struct Case {
        const char* what;
        int failing;         // 1: the client's buffer, 2: the driver's, 3: both
        const char* format;  // the report, with %p for the block that was given
    };
    const Case cases[] = {
        {"both buffers", 3, "sock (nil) 1048576, dev (nil) 1048576\n"},
        {"the client's buffer", 1, "sock (nil) 1048576, dev %p 1048576\n"},
        {"the driver's buffer", 2, "sock %p 1048576, dev (nil) 1048576\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayRun run;
        ASSERT_TRUE(run.ok());
        std::remove(folder.file("diradeverev_service.log").c_str());
        log_init();
        g_allocations = 0;
        g_failing_allocations = c.failing;
        g_allocated = nullptr;
        relay_set_allocator(&some_allocations_fail);
        run.start();
        EXPECT_TRUE(run.wait_ended());
        bool closed = false;
        run.client_reads(2000, &closed);
        EXPECT_TRUE(closed);
        log_close();
        EXPECT_EQ(g_allocations.load(), 2) << "both allocations are made";
        char expected[128];
        std::snprintf(expected, sizeof expected, c.format, g_allocated.load());
        g_allocated = nullptr;  // the block is to be freed: a leak checker must not find it still referenced
        const std::string log = read_file(folder.file("diradeverev_service.log"));
        EXPECT_NE(log.find(std::string("::kestro_redirection_allocate_buf:722 : ERR: cannot allocate buffers. ") +
                           expected),
                  std::string::npos)
            << log;
        EXPECT_EQ(standin::call_count("CreateEventA"), 0u);
    }
}

// The plain relay's second driver buffer is as needed as the first: without
// it the relay ends before any traffic, says so, and frees the other two.
TEST_F(RelayTest, AFailedSecondDriverBufferIsReportedAndStillClosesTheSocket) {
    RelayRun run;
    ASSERT_TRUE(run.ok());
    std::remove(folder.file("diradeverev_service.log").c_str());
    log_init();
    g_allocations = 0;
    g_failing_allocations = 4;
    relay_set_allocator(&some_allocations_fail);
    run.start();
    EXPECT_TRUE(run.wait_ended());
    bool closed = false;
    run.client_reads(2000, &closed);
    EXPECT_TRUE(closed);
    log_close();
    g_allocated = nullptr;
    EXPECT_EQ(g_allocations.load(), 3);
    const std::string log = read_file(folder.file("diradeverev_service.log"));
    EXPECT_NE(log.find(":kestro_redirection_allocate_buf:"), std::string::npos) << log;
    EXPECT_NE(log.find(" : ERR: cannot allocate the second driver buffer, 1048576\n"), std::string::npos) << log;
    EXPECT_EQ(standin::call_count("CreateEventA"), 0u);
    EXPECT_EQ(standin::call_count("ReadFile"), 0u);
    EXPECT_EQ(standin::call_count("WSARecv"), 0u);
}

TEST_F(RelayTest, AnEventThatCannotBeCreatedEndsBeforeAnyTraffic) {
    RelayRun run;
    ASSERT_TRUE(run.ok());
    const size_t handles_before = standin::open_handle_count();
    standin::fail_call("CreateEventA", 3, ERROR_NOT_ENOUGH_MEMORY);
    run.start();
    EXPECT_TRUE(run.wait_ended());
    EXPECT_EQ(standin::call_count("ReadFile"), 0u);
    EXPECT_EQ(standin::call_count("WSARecv"), 0u);
    EXPECT_EQ(standin::open_handle_count(), handles_before - 1) << "the two events closed, the socket too";
}

}  // namespace


TEST_F(RelayTest, RepliesThatDisagreeWithTheirRequestNeverReachTheDriver) {
    struct Case {
        const char* what;
        std::string request;  // from the driver, sequence number 7
        std::string reply;    // from the client
        const char* rule;
    };
    const std::string iso_request =
        pdu(1, 1, 24, 3, packet(0, 8, 0) + packet(8, 8, 0) + packet(16, 8, 0), true, 7);
    const Case cases[] = {
        {"more data than the IN request's buffer", pdu(1, 1, 8, 0, "", true, 7),
         standard_reply(7, 16, kNotIsochronous, std::string(16, 'd')), "actual length beyond the request's buffer"},
        {"more done than the OUT request asked", pdu(1, 0, 4, 0, "abcd", true, 7),
         standard_reply(7, 8, kNotIsochronous, ""), "actual length beyond the request's buffer"},
        {"fewer descriptors than the isochronous request's", iso_request,
         standard_reply(7, 16, 2, std::string(16, 'x') + packet(0, 8, 8) + packet(8, 8, 8)),
         "descriptors other than the request's"},
        {"0xFFFFFFFF packets on an isochronous request", iso_request, standard_reply(7, 0, kNotIsochronous, ""),
         "descriptors other than the request's"},
        {"descriptors on a request without them", pdu(1, 1, 24, 0, "", true, 7),
         standard_reply(7, 8, 1, std::string(8, 'x') + packet(0, 8, 8)), "descriptors on a request without them"},
        {"a packet that ends past the request's buffer", iso_request,
         standard_reply(7, 24, 3, std::string(24, 'x') + packet(0, 8, 8) + packet(8, 8, 8) + packet(20, 8, 8)),
         "packet outside the request's buffer"},
        {"a packet whose offset wraps around", iso_request,
         standard_reply(7, 24, 3,
                        std::string(24, 'x') + packet(0, 8, 8) + packet(8, 8, 8) + packet(0xFFFFFFF8u, 16, 8)),
         "packet outside the request's buffer"},
        {"a packet longer than it asked for", iso_request,
         standard_reply(7, 24, 3, std::string(24, 'x') + packet(0, 8, 9) + packet(8, 8, 7) + packet(16, 8, 8)),
         "packet longer than asked for"},
        {"packets that add up past the data stage", iso_request,
         standard_reply(7, 16, 3, std::string(16, 'x') + packet(0, 8, 8) + packet(8, 8, 8) + packet(16, 8, 8)),
         "packets beyond the data stage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayRun run;
        ASSERT_TRUE(run.ok());
        std::remove(folder.file("diradeverev_service.log").c_str());
        log_init();
        run.start();
        run.driver.push_pdu(c.request);
        EXPECT_EQ(run.client_reads(), c.request);
        ASSERT_TRUE(send_all(run.pair.peer(), c.reply));
        EXPECT_TRUE(run.wait_ended());
        EXPECT_TRUE(run.driver.written().empty()) << "nothing of the reply reaches the driver";
        log_close();
        const std::string log = read_file(folder.file("diradeverev_service.log"));
        EXPECT_NE(log.find(std::string("ERR: reply to request 7 refused: ") + c.rule + "\n"), std::string::npos)
            << log;
    }
}

// A client of the kind the service was built for answers every submit and
// never an unlink, and may leave an unlinked submit unanswered: each
// cancellation in the desktop must cost the relay nothing that lasts.
TEST_F(RelayTest, AClientThatIgnoresUnlinksOutlastsManyTimesTheRequestBound) {
    RelayRun run;
    ASSERT_TRUE(run.ok());
    run.start();
    constexpr uint32_t kCancellations = 3 * kRequestTableCapacity;
    constexpr uint32_t kBatch = 256;
    uint32_t answered = 0;
    for (uint32_t first = 0; first < kCancellations; first += kBatch) {
        std::string replies;
        for (uint32_t i = first; i < first + kBatch; ++i) {
            const uint32_t submit = 2 * i + 1;
            run.driver.push_pdu(pdu(1, 1, 8, 0, "", true, submit));
            run.driver.push_pdu(words({2, submit + 1, 0x00010002, 0, 1, submit}));
            if (i % 3 != 0) {  // every third unlinked submit is never answered
                replies += standard_reply(submit, 8, kNotIsochronous, std::string(8, 'r'));
                ++answered;
            }
        }
        std::string forwarded;
        while (forwarded.size() < 2 * 48 * kBatch && !run.ended.load()) forwarded += run.client_reads(50);
        ASSERT_EQ(forwarded.size(), 2 * 48 * kBatch) << "after " << first << " cancellations";
        ASSERT_TRUE(send_all(run.pair.peer(), replies));
        ASSERT_TRUE(run.driver.wait_written(answered, 5000)) << "after " << first << " cancellations";
        run.driver.take_written();
        answered = 0;
    }
    // Still framing replies by their requests.
    run.driver.push_pdu(pdu(1, 1, 8, 0, "", true, 0x7FFFFFFF));
    EXPECT_EQ(run.client_reads().size(), 48u);
    ASSERT_TRUE(send_all(run.pair.peer(), standard_reply(0x7FFFFFFF, 8, kNotIsochronous, "12345678")));
    ASSERT_TRUE(run.driver.wait_written(1, 5000));
    EXPECT_EQ(run.driver.written()[0], standard_reply(0x7FFFFFFF, 8, 0, "12345678", false));
    EXPECT_FALSE(run.ended.load());
}

// A driver that never ends a cancelled request holds the relay no longer than
// the bound, and what the request may still write into is kept, not freed.
TEST_F(RelayTest, ADriverRequestThatNeverEndsHoldsTheRelayOnlyForTheBound) {
    RelayRun run;
    ASSERT_TRUE(run.ok());
    std::remove(folder.file("diradeverev_service.log").c_str());
    log_init();
    standin::shorten_wait(kCancelWaitMs, 300);
    run.driver.hold_cancellations(true);
    const size_t handles_before = standin::open_handle_count();
    const KeptForUnendedRequests kept_before = kept_for_unended_requests();
    run.start();
    ASSERT_TRUE(run.driver.wait_pending_read(5000));
    const ULONGLONG stopped = GetTickCount64();
    run.stop_flag = 1;
    EXPECT_TRUE(run.wait_ended(5000)) << "the relay did not end within the bound";
    EXPECT_GE(GetTickCount64() - stopped, 250u) << "the cancelled read was waited for";
    const std::vector<DWORD> waits = standin::wait_timeouts();
    EXPECT_NE(std::find(waits.begin(), waits.end(), kCancelWaitMs), waits.end());
    EXPECT_EQ(run.driver.held_cancellations(), 1u) << "the read never ended";
    EXPECT_EQ(standin::open_handle_count(), handles_before) << "the socket closed, the read's event kept open";
    const KeptForUnendedRequests kept = kept_for_unended_requests();
    EXPECT_EQ(kept.blocks - kept_before.blocks, 2u) << "the buffer the read fills, and the OVERLAPPED records";
    EXPECT_EQ(kept.bytes - kept_before.bytes, kRelayBufferSize + 4 * sizeof(OVERLAPPED));
    log_close();
    const std::string log = read_file(folder.file("diradeverev_service.log"));
    EXPECT_NE(log.find(":kestro_redirection_run:"), std::string::npos) << log;
    EXPECT_NE(log.find("ERR: a cancelled request did not end within 2000 ms: kept the driver-to-client buffer, "
                       "1048576 bytes\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ERR: a cancelled request did not end within 2000 ms: kept the relay's OVERLAPPED records, "
                       "and the events of the requests that did not end, " +
                       std::to_string(4 * sizeof(OVERLAPPED)) + " bytes\n"),
              std::string::npos)
        << log;
}

// Over TLS the client's side reads into the relay's records buffer, not into
// the client-to-driver buffer: a socket read that never ends keeps that one.
TEST_F(RelayTest, OverTlsASocketReadThatNeverEndsKeepsTheRecordsBufferItFills) {
    const TestPki& pki = test_pki();
    ASSERT_TRUE(standin::add_machine_certificate(pki.desktop.certificate_pem, pki.desktop.key_pem));
    PCCERT_CONTEXT certificate = nullptr;
    ASSERT_EQ(find_service_certificate(pki.desktop.sha1, &certificate), ServiceCertificateLookup::found);
    std::shared_ptr<ChannelCredential> credential;
    SECURITY_STATUS status = SEC_E_OK;
    ASSERT_EQ(ChannelCredential::acquire(certificate, &credential, &status), 0);
    write_file(folder.file("client.pem"), pki.client.certificate_pem);
    write_file(folder.file("client.key"), pki.client.key_pem);
    peers::reference_client::TlsSettings settings;
    settings.certificate_file = folder.file("client.pem");
    settings.key_file = folder.file("client.key");
    settings.service_sha256 = thumbprint_hex(pki.desktop.sha256.data(), 32);

    // The connection, secured as the service secures it.
    SOCKET listening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int address_length = sizeof address;
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listening, 1), 0);
    ASSERT_EQ(getsockname(listening, reinterpret_cast<sockaddr*>(&address), &address_length), 0);
    peers::reference_client::SecuredChannel client;
    bool opened = false;
    std::string failure;
    std::thread opener([&] { opened = client.open(settings, "127.0.0.1", ntohs(address.sin_port), &failure); });
    const SOCKET service_side = accept(listening, nullptr, nullptr);
    closesocket(listening);
    std::shared_ptr<SecureChannel> channel;
    HandshakeEnd end = HandshakeEnd::failed;
    if (service_side != INVALID_SOCKET) {
        PeerDeadlineScope deadline(10000);
        end = secure_handshake(service_side, credential, {CertificatePin{PinKind::certificate, pki.client.sha256, {}}},
                               &channel);
    }
    opener.join();
    ASSERT_TRUE(opened) << failure;
    ASSERT_EQ(end, HandshakeEnd::secured);

    ScriptedDriver driver("\\\\?\\relay-tls-test-driver");
    HANDLE driver_handle = CreateFileA("\\\\?\\relay-tls-test-driver", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(driver_handle, INVALID_HANDLE_VALUE);
    std::remove(folder.file("diradeverev_service.log").c_str());
    log_init();
    standin::shorten_wait(kCancelWaitMs, 300);
    standin::hold_socket_cancellations(true);
    const KeptForUnendedRequests kept_before = kept_for_unended_requests();
    std::atomic<int32_t> stop{0};
    std::atomic<bool> ended{false};
    std::atomic<std::thread::id> relay_thread{};
    std::atomic<unsigned> waits{0};
    standin::set_call_hook([&](const char* function) {
        if (std::this_thread::get_id() == relay_thread.load() && std::strcmp(function, "WaitForMultipleObjects") == 0)
            ++waits;
    });
    std::thread relay([&] {
        relay_thread = std::this_thread::get_id();
        kestro_redirection_run(service_side, driver_handle, &stop, nullptr, channel.get());
        ended = true;
    });
    // In its wait, both reads are outstanding: the driver's and the client's.
    EXPECT_TRUE(wait_until([&] { return waits >= 1; }));
    stop = 1;
    EXPECT_TRUE(wait_until([&] { return ended.load(); }));
    relay.join();
    standin::set_call_hook(nullptr);
    EXPECT_EQ(standin::held_socket_reads(), 1u) << "the socket read never ended";
    const KeptForUnendedRequests kept = kept_for_unended_requests();
    EXPECT_EQ(kept.blocks - kept_before.blocks, 2u) << "the records buffer, and the OVERLAPPED records";
    EXPECT_EQ(kept.bytes - kept_before.bytes, kRelayTlsInSize + 4 * sizeof(OVERLAPPED));
    log_close();
    const std::string log = read_file(folder.file("diradeverev_service.log"));
    EXPECT_NE(log.find("ERR: a cancelled request did not end within 2000 ms: kept the records read from the client, " +
                       std::to_string(kRelayTlsInSize) + " bytes\n"),
              std::string::npos)
        << log;
    standin::end_held_socket_reads();
    standin::hold_socket_cancellations(false);
    CloseHandle(driver_handle);
    client.close();
}

// Over TLS the relay's end sends a close_notify, and a client that reads
// nothing (its window full of PDUs it never took) does not hold that end: the
// record is dropped and the relay ends as promptly as the plain one.
TEST_F(RelayTest, OverTlsTheCloseNotifyToAClientThatReadsNothingHoldsNoEnd) {
    const TestPki& pki = test_pki();
    ASSERT_TRUE(standin::add_machine_certificate(pki.desktop.certificate_pem, pki.desktop.key_pem));
    PCCERT_CONTEXT certificate = nullptr;
    ASSERT_EQ(find_service_certificate(pki.desktop.sha1, &certificate), ServiceCertificateLookup::found);
    std::shared_ptr<ChannelCredential> credential;
    SECURITY_STATUS status = SEC_E_OK;
    ASSERT_EQ(ChannelCredential::acquire(certificate, &credential, &status), 0);

    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    // The client's side of the handshake, by hand; after it the client reads nothing.
    TlsServerPeer::Settings settings;
    settings.certificate = pki.client;
    TlsServerPeer peer(settings);
    std::atomic<bool> handshake_over{false};
    std::thread client([&] {
        char buffer[16384];
        while (!handshake_over) {
            WSAPOLLFD entry{};
            entry.fd = pair.peer();
            entry.events = POLLRDNORM;
            if (WSAPoll(&entry, 1, 100) <= 0) continue;
            const int got = recv(pair.peer(), buffer, sizeof buffer, 0);
            if (got <= 0) return;
            peer.feed(reinterpret_cast<const uint8_t*>(buffer), (size_t)got);
            peer.step();
            const std::vector<uint8_t> out = peer.take_output();
            if (!out.empty() && !send_all(pair.peer(), std::string(out.begin(), out.end()))) return;
        }
    });
    std::shared_ptr<SecureChannel> channel;
    HandshakeEnd end = HandshakeEnd::failed;
    {
        PeerDeadlineScope deadline(10000);
        end = secure_handshake(pair.local(), credential, {CertificatePin{PinKind::certificate, pki.client.sha256, {}}},
                               &channel);
    }
    handshake_over = true;
    client.join();
    ASSERT_EQ(end, HandshakeEnd::secured);

    ScriptedDriver driver("\\\\?\\relay-tls-unread-driver");
    HANDLE driver_handle = CreateFileA("\\\\?\\relay-tls-unread-driver", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(driver_handle, INVALID_HANDLE_VALUE);
    std::atomic<int32_t> stop{0};
    std::atomic<bool> ended{false};
    std::thread relay([&] {
        kestro_redirection_run(pair.hand_over_local(), driver_handle, &stop, nullptr, channel.get());
        ended = true;
    });
    // More than the connection's buffers hold: a send waits for room that never comes.
    const std::string big = pdu(1, 0, 1048528, 0, std::string(1048528, 'o'));
    for (int i = 0; i < 32; ++i) driver.push_pdu(big);
    unsigned queued = driver.queued_pdus();
    ASSERT_TRUE(wait_until([&] {
        Sleep(200);
        const unsigned before = queued;
        queued = driver.queued_pdus();
        return queued == before && queued > 0;
    }, 10000)) << "a send waits";
    // What room the socket has left for small sends goes too: a filler sends
    // byte by byte until its send waits (the client reads none of it).
    const SOCKET service_side = pair.local();
    std::atomic<unsigned> filled{0};
    std::thread filler([&] {
        while (send(service_side, "x", 1, 0) == 1) ++filled;
    });
    unsigned last = filled;
    ASSERT_TRUE(wait_until([&] {
        Sleep(200);
        const unsigned before = last;
        last = filled;
        return last == before;
    }, 10000)) << "the socket takes no more";
    const ULONGLONG stop_ms = GetTickCount64();
    stop = 1;
    const bool ended_in_time = wait_until([&] { return ended.load(); }, 5000);
    EXPECT_TRUE(ended_in_time) << "the relay's end waits on the client";
    EXPECT_LT(GetTickCount64() - stop_ms, 3000u);
    pair.close_peer();  // ends the filler's send, and a send of the relay that blocks
    relay.join();
    filler.join();
    CloseHandle(driver_handle);
}
