// The wire's codec: words at their offsets in either byte order, setup
// packets, and walks over USB descriptors that stop at the bytes given.
#include "protocol/wire/wire_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads and writes two words in network order, then converts a copy in place with convert_words.
// Its count is in words, not bytes, and 0xffffffe0 has four bytes that are not all equal, so a
// missed or partial swap shows in the result.
TEST(WireCodec, WordsInEitherOrderAndConvertedInPlace) {
    const Bytes network = {0x01, 0x02, 0x03, 0x04, 0xff, 0xff, 0xff, 0xe0};
    EXPECT_EQ(read_word(network.data(), ByteOrder::network), 0x01020304u);
    EXPECT_EQ(read_word(network.data() + 4, ByteOrder::network), 0xffffffe0u);

    Bytes written(8, 0);
    write_word(written.data(), 0x01020304u, ByteOrder::network);
    write_word(written.data() + 4, 0xffffffe0u, ByteOrder::network);
    EXPECT_EQ(written, network);

    Bytes converted = network;
    // A count of 2 converts all eight bytes. Afterwards, reading in host order must give the same
    // values that network-order reads gave from the original.
    convert_words(kToHost, converted.data(), 2);
    EXPECT_EQ(read_word(converted.data(), ByteOrder::host), 0x01020304u);
    EXPECT_EQ(read_word(converted.data() + 4, ByteOrder::host), 0xffffffe0u);
    convert_words(kToNetwork, converted.data(), 1);  // one word back, the other stays
    // With a count of 1, only bytes 0..3 go back to 01 02 03 04, while bytes 4..7 keep their host
    // order. This shows that the count bounds the conversion.
    EXPECT_EQ(Bytes(converted.begin(), converted.begin() + 4), Bytes(network.begin(), network.begin() + 4));
    EXPECT_EQ(read_word(converted.data() + 4, ByteOrder::host), 0xffffffe0u);
}

// Each field is encoded and then read back at its named offset constant, so a wrong offset or
// field order shows as a mismatch. The setup bytes land at 40..47 in the order they were set;
// setup[0] and setup[7] appear at 40 and 47, not swapped.
TEST(WireCodec, HeaderWordsLieAtTheirOffsets) {
    PduHeader h{};
    h.command = kRetSubmit;
    h.sequence_number = 0x0a0b0c0d;
    h.direction = 1;
    h.transfer_flags_or_status = 0xffffff8e;
    h.data_length = 0x100;
    h.packet_count = 3;
    h.setup[0] = 0x80;
    h.setup[7] = 0x12;
    uint8_t bytes[kPduHeaderSize];
    encode_pdu_header(h, ByteOrder::network, bytes);
    EXPECT_EQ(read_word(bytes + kPduCommandAt, ByteOrder::network), kRetSubmit);
    EXPECT_EQ(read_word(bytes + kPduSequenceNumberAt, ByteOrder::network), 0x0a0b0c0du);
    EXPECT_EQ(read_word(bytes + kPduDirectionAt, ByteOrder::network), 1u);
    EXPECT_EQ(read_word(bytes + kPduStatusAt, ByteOrder::network), 0xffffff8eu);
    EXPECT_EQ(read_word(bytes + kPduDataLengthAt, ByteOrder::network), 0x100u);
    EXPECT_EQ(read_word(bytes + kPduPacketCountAt, ByteOrder::network), 3u);
    EXPECT_EQ(bytes[40], 0x80);
    EXPECT_EQ(bytes[47], 0x12);
}

// Setup fields decode little-endian whatever order the header uses. Bytes 0x02,0x03 give value
// 0x0302, and 0xff,0x00 give length 255. Encoding the decoded packet must reproduce all eight
// bytes.
TEST(WireCodec, SetupPacketFieldsAreLittleEndian) {
    const uint8_t bytes[kSetupPacketSize] = {0x80, 6, 0x02, 0x03, 0x09, 0x04, 0xff, 0x00};
    const SetupPacket setup = decode_setup_packet(bytes);
    EXPECT_EQ(setup.request_type, 0x80);
    EXPECT_EQ(setup.request, 6);
    EXPECT_EQ(setup.value, 0x0302);
    EXPECT_EQ(setup.index, 0x0409);
    EXPECT_EQ(setup.length, 255);
    uint8_t again[kSetupPacketSize];
    encode_setup_packet(setup, again);
    EXPECT_EQ(std::memcmp(again, bytes, sizeof bytes), 0);
}

// Each step of a walk as text: "d@0+9" a descriptor at 0 of 9 bytes (given
// when fewer), "short@3", "past@3", "end".
std::string walk_of(const Bytes& bytes, size_t bound, size_t start = 0) {
    DescriptorWalk walk(bytes.data(), bytes.size(), bound, start);
    std::string out;
    // The cap of 20 steps stops a walk that never ends from looping forever. A capped walk shows
    // as a trailing " ...".
    for (int steps = 0; steps < 20; ++steps) {
        DescriptorAt one;
        const DescriptorStep step = walk.next(&one);
        if (!out.empty()) out += " ";
        if (step == DescriptorStep::end) return out + "end";
        // Checked on every step before its kind is known, short and past-bound ones included:
        // given never exceeds the stated length, and offset plus given stays inside the buffer.
        EXPECT_LE(one.given, one.length);
        EXPECT_LE(one.offset + one.given, bytes.size()) << "never past the bytes given";
        if (step == DescriptorStep::too_short) return out + "short@" + std::to_string(one.offset);
        if (step == DescriptorStep::past_bound) return out + "past@" + std::to_string(one.offset);
        out += "d@" + std::to_string(one.offset) + "+" + std::to_string(one.length);
        if (one.given != one.length) out += "(" + std::to_string(one.given) + ")";
        // A negative type marks a descriptor whose type byte lies outside the bytes given, as when
        // a prefix ends on a length byte.
        if (one.type < 0) out += "?";
    }
    return out + " ...";
}

