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
        {"a command never taken", 4096, client_pdu(kCmdUnlink, 3, 0, 0), nullptr},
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
