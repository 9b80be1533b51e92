// A client PDU taken in step by step, as the relay and the fuzz target take it:
// how many bytes each step asks for, and when each effect happens (the header's
// rules before the rest is read, the request forgotten once the header is
// taken, the buffer's size checked before that, the descriptors converted
// before the PDU is handed over).
#include "relay/client_pdu.h"

#include "peers/usb_device_emulator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace peers;

namespace {

using Kind = ClientPduStep::Kind;

// A request as the driver sends it, remembered by `table`.
void forward(RequestTable* table, uint32_t sequence, uint32_t direction, uint32_t buffer_length, uint32_t packets,
             const uint8_t setup[8] = nullptr) {
    PduHeader h{kCmdSubmit, sequence, 0x00010002, direction, 1, 0, buffer_length, 0, packets, 0, {}};
    if (setup != nullptr) std::memcpy(h.setup, setup, sizeof h.setup);
    PduHeader network;
    encode_pdu_header(h, ByteOrder::network, &network);
    ASSERT_EQ(table->note_forwarded(network), RequestTable::Noted::remembered);
}

// A client PDU in network order.
std::string client_pdu(uint32_t command, uint32_t sequence, uint32_t data_length, uint32_t packets,
                       const std::string& data = std::string(),
                       const std::vector<IsoPacketDescriptor>& descriptors = {}) {
    const PduHeader h{command, sequence, 0, 0, 0, 0, data_length, 0, packets, 0, {}};
    std::string pdu = encode_pdu_header(h, ByteOrder::network) + data;
    for (const IsoPacketDescriptor& d : descriptors) pdu += encode_iso_descriptor(d, ByteOrder::network);
    return pdu;
}

// The relay's side: a buffer, what is in it, and the reader.
class Taker {
public:
    explicit Taker(RequestTable* table, uint32_t capacity = 4096) : table_(table), buffer_(capacity) {
        std::memset(&reader, 0, sizeof reader);
    }
    // Gives the next `count` bytes of `pdu` (from where the last call stopped) and takes a step.
    ClientPduStep give(const std::string& pdu, size_t count, const std::vector<DeviceRule>* rules = nullptr,
                       PresentedDevice* presented = nullptr) {
        std::memcpy(buffer_.data() + filled_, pdu.data() + filled_, count);
        filled_ += static_cast<uint32_t>(count);
        return take(rules, presented);
    }
    ClientPduStep take(const std::vector<DeviceRule>* rules = nullptr, PresentedDevice* presented = nullptr) {
        const ClientPduStep step = take_client_pdu(&reader, buffer_.data(), static_cast<uint32_t>(buffer_.size()),
                                                   filled_, table_, rules, presented);
        if (step.kind == Kind::to_driver || step.kind == Kind::dropped) filled_ = 0;  // the next PDU
        return step;
    }
    uint32_t filled() const { return filled_; }
    const uint8_t* bytes() const { return buffer_.data(); }

    ClientPduReader reader;

private:
    RequestTable* table_;
    std::vector<uint8_t> buffer_;
    uint32_t filled_ = 0;
};

bool remembered(const RequestTable& table, uint32_t sequence) {
    ForwardedRequest found;
    return table.find(sequence, &found);
}

TEST(ClientPdu, AsksForTheHeaderThenTheRestAndHandsOverTheWholeInHostOrder) {
    RequestTable table;
    forward(&table, 7, 1, 24, 2);  // isochronous IN: 2 packets in a 24-byte buffer
    const std::string pdu = client_pdu(kRetSubmit, 7, 12, 2,
                                       "abcdefghijkl", {{0, 12, 8, 0}, {12, 12, 4, 0xffffffe0}});
    Taker taker(&table);

    ClientPduStep step = taker.take();
    ASSERT_EQ(step.kind, Kind::need_more);
    EXPECT_EQ(step.needed, 48u);
    step = taker.give(pdu, 20);
    ASSERT_EQ(step.kind, Kind::need_more);
    EXPECT_EQ(step.needed, 28u);
    EXPECT_TRUE(remembered(table, 7)) << "nothing is taken before the header is whole";

    step = taker.give(pdu, 28);
    ASSERT_EQ(step.kind, Kind::need_more);
    EXPECT_EQ(step.needed, 12u + 2 * 16);
    EXPECT_FALSE(remembered(table, 7)) << "the request is forgotten once its header is taken";
    const PduHeader header = decode_pdu_header(taker.bytes(), ByteOrder::host);
    EXPECT_EQ(header.command, kRetSubmit);
    EXPECT_EQ(header.sequence_number, 7u);
    EXPECT_EQ(header.packet_count, 2u);

    step = taker.give(pdu, 20);
    ASSERT_EQ(step.kind, Kind::need_more);
    EXPECT_EQ(step.needed, 24u);
    step = taker.give(pdu, 24);
    ASSERT_EQ(step.kind, Kind::to_driver);
    EXPECT_EQ(step.size, pdu.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(taker.bytes()) + 48, 12), "abcdefghijkl");
    const IsoPacketDescriptor second = decode_iso_descriptor(taker.bytes() + 48 + 12 + 16, ByteOrder::host);
    EXPECT_EQ(second.offset, 12u);
    EXPECT_EQ(second.actual_length, 4u);
    EXPECT_EQ(second.status, 0xffffffe0u);

