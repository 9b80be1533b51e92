// The scripted client the service tests rely on: the bytes its builders make,
// and how it answers, records and closes against a listening socket that
// plays the service.
#include "peers/scripted_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

using namespace peers;

namespace {

// Turns a list of byte values into a string, one char per value, so expected wire bytes can
// include zeros; a string literal would end at the first NUL.
std::string wire(std::initializer_list<unsigned> bytes) {
    std::string out;
    for (unsigned b : bytes) out.push_back((char)b);
    return out;
}

// ---- builders -------------------------------------------------------------------------

TEST(Builders, OpHeader) {
    // With only a code given, the header carries version bytes 01 11 and status 0. Each field is
    // big-endian: 2 bytes of version, 2 of code, then 4 of status, so 0x01020304 appears as 01 02
    // 03 04.
    EXPECT_EQ(op_header_bytes(0x8005), wire({0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0}));
    EXPECT_EQ(op_header_bytes(0x0003, 0x0110, 0x01020304), wire({0x01, 0x10, 0x00, 0x03, 0x01, 0x02, 0x03, 0x04}));
}

TEST(Builders, Announcement) {
    // Three names test the 32-byte name field: a short one padded with NULs, one that fills it
    // exactly, and one that is too long.
    const std::string full(32, 'f');  // fills the field: no NUL
    std::string bytes = announcement_bytes({"1-1", full, full + "tail"});
    // The message is an 8-byte header, a 4-byte count, then one 56-byte record per name: 8 + 4 +
    // 168 = 180.
    ASSERT_EQ(bytes.size(), 8u + 4u + 3u * 56u);
    // The code 0x000A sits in the header, followed by the count 3 as a big-endian 32-bit value.
    EXPECT_EQ(bytes.substr(0, 12), wire({0x01, 0x11, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0, 3}));

    // Each 56-byte record is 12 zero bytes, a 32-byte name field, then 12 more zero bytes.
    std::string first = bytes.substr(12, 56);
    EXPECT_EQ(first.substr(0, 12), std::string(12, '\0'));
    EXPECT_EQ(first.substr(12, 32), "1-1" + std::string(29, '\0'));
    EXPECT_EQ(first.substr(44), std::string(12, '\0'));
    // The second and third records start at 68 and 124. Both hold exactly `full`, so the longer
    // name is cut to the field's 32 bytes.
    for (size_t at : {12u + 56u, 12u + 2u * 56u}) {
        std::string record = bytes.substr(at, 56);
        EXPECT_EQ(record.substr(12, 32), full);
        EXPECT_EQ(record.substr(44), std::string(12, '\0'));
    }

    // With no names, the message is just the header and a zero count.
    EXPECT_EQ(announcement_bytes({}), wire({0x01, 0x11, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0}));
    // This overload writes the count as given, so it can disagree with the records that follow: 5
    // is claimed but only one 56-byte record is appended.
    std::string lying = announcement_bytes(5, {"2-1"});
    ASSERT_EQ(lying.size(), 12u + 56u);
    EXPECT_EQ(lying.substr(8, 4), wire({0, 0, 0, 5}));
    // Offset 24 is 12 bytes of header and count plus the record's 12 leading zero bytes, which is
    // where the name field starts.
    EXPECT_EQ(lying.substr(24, 4), std::string("2-1\0", 4));
}

// make_device fills a record in host order. The path is a fixed prefix plus the bus id; vendor,
// product and release are fixed values, and speed comes out 3 here, as it does for bus 1 below.
TEST(Builders, DeviceRecordInHostOrder) {
    DeviceRecord record = make_device("3-2", 3, 7, 2);
    EXPECT_STREQ(record.path, "/sys/devices/pci0000:00/0000:00:14.0/usb1/3-2");
    EXPECT_EQ(std::string(record.bus_id, 4), std::string("3-2\0", 4));
    EXPECT_EQ(record.bus_number, 3u);
    EXPECT_EQ(record.device_number, 7u);
    EXPECT_EQ(record.speed, 3u);
    EXPECT_EQ(record.vendor_id, 0x1234);
    EXPECT_EQ(record.product_id, 0x5678);
    EXPECT_EQ(record.device_release, 0x0100);
    EXPECT_EQ(record.device_class, 0);
    EXPECT_EQ(record.configuration_count, 0);
    EXPECT_EQ(record.interface_count, 2);
}

TEST(Builders, DeviceListReplyKeepsTheRecordsInterfaceCount) {
    // The record claims 3 interfaces, but only two InterfaceRecords are attached, to show the
    // builder copies the count rather than counting.
    ListedDevice device{make_device("1-4", 1, 0x01020304, 3), {}};
    device.interfaces.push_back(InterfaceRecord{7, 1, 2, 0});
    device.interfaces.push_back(InterfaceRecord{3, 0, 0, 0});
    std::string bytes = device_list_reply_bytes({device});
    // 8 bytes of header, 4 of count, a 312-byte device record, then two 4-byte interface records,
    // for 332 in all.
    ASSERT_EQ(bytes.size(), 8u + 4u + 312u + 2u * 4u);
    EXPECT_EQ(bytes.substr(0, 12), wire({0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 1}));
    std::string record = bytes.substr(12, 312);
    // The bus id field starts at 256, after the 256-byte path.
    EXPECT_EQ(record.substr(256, 4), std::string("1-4\0", 4));
    // From offset 288 come bus number, device number and speed as big-endian 32-bit values, then
    // vendor, product and release as big-endian 16-bit values.
    EXPECT_EQ(record.substr(288, 18), wire({0, 0, 0, 1, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 3, 0x12, 0x34, 0x56, 0x78,
                                            0x01, 0x00}));
    EXPECT_EQ((unsigned char)record[311], 3);  // as given, not the two interfaces that follow
    // The interface records follow the device record at 12 + 312 = 324, four bytes each, copied
    // unchanged.
    EXPECT_EQ(bytes.substr(324), wire({7, 1, 2, 0, 3, 0, 0, 0}));

    EXPECT_EQ(device_list_reply_bytes({}), wire({0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Builders, ImportReply) {
    DeviceRecord record = make_device("1-4", 1, 2, 1);
    std::string bytes = import_reply_bytes(record);
    // An import reply is the header followed by one 312-byte device record, with no count between
    // them.
    ASSERT_EQ(bytes.size(), 8u + 312u);
    EXPECT_EQ(bytes.substr(0, 8), wire({0x01, 0x11, 0x00, 0x03, 0, 0, 0, 0}));
    EXPECT_EQ(bytes.substr(8), device_record_bytes(record));
    // Bus number 1 and device number 2 appear big-endian at 288 and 292 of the record.
    EXPECT_EQ(bytes.substr(8 + 288, 8), wire({0, 0, 0, 1, 0, 0, 0, 2}));
    // The caller's record stays in host order.
    EXPECT_EQ(record.bus_number, 1u);
}

// ---- the client against a stand-in service ------------------------------------------

// A listening socket that plays the service: accepts the client and talks to it.
class ClientTest : public ::testing::Test {
protected:
    // Every test needs the listener's port, so a failed listener stops the test before anything
    // connects.
    void SetUp() override { ASSERT_TRUE(listener.ok()); }
    // Tests that close the service socket themselves set it back to INVALID_SOCKET, so it is not
    // closed a second time here.
    void TearDown() override {
        if (service != INVALID_SOCKET) closesocket(service);
    }
    // Connects a client and accepts it.
    void connect_client(ScriptedClient** made) {
        // The fixture owns the client, so replacing it or ending the test destroys the previous
        // one. The asserts here make callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        client.reset(new ScriptedClient(listener.port()));
        ASSERT_TRUE(client->connected());
        service = listener.accept_one();
        ASSERT_NE(service, INVALID_SOCKET);
        *made = client.get();
    }
    // Reads up to `count` bytes as the service. It returns early on end of stream, on error, or
    // after the 10 s receive timeout, so a shorter result means the client sent fewer bytes.
    std::string service_reads(size_t count) {
        std::string out(count, '\0');
        size_t done = 0;
        DWORD timeout = 10000;
        setsockopt(service, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
        while (done < count) {
            // A zero return means the client ended the stream; a negative one is an error or the
            // timeout. Either way, what arrived so far is returned.
            int n = recv(service, &out[done], (int)(count - done), 0);
            if (n <= 0) break;
            done += (size_t)n;
        }
        out.resize(done);
        return out;
    }

    LocalListener listener;
    std::unique_ptr<ScriptedClient> client;
    SOCKET service = INVALID_SOCKET;
};

TEST_F(ClientTest, AnswersEachRequestFromItsCodesQueueInOrder) {
    ScriptedClient* c = nullptr;
    ASSERT_NO_FATAL_FAILURE(connect_client(&c));
    const std::string announcement = announcement_bytes({"1-1"});
    const std::string first_list = device_list_reply_bytes({});
    const std::string second_list = device_list_reply_bytes({ListedDevice{make_device("1-1", 1, 2, 0), {}}});
    const std::string import = import_reply_bytes(make_device("1-1", 1, 2, 0));
    // Answers are queued per code. The service later asks 0x8005, 0x8005, 0x8003 and gets
    // first_list, second_list and import: each code's queue is used in order, whatever order the
    // codes were queued in.
    c->answer(0x8005, first_list);
    c->answer(0x8003, import);
    c->answer(0x8005, second_list);
    // Sent before start(), so the announcement reaches the service ahead of any answer.
    ASSERT_TRUE(c->send(announcement));
    c->start();

    EXPECT_EQ(service_reads(announcement.size()), announcement);
    ASSERT_TRUE(send_all(service, op_header_bytes(0x8005)));
    EXPECT_EQ(service_reads(first_list.size()), first_list);
    ASSERT_TRUE(send_all(service, op_header_bytes(0x8005)));
    EXPECT_EQ(service_reads(second_list.size()), second_list);
    ASSERT_TRUE(send_all(service, op_header_bytes(0x8003)));
    EXPECT_EQ(service_reads(import.size()), import);

    // 24 bytes is the three 8-byte request headers the service sent.
    EXPECT_TRUE(c->wait_received(24, 10000));
    EXPECT_EQ(c->received(), op_header_bytes(0x8005) + op_header_bytes(0x8005) + op_header_bytes(0x8003));
    EXPECT_EQ(c->requests(), (std::vector<uint16_t>{0x8005, 0x8005, 0x8003}));
}

// No answer is queued for 0x8005, so that request gets no reply. The 0x8003 header arrives split 3
// + 5 across two sends with a pause between them.
TEST_F(ClientTest, RequestWithoutAnAnswerIsOnlyRecorded) {
    ScriptedClient* c = nullptr;
    ASSERT_NO_FATAL_FAILURE(connect_client(&c));
    const std::string import = import_reply_bytes(make_device("1-1", 1, 2, 0));
    c->answer(0x8003, import);
    c->start();
    // A header cut in two still counts as one request.
    ASSERT_TRUE(send_all(service, op_header_bytes(0x8005) + op_header_bytes(0x8003).substr(0, 3)));
    Sleep(100);
    ASSERT_TRUE(send_all(service, op_header_bytes(0x8003).substr(3)));
    // The first thing back answers the second request.
    EXPECT_EQ(service_reads(import.size()), import);
    // 16 bytes is both headers, the split one counted once.
    EXPECT_TRUE(c->wait_received(16, 10000));
    EXPECT_EQ(c->requests(), (std::vector<uint16_t>{0x8005, 0x8003}));
}

TEST_F(ClientTest, AfterTheImportTheBytesAreOnlyRecorded) {
    ScriptedClient* c = nullptr;
    ASSERT_NO_FATAL_FAILURE(connect_client(&c));
    const std::string import = import_reply_bytes(make_device("1-1", 1, 2, 0));
    c->answer(0x8003, import);
    c->answer(0x8005, device_list_reply_bytes({}));
    c->start();
    ASSERT_TRUE(send_all(service, op_header_bytes(0x8003)));
    EXPECT_EQ(service_reads(import.size()), import);
    // A PDU whose second 8 bytes look like a device-list request.
    std::string pdu = std::string(8, '\0') + op_header_bytes(0x8005) + std::string(32, '\0');
    ASSERT_TRUE(send_all(service, pdu));
    // Ending the service's send side gives the client end of stream, which wait_closed_by_service
    // reports.
    shutdown(service, SD_SEND);
    EXPECT_TRUE(c->wait_closed_by_service(10000));
    c->close();
    bool closed = false;
    // Nothing more arrives before the end of stream, so the queued 0x8005 answer never went out.
    EXPECT_EQ(read_until_end(service, 10000, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(c->received(), op_header_bytes(0x8003) + pdu);
    EXPECT_EQ(c->requests(), (std::vector<uint16_t>{0x8003}));
}

TEST_F(ClientTest, CloseAfterCutsTheReplyAndEndsTheConnection) {
    const std::string reply = device_list_reply_bytes({ListedDevice{make_device("1-1", 1, 2, 0), {}}});
    struct Case {
        size_t close_after;
        size_t delivered;
        bool connection_ends;
    };
    // close_after is how many reply bytes go out before the client closes. For example, 5 sends 5
    // bytes, and a value past the reply's size sends the whole reply. kNoClose keeps the
    // connection open.
    const Case cases[] = {
        {0, 0, true},
        {5, 5, true},
        {reply.size(), reply.size(), true},
        {reply.size() + 10, reply.size(), true},
        {ScriptedClient::kNoClose, reply.size(), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.close_after);
        ScriptedClient* c = nullptr;
        ASSERT_NO_FATAL_FAILURE(connect_client(&c));
        c->answer(0x8005, reply, k.close_after);
        c->start();
        ASSERT_TRUE(send_all(service, op_header_bytes(0x8005)));
        if (k.connection_ends) {
            bool closed = false;
            EXPECT_EQ(read_until_end(service, 10000, &closed), reply.substr(0, k.delivered));
            EXPECT_TRUE(closed);
            EXPECT_FALSE(c->connected());
            EXPECT_FALSE(c->send("x"));
            // Returns false because the client itself ended the connection, not the service.
            EXPECT_FALSE(c->wait_closed_by_service(10000));  // the client closed it
        } else {
            EXPECT_EQ(service_reads(reply.size()), reply);
            EXPECT_TRUE(c->connected());
            // An answer queued after start() is still used for the next request.
            c->answer(0x8005, reply);  // the connection still serves the next request
            ASSERT_TRUE(send_all(service, op_header_bytes(0x8005)));
            EXPECT_EQ(service_reads(reply.size()), reply);
        }
        // Each case destroys its client and closes its socket before the next case connects again.
        client.reset();
        closesocket(service);
        service = INVALID_SOCKET;
    }
}

TEST_F(ClientTest, SeesTheServiceCloseOrReset) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        ScriptedClient* c = nullptr;
        ASSERT_NO_FATAL_FAILURE(connect_client(&c));
        c->start();
        ASSERT_TRUE(send_all(service, op_header_bytes(0x8005)));
        // Waiting for the 8 bytes makes sure the client read the header before the close, so
        // received() holds it in both cases.
        ASSERT_TRUE(c->wait_received(8, 10000));
        if (reset) {
            struct linger abortive;
            abortive.l_onoff = 1;
            abortive.l_linger = 0;
            // SO_LINGER on with a zero timeout makes closesocket end the connection with a reset
            // instead of a normal close.
            setsockopt(service, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
        }
        closesocket(service);
        service = INVALID_SOCKET;
        EXPECT_TRUE(c->wait_closed_by_service(10000));
        EXPECT_EQ(c->received(), op_header_bytes(0x8005));
        client.reset();
    }
}

TEST_F(ClientTest, WaitsEndAtOnceWhenTheConnectionHasEnded) {
    ScriptedClient* c = nullptr;
    ASSERT_NO_FATAL_FAILURE(connect_client(&c));
    c->start();
    ASSERT_TRUE(send_all(service, "abcd"));
    closesocket(service);
    service = INVALID_SOCKET;
    auto begin = std::chrono::steady_clock::now();
    // Only 4 of the 8 bytes arrive before the service closes. The wait returns false well before
    // its 60 s, since no more bytes can come.
    EXPECT_FALSE(c->wait_received(8, 60000));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    EXPECT_EQ(c->received(), "abcd");
    // Even a zero timeout reports true, because the end was already seen.
    EXPECT_TRUE(c->wait_closed_by_service(0));
}

TEST_F(ClientTest, CloseStopsAClientThatIsWaitingForTheService) {
    ScriptedClient* c = nullptr;
    ASSERT_NO_FATAL_FAILURE(connect_client(&c));
    c->start();
    // close() is called while the started client waits on the service. Afterwards
    // wait_closed_by_service returns false, because the client ended the connection.
    c->close();
    EXPECT_FALSE(c->connected());
    EXPECT_FALSE(c->wait_closed_by_service(0));
    bool closed = false;
    EXPECT_EQ(read_until_end(service, 10000, &closed), "");
    EXPECT_TRUE(closed);
}

TEST(ScriptedClientUnconnected, ReportsItAndNeverWaits) {
    unsigned short port;
    {
        // The listener is destroyed before the client connects to its port, so the connect fails.
        LocalListener gone;
        ASSERT_TRUE(gone.ok());
        port = gone.port();
    }
    ScriptedClient c(port);
    EXPECT_FALSE(c.connected());
    EXPECT_FALSE(c.send("x"));
    c.start();
    auto begin = std::chrono::steady_clock::now();
    // With no connection, both waits return false at once instead of using their 60 s timeouts.
    EXPECT_FALSE(c.wait_received(1, 60000));
    EXPECT_FALSE(c.wait_closed_by_service(60000));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

}  // namespace