TEST(WireCodec, DescriptorWalksStopAtTheBytesGivenAndAtTheBound) {
    // The total length byte, 25, equals 9 + 9 + 7, the bound used by most cases below.
    const Bytes configuration = {9, 2, 25, 0, 1, 1, 0, 0x80, 50,            // configuration header
                                 9, 4, 0, 0, 1, 0xff, 0, 0, 0,              // interface
                                 7, 5, 0x81, 2, 0x00, 0x02, 0};             // endpoint
    struct Case {
        const char* what;
        Bytes bytes;
        size_t bound;
        size_t start;
        const char* steps;
    };
    // Worked cases: with bound 24, the endpoint at 18 would end at 25, so past@18 is reported
    // instead of it. A 20-byte prefix keeps the stated length 7 but gives only 2 bytes and still
    // counts as a descriptor. In {2, 9, 7}, the next descriptor at 2 claims 7 bytes against a
    // bound of 3. Lengths 0 and 1 are reported short.
    const Case cases[] = {
        {"a whole configuration", configuration, 25, 0, "d@0+9 d@9+9 d@18+7 end"},
        {"from behind the header", configuration, 25, 9, "d@9+9 d@18+7 end"},
        {"a prefix: the last one cut", Bytes(configuration.begin(), configuration.begin() + 20), 25, 0,
         "d@0+9 d@9+9 d@18+7(2) end"},
        {"a prefix ending on a length byte", Bytes(configuration.begin(), configuration.begin() + 19), 25, 0,
         "d@0+9 d@9+9 d@18+7(1)? end"},
        {"one runs past the bound", configuration, 24, 0, "d@0+9 d@9+9 past@18"},
        {"a length of 0 stops the walk", {9, 2, 11, 0, 1, 1, 0, 0x80, 50, 0, 4}, 11, 0, "d@0+9 short@9"},
        {"a length of 1 stops the walk", {1, 2, 3}, 3, 0, "short@0"},
        {"a stray byte", {2, 9, 7}, 3, 0, "d@0+2 past@2"},
        {"nothing", {}, 0, 0, "end"},
        {"a start past the end", {2, 9}, 2, 5, "end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(walk_of(c.bytes, c.bound, c.start), c.steps);
    }
}

// A decoder succeeds only when the bytes given reach the last field it reads. For an interface
// that is 8 bytes, with the protocol at index 7. For an endpoint it is 7, with the interval at
// index 6, and for a device it is all 18.
TEST(WireCodec, DescriptorFieldsOnlyFromTheBytesGiven) {
    const Bytes interface = {9, 4, 2, 1, 3, 0x03, 0x01, 0x02, 0};
    DescriptorAt one{0, 9, 4, interface.data(), 9};
    InterfaceDescriptorFields fields;
    ASSERT_TRUE(decode_interface_descriptor(one, &fields));
    EXPECT_EQ(fields.number, 2);
    EXPECT_EQ(fields.alternate_setting, 1);
    EXPECT_EQ(fields.endpoint_count, 3);
    EXPECT_EQ(fields.interface_class, 0x03);
    EXPECT_EQ(fields.interface_subclass, 0x01);
    EXPECT_EQ(fields.interface_protocol, 0x02);
    one.given = 8;  // its protocol is the last byte needed
    EXPECT_TRUE(decode_interface_descriptor(one, &fields));
    one.given = 7;
    EXPECT_FALSE(decode_interface_descriptor(one, &fields));

    const Bytes endpoint = {7, 5, 0x83, 0x05, 0x00, 0x04, 1};
    DescriptorAt at{0, 7, 5, endpoint.data(), 7};
    EndpointDescriptorFields e;
    ASSERT_TRUE(decode_endpoint_descriptor(at, &e));
    EXPECT_EQ(e.address, 0x83);
    EXPECT_EQ(e.attributes, 0x05);
    // Bytes 0x00,0x04 read little-endian give 0x0400, which is 1024.
    EXPECT_EQ(e.max_packet_size, 1024);
    EXPECT_EQ(e.interval, 1);
    at.given = 6;
    EXPECT_FALSE(decode_endpoint_descriptor(at, &e));

    const Bytes device = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1};
    DeviceDescriptorFields d;
    ASSERT_TRUE(decode_device_descriptor(device.data(), device.size(), &d));
    EXPECT_EQ(d.usb_version, 0x0200);
    EXPECT_EQ(d.max_packet_size0, 64);
    // The vendor bytes 0x34,0x12 give 0x1234, so multi-byte device fields are little-endian too.
    EXPECT_EQ(d.vendor_id, 0x1234);
    EXPECT_EQ(d.product_id, 0x5678);
    EXPECT_EQ(d.device_release, 0x0100);
    EXPECT_EQ(d.serial_index, 3);
    EXPECT_EQ(d.configuration_count, 1);
    // Seventeen bytes are one short of the 18-byte device descriptor, so decoding fails.
    EXPECT_FALSE(decode_device_descriptor(device.data(), 17, &d));
}

}  // namespace