    step = taker.take();  // the next PDU begins
    ASSERT_EQ(step.kind, Kind::need_more);
    EXPECT_EQ(step.needed, 48u);
}

TEST(ClientPdu, RefusesOnTheHeaderAloneAndKeepsTheRequestUntilItFits) {
    struct Case {
        const char* what;
        uint32_t capacity;
        std::string pdu;
        const char* rule;  // null: refused without a rule
    };
    const Case cases[] = {
        {"actual length beyond the request's buffer", 4096, client_pdu(kRetSubmit, 3, 65, 0),
         "actual length beyond the request's buffer"},
        {"descriptors on a request without them", 4096, client_pdu(kRetSubmit, 3, 8, 1),
         "descriptors on a request without them"},
        {"a command from the client", 4096, client_pdu(kCmdUnlink, 3, 0, 0), "a command from the client"},
        {"larger than the buffer", 48 + 63, client_pdu(kRetSubmit, 3, 64, 0), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RequestTable table;
        forward(&table, 3, 1, 64, 0);
        Taker taker(&table, c.capacity);
        const ClientPduStep step = taker.give(c.pdu, kPduHeaderSize);
        ASSERT_EQ(step.kind, Kind::refused);
        if (c.rule == nullptr)
            EXPECT_EQ(step.rule, nullptr);
        else
            EXPECT_STREQ(step.rule, c.rule);
        EXPECT_TRUE(step.by_device_rules.allowed());
        EXPECT_TRUE(remembered(table, 3)) << "a refused header answers nothing";
        const uint32_t sequence = taker.reader.received.sequence_number;  // named by the refusal's log line
        EXPECT_EQ(sequence, 3u);
    }
}

TEST(ClientPdu, DropsAnUnlinkReplyToNothingAndGoesOn) {
    RequestTable table;
    Taker taker(&table);
    ClientPduStep step = taker.give(client_pdu(kRetUnlink, 9, 0, 0), kPduHeaderSize);
    ASSERT_EQ(step.kind, Kind::dropped);
    EXPECT_EQ(step.size, kPduHeaderSize);
    step = taker.take();
    ASSERT_EQ(step.kind, Kind::need_more);
    EXPECT_EQ(step.needed, kPduHeaderSize);
}

TEST(ClientPdu, GivesTheDeviceRulesVerdictOfARefusedDescriptorReply) {
    std::vector<DeviceRule> rules;
    size_t bad_entry = 0;
    ParseError error;
    ASSERT_TRUE(parse_device_rules({"deny class=03"}, &rules, &bad_entry, &error));
    PresentedDevice presented;
    presented.vid = 0x1234;
    presented.pid = 0x5678;
    const uint8_t get_device_descriptor[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    const std::string keyboard("\x12\x01\x00\x02\x03\x01\x01\x40\x34\x12\x78\x56\x00\x01\x01\x02\x03\x01", 18);

    for (const bool with_rules : {false, true}) {
        SCOPED_TRACE(with_rules ? "with rules" : "without");
        RequestTable table;
        forward(&table, 5, 1, 18, 0, get_device_descriptor);
        Taker taker(&table);
        const std::string pdu = client_pdu(kRetSubmit, 5, 18, 0, keyboard);
        ASSERT_EQ(taker.give(pdu, kPduHeaderSize).kind, Kind::need_more);
        const ClientPduStep step =
            taker.give(pdu, 18, with_rules ? &rules : nullptr, with_rules ? &presented : nullptr);
        if (!with_rules) {
            EXPECT_EQ(step.kind, Kind::to_driver);
            continue;
        }
        ASSERT_EQ(step.kind, Kind::refused);
        EXPECT_EQ(step.by_device_rules.why, DescriptorVerdict::Why::rule);
        EXPECT_EQ(step.by_device_rules.rule_number, 1u);
        EXPECT_EQ(std::memcmp(taker.reader.answered.setup, get_device_descriptor, 8), 0);
    }
}

}  // namespace

namespace {

// A RET_SUBMIT going IN with `data` as its data stage, in network order.
std::string in_reply(uint32_t sequence, const std::string& data) {
    const PduHeader h{kRetSubmit, sequence, 0, 1, 0, 0, static_cast<uint32_t>(data.size()), 0, 0, 0, {}};
    return encode_pdu_header(h, ByteOrder::network) + data;
}

// Takes in the whole of `pdu` as the relay would: the header, then the rest.
ClientPduStep take_whole(Taker* taker, const std::string& pdu, const std::vector<DeviceRule>* rules,
                         PresentedDevice* presented) {
    ClientPduStep step = taker->give(pdu, kPduHeaderSize, rules, presented);
    if (step.kind == Kind::need_more) step = taker->give(pdu, step.needed, rules, presented);
    return step;
}

}  // namespace

// While a policy is set nothing reaches the driver that it did not ask for. The
// driver's sequence numbers are predictable: a reply under one it has not handed
// out yet is read to its end and dropped, and the reply that answers it once it
// has goes through; so is one whose submit an answered unlink has ended.
// Without a policy such a reply goes to the driver as a standard server's would.
TEST(ClientPdu, RepliesThatAnswerNothingKnownAreDroppedWhileAPolicyIsSet) {
    const std::vector<DeviceRule> rules;  // set, and refusing nothing: only the framing decides
    PresentedDevice presented;
    const uint8_t get_configuration[8] = {0x80, 6, 0, 2, 0, 0, 255, 0};
    const std::string keyboard = std::string("\x09\x02\x12\x00\x01\x01\x00\x80\x32", 9) +
                                 std::string("\x09\x04\x00\x00\x00\x03\x01\x01\x00", 9);

    RequestTable table;
    Taker taker(&table);
    ClientPduStep step = take_whole(&taker, in_reply(5, keyboard), &rules, &presented);
    EXPECT_EQ(step.kind, Kind::dropped) << "a number the driver has not handed out";
    EXPECT_EQ(step.size, kPduHeaderSize + keyboard.size()) << "read to its end, so the stream stays framed";
    EXPECT_EQ(taker.reader.dropped, 1u);

    forward(&table, 5, 1, 255, 0, get_configuration);
    step = take_whole(&taker, in_reply(5, keyboard), &rules, &presented);
    EXPECT_EQ(step.kind, Kind::to_driver) << "the same reply once the driver asked";
    step = take_whole(&taker, in_reply(5, keyboard), &rules, &presented);
    EXPECT_EQ(step.kind, Kind::dropped) << "answered already";

    // A submit ended by an unlink the client answered.
    forward(&table, 9, 1, 255, 0, get_configuration);
    PduHeader unlink{kCmdUnlink, 10, 0x00010002, 0, 0, 9, 0, 0, 0, 0, {}};
    PduHeader network;
    encode_pdu_header(unlink, ByteOrder::network, &network);
    ASSERT_EQ(table.note_forwarded(network), RequestTable::Noted::remembered);
    EXPECT_EQ(take_whole(&taker, client_pdu(kRetUnlink, 10, 0, 0), &rules, &presented).kind, Kind::to_driver);
    EXPECT_EQ(take_whole(&taker, in_reply(9, keyboard), &rules, &presented).kind, Kind::dropped);
    EXPECT_EQ(taker.reader.dropped, 3u);

    // Without a policy: framed by its own words and passed on, as before.
    RequestTable plain_table;
    Taker plain(&plain_table);
    EXPECT_EQ(take_whole(&plain, in_reply(5, keyboard), nullptr, nullptr).kind, Kind::to_driver);
    EXPECT_EQ(plain.reader.dropped, 0u);
}

// No importing side is ever sent a command: one from the client ends the relay,
// policy or not, before anything of it reaches the driver.
TEST(ClientPdu, ACommandFromTheClientNeverReachesTheDriver) {
    const std::vector<DeviceRule> rules;
    PresentedDevice presented;
    for (const uint32_t command : {kCmdSubmit, kCmdUnlink}) {
        for (const bool with_policy : {false, true}) {
            SCOPED_TRACE(std::to_string(command) + (with_policy ? " with a policy" : " without"));
            RequestTable table;
            forward(&table, 3, 1, 64, 0);
            Taker taker(&table);
            const ClientPduStep step = take_whole(&taker, client_pdu(command, 3, 0, 0), with_policy ? &rules : nullptr,
                                                  with_policy ? &presented : nullptr);
            EXPECT_EQ(step.kind, Kind::refused);
            ASSERT_NE(step.rule, nullptr);
            EXPECT_STREQ(step.rule, "a command from the client");
        }
    }
}
