// The import session against a scripted client: device list, interface
// summary, import, and where it stops without a driver.
#include "protocol/session/import_session.h"
#include "peers/scripted_client.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace peers;

namespace {

// Builds one interface record in field order. The fourth field defaults to 0, and the list test
// checks it as the printer flag.
InterfaceRecord interface_of(uint8_t cls, uint8_t subclass, uint8_t protocol, uint8_t reserved = 0) {
    return InterfaceRecord{cls, subclass, protocol, reserved};
}

// Takes the device's interface count from the records given, so the count in each device record
// always agrees with the interface records written after it.
ListedDevice listed(const std::string& bus_id, std::vector<InterfaceRecord> interfaces) {
    return ListedDevice{make_device(bus_id, 1, 2, (uint8_t)interfaces.size()), interfaces};
}

// The client's requests are expected to be these headers and nothing more. The tests compare every
// byte the peer receives against them, so any extra byte sent fails a case.
const std::string kListRequest = op_header_bytes(0x8005);
const std::string kImportRequest = op_header_bytes(0x8003);

TEST(DeviceList, FindsTheAnnouncedDeviceAndSummarisesItsInterfaces) {
    struct Case {
        const char* what;
        std::vector<ListedDevice> devices;
        int result;
        InterfaceRecord summary;
    };
    // Every case looks up "2-1". The lookup fails with -1 when no entry carries that identifier,
    // or when its entry has no interfaces. Otherwise the summary takes the class, subclass and
    // protocol of that entry's first interface, and the later entry wins when the identifier is
    // listed twice. In the third case the reserved byte comes out 1 though neither record sets it,
    // so the summary is not a plain copy of one record.
    const Case cases[] = {
        {"an empty list", {}, -1, {}},
        {"third of five",
         {listed("1-1", {interface_of(9, 0, 0)}), listed("1-2", {interface_of(8, 6, 80), interface_of(3, 1, 1)}),
          listed("2-1", {interface_of(3, 1, 2, 0x44), interface_of(3, 0, 0)}), listed("2-2", {}),
          listed("2-3", {interface_of(255, 255, 255)})},
         0,
         interface_of(3, 1, 2, 0x44)},
        {"class 3 then class 7", {listed("2-1", {interface_of(3, 1, 1), interface_of(7, 1, 2)})}, 0,
         interface_of(3, 1, 1, 1)},
        {"another device is the printer",
         {listed("1-1", {interface_of(7, 1, 2)}), listed("2-1", {interface_of(8, 6, 80, 0)})}, 0,
         interface_of(8, 6, 80, 0)},
        {"another device listed after it is the printer",
         {listed("2-1", {interface_of(8, 6, 80, 0)}), listed("1-1", {interface_of(7, 1, 2)})}, 0,
         interface_of(8, 6, 80, 0)},
        {"listed without interfaces", {listed("2-1", {})}, -1, {}},
        {"listed twice: the later entry decides",
         {listed("2-1", {interface_of(7, 1, 2)}), listed("2-1", {interface_of(8, 6, 80, 0)})}, 0,
         interface_of(8, 6, 80, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair pair;
        ASSERT_TRUE(pair.ok());
        // A marker after the reply shows that the whole list was read, and no more.
        ASSERT_TRUE(send_all(pair.peer(), device_list_reply_bytes(c.devices) + "M"));
        // Filled with 0xEE so that a field the lookup leaves unwritten cannot pass as zero.
        InterfaceRecord summary = interface_of(0xEE, 0xEE, 0xEE, 0xEE);
        EXPECT_EQ(query_device_list(pair.local(), "2-1", &summary), c.result);
        if (c.result == 0) {
            EXPECT_EQ(summary.interface_class, c.summary.interface_class);
            EXPECT_EQ(summary.interface_subclass, c.summary.interface_subclass);
            EXPECT_EQ(summary.interface_protocol, c.summary.interface_protocol);
            EXPECT_EQ(summary.reserved, c.summary.reserved) << "printer flag";
        }
        // Reading exactly the marker here proves the lookup consumed the whole reply and not one
        // byte past it.
        char marker = 0;
        EXPECT_EQ(recv(pair.local(), &marker, 1, 0), 1);
        EXPECT_EQ(marker, 'M');
        // Everything the lookup sent must be the bare list request.
        EXPECT_EQ(read_until_end(pair.peer(), 100), kListRequest);
    }
}

// The announced device is the entry whose identifier is the announced one
// itself: one that merely begins with it, or that it begins with, is another
// device, whichever of the two is longer. Each entry's interface class tells
// which one was taken.
TEST(DeviceList, OnlyTheAnnouncedIdentifierItselfIsTheAnnouncedDevice) {
    // Thirty-two bytes with no NUL, so matching must stop at the field's size. The 31-byte
    // neighbour differs from it only by its missing last byte.
    const std::string full(32, '7');  // fills the field: no NUL
    const std::string full_less_one = full.substr(0, 31);
    struct Case {
        std::string announced;
        std::vector<std::string> listed;
        int taken;  // index of the entry taken; -1: none
    };
    const Case cases[] = {
        {"1-1", {"1-1.2"}, -1},
        {"1-1.2", {"1-1"}, -1},
        {"1-1", {"1-10"}, -1},
        {"1-10", {"1-1"}, -1},
        {"1-1", {""}, -1},
        {"", {"1-1"}, -1},
        {full, {full_less_one}, -1},
        {full_less_one, {full}, -1},
        {full, {full}, 0},
        {"1-1", {"1-1.2", "1-1", "1-10"}, 1},  // neither neighbour is taken for it
        {"1-1.2", {"1-1", "1-1.2", "1-1.20"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("announced \"" + c.announced + "\"");
        std::vector<ListedDevice> devices;
        for (size_t i = 0; i < c.listed.size(); ++i)
            devices.push_back(listed(c.listed[i], {interface_of(static_cast<uint8_t>(0x10 + i), 0, 0)}));
        SocketPair pair;
        ASSERT_TRUE(pair.ok());
        ASSERT_TRUE(send_all(pair.peer(), device_list_reply_bytes(devices)));
        InterfaceRecord summary = interface_of(0xEE, 0xEE, 0xEE, 0xEE);
        // Even when nothing matches, the lookup must report that it read the whole reply, so
        // nothing of the list is left in the socket.
        bool read_whole = false;
        EXPECT_EQ(query_device_list(pair.local(), c.announced.c_str(), &summary, &read_whole), c.taken < 0 ? -1 : 0);
        EXPECT_TRUE(read_whole);
        if (c.taken >= 0) {
            EXPECT_EQ(summary.interface_class, 0x10 + c.taken);
        }
    }
}

TEST(DeviceList, ARejectedOrCutReplyFails) {
    // Each bad reply reuses this body after its first 8 bytes, the operation header, so only the
    // part named in the case differs from a good reply.
    const std::string good = device_list_reply_bytes({listed("2-1", {interface_of(3, 0, 0)})});
    struct Case {
        const char* what;
        std::string reply;
    };
    // The header is 8 bytes and the count ends at 12, so a cut at 10 lands in the count and a cut
    // at 112 lands in the device record after it.
    const Case cases[] = {
        {"import reply code", op_header_bytes(0x0003) + good.substr(8)},
        {"status 1", op_header_bytes(0x0005, 0x0111, 1) + good.substr(8)},
        {"cut in the count", good.substr(0, 10)},
        {"cut in the device record", good.substr(0, 12 + 100)},
        {"cut in the interface record", good.substr(0, good.size() - 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair pair;
        ASSERT_TRUE(send_all(pair.peer(), c.reply));
        // Closing the peer makes a cut reply end the stream, rather than leave the lookup waiting
        // for bytes that never come.
        pair.close_peer();
        InterfaceRecord summary{};
        // Whatever the failing lookup prints to stdout is captured and dropped.
        testing::internal::CaptureStdout();
        EXPECT_EQ(query_device_list(pair.local(), "2-1", &summary), -1);
        testing::internal::GetCapturedStdout();
    }
}

TEST(ImportSession, StopsBeforeTheImportWhenTheDeviceIsNotListed) {
    SocketPair pair;
    ASSERT_TRUE(send_all(pair.peer(), device_list_reply_bytes({})));
    std::atomic<int32_t> stop_flag{0};
    // An absent device still ends the session with 0. The peer must see no import request after
    // the list request.
    EXPECT_EQ(import_session(pair.local(), "2-1", &stop_flag), 0);
    EXPECT_EQ(read_until_end(pair.peer(), 200), kListRequest) << "no import request";
}

TEST(ImportSession, ImportsTheListedDeviceAndChecksTheReply) {
    struct Case {
        const char* what;
        std::string replied_bus_id;
    };
    // In both cases the session ends with 0 after reading the import reply. In one the reply names
    // another device; in the other it names the listed one.
    for (const Case& c : {Case{"the reply names another device", "2-2"}, Case{"no driver here", "2-1"}}) {
        SCOPED_TRACE(c.what);
        SocketPair pair;
        // Both replies are queued before the session runs, so the session must read the list reply
        // exactly and leave the import reply whole for the next read.
        ASSERT_TRUE(send_all(pair.peer(), device_list_reply_bytes({listed("2-1", {interface_of(3, 1, 1)})}) +
                                              import_reply_bytes(make_device(c.replied_bus_id, 1, 2, 1))));
        std::atomic<int32_t> stop_flag{0};
        EXPECT_EQ(import_session(pair.local(), "2-1", &stop_flag), 0);
        EXPECT_EQ(read_until_end(pair.peer(), 200), kListRequest + kImportRequest)
            << "the import request is the bare header";
    }
}

}  // namespace
