// The USB device emulator on its own (PDU framing, descriptors, standard
// requests, bulk loopback, isochronous pattern, malformed input), and the
// emulated client that serves it over a connection to a listener playing the
// service.
#include "peers/emulated_client.h"
#include "peers/usb_device_emulator.h"

#include "protocol/session/import_session.h"
#include "protocol/transport/transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace peers;

namespace {

// ---- building requests -------------------------------------------------------------

std::string bytes_of(std::initializer_list<unsigned> values) {
    // Each value is narrowed to a char, so only its low eight bits are kept; every caller here
    // passes values from 0 to 255.
    std::string out;
    for (unsigned v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Lays out the 8-byte setup stage as bmRequestType, bRequest, then wValue, wIndex and wLength,
// each low byte first. For example, setup(0x80, 6, 0x0100, 0, 18) gives 80 06 00 01 00 00 12 00.
std::string setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    return bytes_of({type, request, static_cast<unsigned>(value & 0xff), static_cast<unsigned>(value >> 8),
                     static_cast<unsigned>(index & 0xff), static_cast<unsigned>(index >> 8),
                     static_cast<unsigned>(length & 0xff), static_cast<unsigned>(length >> 8)});
}

// A submit request as the service would send it. The defaults give a control OUT request on
// endpoint 0 with sequence number 1, no data and no packets. Each helper below changes only the
// fields its kind of transfer needs.
struct Request {
    uint32_t command = kCmdSubmit;
    uint32_t sequence_number = 1;
    uint32_t device_id = 0x00030004;
    uint32_t direction = 0;
    uint32_t endpoint = 0;
    uint32_t data_length = 0;
    uint32_t start_frame = 0;
    uint32_t packet_count = 0;
    // bytes() copies exactly 8 bytes from here, so a replacement must be at least 8 bytes long.
    std::string setup = std::string(8, '\0');
    std::string tail;  // what follows the header: OUT data, then descriptors

    std::string bytes() const {
        PduHeader h;
        // Zeroing first makes the words this struct does not carry, such as
        // transfer_flags_or_status and interval_or_error_count, go out as zero.
        std::memset(&h, 0, sizeof h);
        h.command = command;
        h.sequence_number = sequence_number;
        h.device_id = device_id;
        h.direction = direction;
        h.endpoint = endpoint;
        h.data_length = data_length;
        h.start_frame = start_frame;
        h.packet_count = packet_count;
        std::memcpy(h.setup, setup.data(), 8);
        // The tail is appended unchecked. Whether the header's data_length and packet_count agree
        // with it is left to the emulator, and the malformed-input tests rely on that.
        return encode_pdu_header(h, ByteOrder::network) + tail;
    }
};

// The direction comes from bit 7 of bmRequestType. An IN request gets wLength as its transfer
// buffer length, so setup(0x80, 6, 0x0100, 0, 64) yields direction 1 and data_length 64. An OUT
// request gets 0, and any data stage must be added afterwards.
Request control(const std::string& setup_bytes, uint32_t sequence_number = 1) {
    Request r;
    r.sequence_number = sequence_number;
    r.direction = (static_cast<unsigned char>(setup_bytes[0]) & 0x80) ? 1 : 0;
    r.data_length = r.direction ? static_cast<uint32_t>(static_cast<unsigned char>(setup_bytes[6]) |
                                                         (static_cast<unsigned char>(setup_bytes[7]) << 8))
                                : 0;
    r.setup = setup_bytes;
    return r;
}

// Endpoint 2 by default, which the default configuration descriptor lists as bulk OUT (0x02).
// data_length always equals the bytes carried in the tail.
Request bulk_out(const std::string& data, uint32_t endpoint = 2) {
    Request r;
    r.endpoint = endpoint;
    r.data_length = static_cast<uint32_t>(data.size());
    r.tail = data;
    return r;
}

// Endpoint 1 by default, which is the bulk IN endpoint 0x81. An IN request carries no data, so
// data_length only says how much may come back.
Request bulk_in(uint32_t length, uint32_t endpoint = 1) {
    Request r;
    r.direction = 1;
    r.endpoint = endpoint;
    r.data_length = length;
    return r;
}

// Encodes one descriptor as four 32-bit words (offset, length, actual_length, status) in network
// order, 16 bytes in all. A request leaves actual and status at 0.
std::string descriptor_bytes(uint32_t offset, uint32_t length, uint32_t actual = 0, uint32_t status = 0) {
    return encode_iso_descriptor(IsoPacketDescriptor{offset, length, actual, status}, ByteOrder::network);
}

// Packets of the given lengths back to back.
Request iso_in(const std::vector<uint32_t>& lengths, uint32_t start_frame, uint32_t endpoint = 3) {
    // Endpoint 3 by default, which is the isochronous IN endpoint 0x83.
    Request r;
    r.direction = 1;
    r.endpoint = endpoint;
    r.start_frame = start_frame;
    r.packet_count = static_cast<uint32_t>(lengths.size());
    for (uint32_t length : lengths) {
        // Each packet starts where the previous one ended. Lengths {5, 8, 0, 3} give offsets 0, 5,
        // 13 and 13, and a data_length of 16.
        r.tail += descriptor_bytes(r.data_length, length);
        r.data_length += length;
    }
    return r;
}

// Hands the emulator a copy of exactly the request's bytes, on the heap, so
// that reading past them is caught by AddressSanitizer.
PduExchange handle(UsbDeviceEmulator& emulator, const std::string& request) {
    // An empty request still gets a one-byte allocation, but the size handed on below stays 0, so
    // none of that byte counts as input.
    std::unique_ptr<char[]> exact(new char[request.size() + (request.empty() ? 1 : 0)]);
    std::memcpy(exact.get(), request.data(), request.size());
    // Only request.size() bytes are declared to the emulator, so any read beyond them lands
    // outside the allocation.
    return emulator.handle(exact.get(), request.size());
}

PduExchange handle(UsbDeviceEmulator& emulator, const Request& request) { return handle(emulator, request.bytes()); }

// A reply taken apart, after checking its frame against the request.
struct Reply {
    // Decoded in host order from the reply's network-order header.
    PduHeader header;
    // The data stage, present only when the reply is IN.
    std::string data;
    // One entry per 16-byte descriptor that follows the data.
    std::vector<IsoPacketDescriptor> packets;
};

// Checks a reply against the request it answers and splits it into header, data and descriptors.
// Failures are reported with EXPECT and ADD_FAILURE, so the test goes on and gets back whatever
// could be decoded. The command must be kRetSubmit, and the sequence number, device id, direction
// and endpoint must echo the request.
Reply open_reply(const PduExchange& exchange, const Request& request) {
    Reply reply;
    // Zeroing the header means an early return leaves zero fields behind, which later status
    // checks see as status 0.
    std::memset(&reply.header, 0, sizeof reply.header);
    EXPECT_TRUE(exchange.ok()) << pdu_error_text(exchange.error);
    if (exchange.reply.size() < kPduHeaderBytes) {
        ADD_FAILURE() << "reply of " << exchange.reply.size() << " bytes";
        return reply;
    }
    reply.header = decode_pdu_header(exchange.reply.data(), ByteOrder::network);
    const PduHeader& h = reply.header;
    EXPECT_EQ(h.command, kRetSubmit);
    EXPECT_EQ(h.sequence_number, request.sequence_number);
    EXPECT_EQ(h.device_id, request.device_id);
    EXPECT_EQ(h.direction, request.direction);
    EXPECT_EQ(h.endpoint, request.endpoint);
    // The reply's setup field must be all zero, whatever setup bytes the request carried.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.setup), 8), std::string(8, '\0'));
    EXPECT_EQ(pdu_size(h), exchange.reply.size());
    // Once pdu_size matches the byte count, what follows the data is exactly packet_count whole
    // descriptors. The 16-byte stride below depends on that.
    if (pdu_size(h) != exchange.reply.size()) return reply;
    // An OUT reply uses data_length for the actual length but carries no data bytes.
    const size_t data = h.direction ? h.data_length : 0;
    reply.data = exchange.reply.substr(kPduHeaderBytes, data);
    for (size_t at = kPduHeaderBytes + data; at < exchange.reply.size(); at += kIsoDescriptorBytes)
        reply.packets.push_back(decode_iso_descriptor(exchange.reply.data() + at, ByteOrder::network));
    // The emulator's own report in the exchange must agree with what it wrote into the reply
    // header.
    EXPECT_EQ(static_cast<int32_t>(h.transfer_flags_or_status), exchange.status);
    EXPECT_EQ(h.data_length, exchange.actual_length);
    return reply;
}

// The header holds the status as an unsigned word; the cast gives the signed value that
// PduExchange::status and constants such as kStatusStall use.
int32_t status_of(const Reply& reply) { return static_cast<int32_t>(reply.header.transfer_flags_or_status); }

// Sends SET_CONFIGURATION with value 1. Bulk and isochronous transfers stall until a configuration
// is set. ASSERT_EQ inside a void helper only returns from the helper, so the caller keeps running
// after a failure.
void configure(UsbDeviceEmulator& emulator) {
    Request r = control(setup(0x00, 9, 1, 0, 0));
    ASSERT_EQ(status_of(open_reply(handle(emulator, r), r)), 0);
}

// Produces UTF-16LE for ASCII text by following each character with a zero byte. For example, "ab"
// becomes 61 00 62 00, the body of a string descriptor.
std::string utf16(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// ---- PDU framing --------------------------------------------------------------------

TEST(PduFraming, HeaderAndDescriptorBytesInEachOrder) {
    // Every word gets a distinct value, so a swapped or misplaced field shows up in the byte
    // comparison.
    PduHeader h;
    h.command = 0x01020304;
    h.sequence_number = 0x05060708;
    h.device_id = 0x090a0b0c;
    h.direction = 1;
    h.endpoint = 2;
    h.transfer_flags_or_status = 0xfffffff0;
    h.data_length = 0x100;
    h.start_frame = 3;
    h.packet_count = 4;
    h.interval_or_error_count = 5;
    const std::string setup_bytes = bytes_of({0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7});
    std::memcpy(h.setup, setup_bytes.data(), 8);

    // The network form is ten 32-bit big-endian words followed by the 8 setup bytes, 48 bytes in
    // all. The words are, in order: command, sequence number, device id, direction, endpoint,
    // flags or status, data length, start frame, packet count and interval or error count.
    const std::string network = bytes_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0xff, 0xff,
                                          0xff, 0xf0, 0, 0, 1, 0, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}) +
                                setup_bytes;
    EXPECT_EQ(encode_pdu_header(h, ByteOrder::network), network);

    // The host form is simply the words' in-memory representation, so this expectation holds on a
    // machine of either byte order.
    const uint32_t words[10] = {0x01020304, 0x05060708, 0x090a0b0c, 1, 2, 0xfffffff0, 0x100, 3, 4, 5};
    std::string host(reinterpret_cast<const char*>(words), sizeof words);
    host += setup_bytes;
    EXPECT_EQ(encode_pdu_header(h, ByteOrder::host), host);

    PduHeader back = decode_pdu_header(network.data(), ByteOrder::network);
    EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
    back = decode_pdu_header(host.data(), ByteOrder::host);
    EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);

    // Descriptor words come out in the order offset, length, actual length, status, each
    // big-endian.
    EXPECT_EQ(descriptor_bytes(0x10, 0x20, 0x30, 0xffffffe0),
              bytes_of({0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x30, 0xff, 0xff, 0xff, 0xe0}));
    IsoPacketDescriptor d = decode_iso_descriptor(descriptor_bytes(1, 2, 3, 4).data(), ByteOrder::network);
    EXPECT_EQ(d.offset, 1u);
    EXPECT_EQ(d.length, 2u);
    EXPECT_EQ(d.actual_length, 3u);
    EXPECT_EQ(d.status, 4u);
}

// pdu_size counts the 48-byte header, plus the data only when the PDU carries it (a request OUT or
// a reply IN), plus 16 bytes per descriptor. For example, a reply IN with 100 data bytes and 3
// packets gives 48 + 100 + 48 = 196. Any non-zero direction counts as IN. Commands 2 and 4 give 0.
// The result is 64-bit, so the largest words add up without wrapping.
TEST(PduFraming, SizeFollowsTheLengthRule) {
    struct Case {
        const char* what;
        uint32_t command, direction, data_length, packet_count;
        uint64_t size;
    };
    const Case cases[] = {
        {"request OUT carries its data", kCmdSubmit, 0, 100, 0, 148},
        {"request IN carries none", kCmdSubmit, 1, 100, 0, 48},
        {"any non-zero direction is IN", kCmdSubmit, 0x80, 100, 0, 48},
        {"reply IN carries its data", kRetSubmit, 1, 100, 0, 148},
        {"reply OUT carries none", kRetSubmit, 0, 100, 0, 48},
        {"request IN with descriptors", kCmdSubmit, 1, 100, 3, 96},
        {"reply IN with data and descriptors", kRetSubmit, 1, 100, 3, 196},
        {"largest words do not wrap", kCmdSubmit, 0, 0xffffffff, 0xffffffff, 48 + 0xffffffffull * 17},
        {"unlink request", 2, 0, 100, 0, 0},
        {"unlink reply", 4, 1, 100, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PduHeader h;
        std::memset(&h, 0, sizeof h);
        h.command = c.command;
        h.direction = c.direction;
        h.data_length = c.data_length;
        h.packet_count = c.packet_count;
        EXPECT_EQ(pdu_size(h), c.size);
    }
}

TEST(PduFraming, ConversionTurnsWordsAndKeepsSetupAndData) {
    // iso_in({3, 5}, 9) gives data_length 8 and two packets. The command and tail are then
    // replaced so the PDU becomes a reply IN: 8 data bytes followed by two descriptors.
    Request r = iso_in({3, 5}, 9);
    r.command = kRetSubmit;  // a reply IN: data, then descriptors
    r.setup = "SETUPxyz";
    r.tail = "abcdefgh" + descriptor_bytes(0, 3, 3, 0) + descriptor_bytes(3, 5, 5, 0xffffffe0);
    const std::string network = r.bytes();

    std::string converted = network;
    // Conversion works in place. It turns the header words and each descriptor's words into the
    // other byte order, and leaves the setup bytes and data bytes as they were.
    ASSERT_TRUE(convert_pdu(&converted, ByteOrder::network));
    ASSERT_EQ(converted.size(), network.size());
    PduHeader h = decode_pdu_header(converted.data(), ByteOrder::host);
    EXPECT_EQ(h.command, kRetSubmit);
    EXPECT_EQ(h.start_frame, 9u);
    EXPECT_EQ(h.packet_count, 2u);
    // The setup bytes sit at 40, the data at 48, and the descriptors at 56, so the second
    // descriptor starts at 56 + 16.
    EXPECT_EQ(converted.substr(40, 8), "SETUPxyz");
    EXPECT_EQ(converted.substr(48, 8), "abcdefgh");
    IsoPacketDescriptor second = decode_iso_descriptor(converted.data() + 56 + 16, ByteOrder::host);
    EXPECT_EQ(second.offset, 3u);
    EXPECT_EQ(second.status, 0xffffffe0u);

    // Converting back from host order must restore the original bytes exactly.
    ASSERT_TRUE(convert_pdu(&converted, ByteOrder::host));
    EXPECT_EQ(converted, network);

    // Not a whole PDU by its header: left alone.
    for (const std::string& bad : {network.substr(0, network.size() - 1), network + "x", network.substr(0, 47)}) {
        std::string copy = bad;
        EXPECT_FALSE(convert_pdu(&copy, ByteOrder::network));
        EXPECT_EQ(copy, bad);
    }
}

// ---- descriptors -----------------------------------------------------------------------

TEST(EmulatedDescriptors, DeviceAndConfiguration) {
    UsbDeviceEmulator emulator;
    EXPECT_EQ(emulator.device_descriptor(),
              bytes_of({18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1}));
    EXPECT_EQ(emulator.configuration_descriptor(),
              bytes_of({9, 2, 39, 0, 1, 1, 0, 0x80, 50,                  // configuration 1, 39 bytes in all
                        9, 4, 0, 0, 3, 0xff, 0, 0, 0,                    // interface 0: 3 endpoints, class 0xFF
                        7, 5, 0x81, 0x02, 0x00, 0x02, 0,                 // bulk IN, 512
                        7, 5, 0x02, 0x02, 0x00, 0x02, 0,                 // bulk OUT, 512
                        7, 5, 0x83, 0x05, 0x00, 0x04, 1}));              // isochronous IN, 1024, every microframe
}

TEST(EmulatedDescriptors, StringsAndOptions) {
    UsbDeviceEmulator plain;
    // Index 0 is the language list. Every other string descriptor's first byte is 2 plus twice the
    // character count, and an index past the serial gives an empty string.
    EXPECT_EQ(plain.string_descriptor(0), bytes_of({4, 3, 0x09, 0x04}));
    EXPECT_EQ(plain.string_descriptor(1), bytes_of({34, 3}) + utf16("NXR Test Devices"));
    EXPECT_EQ(plain.string_descriptor(2), bytes_of({36, 3}) + utf16("Loopback Emulator"));
    EXPECT_EQ(plain.string_descriptor(3), bytes_of({18, 3}) + utf16("NXR-0001"));
    EXPECT_EQ(plain.string_descriptor(4), "");

    EmulatorOptions options;
    options.vendor_id = 0xabcd;
    options.product_id = 0x0102;
    options.device_release = 0x0234;
    options.interfaces = {ClassTriple{7, 1, 2}};
    options.manufacturer = "";
    // 126 characters is the most that fits: the length byte becomes 2 + 2 × 126 = 254. A
    // 127-character value would need 256, which one byte cannot hold, so it is cut to 126.
    options.product = std::string(126, 'p');
    options.serial = std::string(127, 's');  // one too many: cut
    UsbDeviceEmulator custom(options);
    // Bytes 8 to 13 of the device descriptor are vendor, product and release, each low byte first.
    EXPECT_EQ(custom.device_descriptor().substr(8, 6), bytes_of({0xcd, 0xab, 0x02, 0x01, 0x34, 0x02}));
    // Byte 14 of the configuration descriptor is the first interface's class: 9 bytes of
    // configuration header plus offset 5 within the interface descriptor.
    EXPECT_EQ(static_cast<uint8_t>(custom.configuration_descriptor()[14]), 7);
    // An empty manufacturer string still yields a descriptor, just the 2-byte header.
    EXPECT_EQ(custom.string_descriptor(1), bytes_of({2, 3}));
    EXPECT_EQ(custom.string_descriptor(2), bytes_of({254, 3}) + utf16(std::string(126, 'p')));
    EXPECT_EQ(custom.string_descriptor(3), bytes_of({254, 3}) + utf16(std::string(126, 's')));
}

TEST(EmulatedDescriptors, DeviceRecordAndInterfacesForTheLists) {
    UsbDeviceEmulator emulator;
    // The zeroed vendor and speed show that device_record fills those fields from the emulator,
    // while the bus id and bus and device numbers are kept from base.
    DeviceRecord base = make_device("4-2", 4, 9, 0);
    base.vendor_id = 0;
    base.speed = 0;
    DeviceRecord record = emulator.device_record(base);
    EXPECT_STREQ(record.bus_id, "4-2");
    EXPECT_EQ(record.bus_number, 4u);
    EXPECT_EQ(record.device_number, 9u);
    EXPECT_EQ(record.speed, 3u);
    EXPECT_EQ(record.vendor_id, 0x1234);
    EXPECT_EQ(record.product_id, 0x5678);
    EXPECT_EQ(record.device_release, 0x0100);
    EXPECT_EQ(record.device_class, 0);
    EXPECT_EQ(record.configuration_value, 0) << "not configured yet";
    EXPECT_EQ(record.configuration_count, 1);
    EXPECT_EQ(record.interface_count, 1);

    configure(emulator);
    // configuration_value follows whatever SET_CONFIGURATION last set.
    EXPECT_EQ(emulator.device_record(base).configuration_value, 1);

    std::vector<InterfaceRecord> interfaces = emulator.interface_records();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].interface_class, 0xff);
    EXPECT_EQ(interfaces[0].interface_subclass, 0);
    EXPECT_EQ(interfaces[0].interface_protocol, 0);
}

// A composite device, honest and lying: the lists carry what it declares, the
// descriptors (and GET_DESCRIPTOR) what it presents; the first interface keeps
// the endpoints, so the lying device still moves data.
TEST(EmulatedDescriptors, ClassesInterfacesAndWhatALyingDevicePresents) {
    EmulatorOptions declared;
    declared.vendor_id = 0x0abc;
    declared.product_id = 0x0def;
    declared.device_class = ClassTriple{0xef, 0x02, 0x01};
    declared.interfaces = {ClassTriple{0x08, 0x06, 0x50}, ClassTriple{0x03, 0x00, 0x01}};
    UsbDeviceEmulator honest(declared);
    EXPECT_FALSE(honest.presents_otherwise());
    EXPECT_EQ(honest.device_descriptor().substr(4, 3), bytes_of({0xef, 0x02, 0x01}));
    EXPECT_EQ(honest.device_descriptor().substr(8, 4), bytes_of({0xbc, 0x0a, 0xef, 0x0d}));
    const std::string interfaces_and_endpoints =
        bytes_of({9, 4, 0, 0, 3, 0x08, 0x06, 0x50, 0,  // interface 0, with the endpoints
                  7, 5, 0x81, 0x02, 0x00, 0x02, 0, 7, 5, 0x02, 0x02, 0x00, 0x02, 0, 7, 5, 0x83, 0x05, 0x00, 0x04, 1,
                  9, 4, 1, 0, 0, 0x03, 0x00, 0x01, 0});  // interface 1, none
    // 48 = 9 for the configuration header + 9 + 21 for interface 0 and its three endpoints + 9 for
    // interface 1. Endpoints appear only under the first interface.
    EXPECT_EQ(honest.configuration_descriptor(), bytes_of({9, 2, 48, 0, 2, 1, 0, 0x80, 50}) + interfaces_and_endpoints);

    // Only the presented_* options differ. The product id is not overridden, so the presented
    // device descriptor still shows 0x0def.
    EmulatorOptions lying = declared;
    lying.presented_vendor_id = 0x1111;
    lying.presented_device_class = ClassTriple{0, 0, 0};
    lying.presented_interfaces = std::vector<ClassTriple>{{0x03, 0x01, 0x01}};
    UsbDeviceEmulator liar(lying);
    EXPECT_TRUE(liar.presents_otherwise());
    for (const UsbDeviceEmulator* device : {&honest, &liar}) {
        SCOPED_TRACE(device == &honest ? "honest" : "lying");
        const DeviceRecord record = device->device_record(make_device("2-1", 2, 1, 0));
        EXPECT_EQ(record.vendor_id, 0x0abc);
        EXPECT_EQ(record.product_id, 0x0def);
        EXPECT_EQ(record.device_class, 0xef);
        EXPECT_EQ(record.device_subclass, 0x02);
        EXPECT_EQ(record.device_protocol, 0x01);
        EXPECT_EQ(record.interface_count, 2);
        const std::vector<InterfaceRecord> interfaces = device->interface_records();
        ASSERT_EQ(interfaces.size(), 2u);
        const uint8_t expected[2][3] = {{0x08, 0x06, 0x50}, {0x03, 0x00, 0x01}};
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(interfaces[i].interface_class, expected[i][0]);
            EXPECT_EQ(interfaces[i].interface_subclass, expected[i][1]);
            EXPECT_EQ(interfaces[i].interface_protocol, expected[i][2]);
        }
    }
    // Presented: another vendor (the product as declared), no device class, one keyboard interface.
    EXPECT_EQ(liar.device_descriptor().substr(4, 3), bytes_of({0, 0, 0}));
    EXPECT_EQ(liar.device_descriptor().substr(8, 4), bytes_of({0x11, 0x11, 0xef, 0x0d}));
    const std::string presented = bytes_of({9, 2, 39, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 3, 0x03, 0x01, 0x01, 0});
    // Only the prefix up to the first interface descriptor is compared; the endpoint descriptors
    // follow it.
    EXPECT_EQ(liar.configuration_descriptor().substr(0, presented.size()), presented);
    // GET_DESCRIPTOR over a control transfer returns the presented descriptors, not the declared
    // ones.
    Request get_configuration = control(setup(0x80, 6, 0x0200, 0, 255));
    const Reply reply = open_reply(handle(liar, get_configuration), get_configuration);
    EXPECT_EQ(reply.data, liar.configuration_descriptor());
    Request get_device = control(setup(0x80, 6, 0x0100, 0, 18));
    EXPECT_EQ(open_reply(handle(liar, get_device), get_device).data, liar.device_descriptor());

    // No interfaces given: the vendor-specific one; more than a configuration holds: cut.
    EmulatorOptions bounds;
    // With no interfaces given, the configuration still lists one interface (byte 4), and its
    // class at byte 14 is 0xff.
    bounds.interfaces.clear();
    EXPECT_EQ(UsbDeviceEmulator(bounds).configuration_descriptor()[4], 1);
    EXPECT_EQ(UsbDeviceEmulator(bounds).configuration_descriptor()[14], static_cast<char>(0xff));
    // bNumInterfaces is a single byte, so 300 interfaces are cut to 255. The size is 9 + 255 × 9 +
    // 3 × 7 = 2325 because the endpoints appear once. The record and interface lists are cut the
    // same way.
    bounds.interfaces.assign(300, ClassTriple{0x0a, 0, 0});
    UsbDeviceEmulator many(bounds);
    EXPECT_EQ(static_cast<uint8_t>(many.configuration_descriptor()[4]), 255);
    EXPECT_EQ(many.configuration_descriptor().size(), 9u + 255 * 9 + 3 * 7);
    EXPECT_EQ(many.interface_records().size(), 255u);
    EXPECT_EQ(many.device_record(make_device("2-1", 2, 1, 0)).interface_count, 255);
}

// ---- control transfers ----------------------------------------------------------------

TEST(EmulatedControl, GetDescriptorReturnsAtMostWhatWasAskedFor) {
    UsbDeviceEmulator emulator;
    const std::string device = emulator.device_descriptor();
    const std::string configuration = emulator.configuration_descriptor();
    struct Case {
        const char* what;
        uint16_t value, index, length;
        uint32_t buffer;  // the transfer buffer length, when not wLength
        int32_t status;
        std::string data;
    };
    // A sentinel meaning "leave data_length at wLength, as control() set it".
    const uint32_t same = 0xffffffff;
    // The bytes returned are the smallest of wLength, the transfer buffer and the descriptor's
    // length. For example, "device, buffer shorter than wLength" asks for 18 with a 5-byte buffer
    // and gets 5. Every stall carries no data.
    const Case cases[] = {
        {"device, 64 asked", 0x0100, 0, 64, same, 0, device},
        {"device, first 8", 0x0100, 0, 8, same, 0, device.substr(0, 8)},
        {"device, exactly 18", 0x0100, 0, 18, same, 0, device},
        {"device, nothing asked", 0x0100, 0, 0, same, 0, ""},
        {"device, buffer shorter than wLength", 0x0100, 0, 18, 5, 0, device.substr(0, 5)},
        {"device, index 1", 0x0101, 0, 18, same, kStatusStall, ""},
        {"configuration header", 0x0200, 0, 9, same, 0, configuration.substr(0, 9)},
        {"configuration, all of it", 0x0200, 0, 39, same, 0, configuration},
        {"configuration, 255 asked", 0x0200, 0, 255, same, 0, configuration},
        {"configuration, cut in an endpoint", 0x0200, 0, 30, same, 0, configuration.substr(0, 30)},
        {"configuration 1 does not exist", 0x0201, 0, 255, same, kStatusStall, ""},
        {"languages", 0x0300, 0, 255, same, 0, bytes_of({4, 3, 0x09, 0x04})},
        {"languages, first 2", 0x0300, 0, 2, same, 0, bytes_of({4, 3})},
        {"manufacturer", 0x0301, 0x0409, 255, same, 0, emulator.string_descriptor(1)},
        {"product", 0x0302, 0x0409, 255, same, 0, emulator.string_descriptor(2)},
        {"serial, odd length", 0x0303, 0x0409, 5, same, 0, emulator.string_descriptor(3).substr(0, 5)},
        {"string 4 does not exist", 0x0304, 0x0409, 255, same, kStatusStall, ""},
        {"another language", 0x0301, 0x0407, 255, same, kStatusStall, ""},
        {"device qualifier", 0x0600, 0, 10, same, kStatusStall, ""},
        {"other speed configuration", 0x0700, 0, 9, same, kStatusStall, ""},
        {"interface descriptor on its own", 0x0400, 0, 9, same, kStatusStall, ""},
    };
    uint32_t seq = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sequence numbers start at 101 and rise per case, so open_reply can check that each reply
        // echoes its own request.
        Request r = control(setup(0x80, 6, c.value, c.index, c.length), ++seq);
        if (c.buffer != same) r.data_length = c.buffer;
        PduExchange exchange = handle(emulator, r);
        Reply reply = open_reply(exchange, r);
        EXPECT_EQ(status_of(reply), c.status);
        EXPECT_EQ(reply.data, c.data);
        EXPECT_EQ(reply.header.data_length, c.data.size());
        EXPECT_TRUE(reply.packets.empty());
    }
    // bytes_moved(0x80) sums every byte the control IN direction returned, stalls contributing
    // nothing. Control OUT (0x00) moved none.
    uint64_t moved = 0;
    for (const Case& c : cases) moved += c.data.size();
    EXPECT_EQ(emulator.bytes_moved(0x80), moved);
    EXPECT_EQ(emulator.bytes_moved(0x00), 0u);
    // replies() counts every answered request, stalled ones included, so it equals the number of
    // cases.
    EXPECT_EQ(emulator.replies(), sizeof cases / sizeof cases[0]);
    EXPECT_EQ(emulator.rejected(), 0u);
}

TEST(EmulatedControl, StandardRequestsChangeAndReportTheState) {
    // All steps share one emulator, so each step's state carries into the next.
    UsbDeviceEmulator emulator;
    struct Step {
        const char* what;
        std::string setup;
        int32_t status;
        std::string data;
        uint8_t address_after, configuration_after;
    };
    const std::string zero2 = bytes_of({0, 0});
    // An address above 127 stalls, and only configuration 0 or 1 is taken; an upper byte set in
    // wValue also stalls. Interface and non-control endpoint status stall while unconfigured.
    // GET_CONFIGURATION returns one byte even when 4 are asked. Setting configuration 0
    // unconfigures without touching the address, and address 0 clears the address.
    const Step steps[] = {
        {"configuration before any", setup(0x80, 8, 0, 0, 1), 0, bytes_of({0}), 0, 0},
        {"device status", setup(0x80, 0, 0, 0, 2), 0, zero2, 0, 0},
        {"control endpoint status", setup(0x82, 0, 0, 0x80, 2), 0, zero2, 0, 0},
        {"interface status while not configured", setup(0x81, 0, 0, 0, 2), kStatusStall, "", 0, 0},
        {"bulk endpoint status while not configured", setup(0x82, 0, 0, 0x81, 2), kStatusStall, "", 0, 0},
        {"address 128", setup(0x00, 5, 128, 0, 0), kStatusStall, "", 0, 0},
        {"address 5", setup(0x00, 5, 5, 0, 0), 0, "", 5, 0},
        {"address 127", setup(0x00, 5, 127, 0, 0), 0, "", 127, 0},
        {"configuration 2", setup(0x00, 9, 2, 0, 0), kStatusStall, "", 127, 0},
        {"configuration 0x0101 (upper byte set)", setup(0x00, 9, 0x0101, 0, 0), kStatusStall, "", 127, 0},
        {"configuration 1", setup(0x00, 9, 1, 0, 0), 0, "", 127, 1},
        {"configuration now", setup(0x80, 8, 0, 0, 1), 0, bytes_of({1}), 127, 1},
        {"configuration, 4 bytes asked", setup(0x80, 8, 0, 0, 4), 0, bytes_of({1}), 127, 1},
        {"interface status", setup(0x81, 0, 0, 0, 2), 0, zero2, 127, 1},
        {"interface 1 status", setup(0x81, 0, 0, 1, 2), kStatusStall, "", 127, 1},
        {"bulk IN status", setup(0x82, 0, 0, 0x81, 2), 0, zero2, 127, 1},
        {"bulk OUT status", setup(0x82, 0, 0, 0x02, 2), 0, zero2, 127, 1},
        {"isochronous IN status", setup(0x82, 0, 0, 0x83, 2), 0, zero2, 127, 1},
        {"status of endpoint 0x01 (wrong way)", setup(0x82, 0, 0, 0x01, 2), kStatusStall, "", 127, 1},
        {"status of endpoint 0x84", setup(0x82, 0, 0, 0x84, 2), kStatusStall, "", 127, 1},
        {"status of another recipient", setup(0x83, 0, 0, 0, 2), kStatusStall, "", 127, 1},
        {"device status, one byte asked", setup(0x80, 0, 0, 0, 1), 0, bytes_of({0}), 127, 1},
        {"configuration 0", setup(0x00, 9, 0, 0, 0), 0, "", 127, 0},
        {"interface status again not configured", setup(0x81, 0, 0, 0, 2), kStatusStall, "", 127, 0},
        {"address 0", setup(0x00, 5, 0, 0, 0), 0, "", 0, 0},
    };
    uint32_t seq = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        Request r = control(s.setup, ++seq);
        Reply reply = open_reply(handle(emulator, r), r);
        EXPECT_EQ(status_of(reply), s.status);
        EXPECT_EQ(reply.data, s.data);
        EXPECT_EQ(emulator.address(), s.address_after);
        EXPECT_EQ(emulator.configuration(), s.configuration_after);
    }
}

// Every case runs on a fresh, configured emulator. Each must produce exactly one stall, which also
// shows that configure() itself did not stall, and must leave the address at 0 and the
// configuration at 1.
TEST(EmulatedControl, UnknownAndMisdirectedRequestsStall) {
    struct Case {
        const char* what;
        Request request;
    };
    // Forces a header direction that contradicts bit 7 of bmRequestType, with no buffer.
    auto with_direction = [](Request r, uint32_t direction) {
        r.direction = direction;
        r.data_length = 0;
        return r;
    };
    // Adds an OUT data stage whose size sets data_length regardless of wLength. In "set address,
    // data without wLength", 2 bytes travel while wLength is 0.
    auto with_data = [](Request r, const std::string& data) {
        r.data_length = static_cast<uint32_t>(data.size());
        r.tail = data;
        return r;
    };
    const Case cases[] = {
        {"set feature", control(setup(0x00, 3, 1, 0, 0))},
        {"clear feature", control(setup(0x02, 1, 0, 0x81, 0))},
        {"set descriptor", with_data(control(setup(0x00, 7, 0x0100, 0, 4)), "abcd")},
        {"get interface", control(setup(0x81, 10, 0, 0, 1))},
        {"set interface", control(setup(0x01, 11, 0, 0, 0))},
        {"synch frame", control(setup(0x82, 12, 0, 0x83, 2))},
        {"class request", control(setup(0xa1, 1, 0, 0, 8))},
        {"vendor request", control(setup(0xc0, 6, 0x0100, 0, 18))},
        {"get descriptor to the interface", control(setup(0x81, 6, 0x0100, 0, 18))},
        {"get descriptor sent OUT", with_direction(control(setup(0x80, 6, 0x0100, 0, 18)), 0)},
        {"set address sent IN", with_direction(control(setup(0x00, 5, 3, 0, 0)), 1)},
        {"set address with a data stage", with_data(control(setup(0x00, 5, 3, 0, 2)), "xy")},
        {"set address, data without wLength", with_data(control(setup(0x00, 5, 3, 0, 0)), "xy")},
        {"set address with wIndex", control(setup(0x00, 5, 3, 1, 0))},
        {"get configuration with wValue", control(setup(0x80, 8, 1, 0, 1))},
        {"get status with wValue", control(setup(0x80, 0, 1, 0, 2))},
        {"get status of the device with wIndex", control(setup(0x80, 0, 0, 1, 2))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsbDeviceEmulator emulator;
        configure(emulator);
        Reply reply = open_reply(handle(emulator, c.request), c.request);
        EXPECT_EQ(status_of(reply), kStatusStall);
        EXPECT_EQ(reply.header.data_length, 0u);
        EXPECT_EQ(reply.data, "");
        EXPECT_EQ(emulator.stalls(), 1u);
        EXPECT_EQ(emulator.address(), 0) << "unchanged";
        EXPECT_EQ(emulator.configuration(), 1) << "unchanged";
    }
}

// ---- bulk loopback ------------------------------------------------------------------------

TEST(EmulatedBulk, ReadsReturnWhatWasWrittenInOrder) {
    // Trace of the steps: "abc" and "defg" queue 7 bytes. Reading 5 returns "abcde" and leaves
    // "fg". Writing 3 more gives 5 queued, and a read of 100 returns those 5. Reading from an
    // empty queue answers status 0 with no data rather than stalling. An empty write is accepted
    // with actual length 0.
    UsbDeviceEmulator emulator;
    configure(emulator);
    struct Step {
        Request request;
        uint32_t actual;
        std::string data;
        size_t queued_after;
    };
    const Step steps[] = {
        {bulk_in(512), 0, "", 0},  // nothing queued: an empty read
        {bulk_out("abc"), 3, "", 3},
        {bulk_out("defg"), 4, "", 7},
        {bulk_out(""), 0, "", 7},
        {bulk_in(5), 5, "abcde", 2},
        {bulk_out(std::string("h\0i", 3)), 3, "", 5},
        {bulk_in(0), 0, "", 5},
        {bulk_in(100), 5, std::string("fgh\0i", 5), 0},
        {bulk_in(100), 0, "", 0},
    };
    uint32_t seq = 10;
    for (const Step& s : steps) {
        Request r = s.request;
        r.sequence_number = ++seq;
        // The trace shows the sequence number, which identifies the failing step.
        SCOPED_TRACE(seq);
        Reply reply = open_reply(handle(emulator, r), r);
        EXPECT_EQ(status_of(reply), 0);
        EXPECT_EQ(reply.header.data_length, s.actual);
        EXPECT_EQ(reply.data, s.data);
        EXPECT_EQ(emulator.queued_bytes(), s.queued_after);
    }
    // Ten bytes went in and ten came out across all the steps.
    EXPECT_EQ(emulator.bytes_moved(kEmulatorBulkOut), 10u);
    EXPECT_EQ(emulator.bytes_moved(kEmulatorBulkIn), 10u);
    EXPECT_EQ(emulator.stalls(), 0u);
}

// Trace with capacity 10: 7 bytes fit, then only "789" of "789ab", then nothing of "c". The full
// queue still answers status 0 with actual 0. Reading 4 leaves "456789", which lets "cdef" of
// "cdefgh" in. The last read empties all 10.
TEST(EmulatedBulk, TheQueueIsBounded) {
    EmulatorOptions options;
    options.loopback_capacity = 10;
    UsbDeviceEmulator emulator(options);
    configure(emulator);
    struct Step {
        Request request;
        uint32_t actual;
        std::string data;
    };
    const Step steps[] = {
        {bulk_out("0123456"), 7, ""},
        {bulk_out("789ab"), 3, ""},  // only three fit
        {bulk_out("c"), 0, ""},      // full
        {bulk_in(4), 4, "0123"},
        {bulk_out("cdefgh"), 4, ""},
        {bulk_in(1000), 10, "456789cdef"},
    };
    for (const Step& s : steps) {
        Reply reply = open_reply(handle(emulator, s.request), s.request);
        EXPECT_EQ(status_of(reply), 0);
        EXPECT_EQ(reply.header.data_length, s.actual);
        EXPECT_EQ(reply.data, s.data);
        EXPECT_LE(emulator.queued_bytes(), 10u);
    }
    // 7 + 3 + 0 + 4 = 14 accepted bytes, not the 19 that were sent.
    EXPECT_EQ(emulator.bytes_moved(kEmulatorBulkOut), 14u) << "what the queue took, not what was sent";
}

TEST(EmulatedBulk, TheLargestRequestIsServed) {
    UsbDeviceEmulator emulator;  // queue of 64 KiB
    configure(emulator);
    // The largest data stage one PDU may carry. The i × 7 pattern varies from byte to byte, so the
    // order of the bytes read back is checked too.
    std::string data(kMaxPduBytes - kPduHeaderBytes, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    Request r = bulk_out(data);
    Reply reply = open_reply(handle(emulator, r), r);
    // Only 64 KiB fit the default queue; the actual length reports that and the remainder is
    // dropped.
    EXPECT_EQ(reply.header.data_length, 64u * 1024u);
    Request in = bulk_in(1u << 20);
    reply = open_reply(handle(emulator, in), in);
    EXPECT_EQ(reply.data, data.substr(0, 64 * 1024));
}

// Sink and source, for measuring a relay one way: OUT takes everything however
// much comes, IN gives all it is asked for, never more than one reply carries.
TEST(EmulatedBulk, SinkTakesEverythingAndSourceGivesWhatIsAsked) {
    EmulatorOptions options;
    options.bulk = BulkMode::sink_and_source;
    options.loopback_capacity = 10;  // not in the way
    UsbDeviceEmulator emulator(options);
    configure(emulator);
    const size_t largest = kMaxPduBytes - kPduHeaderBytes;
    // The checks pin the pattern only in part: it starts 0, 1, 2, 3, byte 251 already holds 252,
    // and the second 256-byte block differs from the first.
    const std::string source = emulator_source_data(largest);
    ASSERT_EQ(source.size(), largest);
    EXPECT_NE(source.substr(0, 256), source.substr(256, 256)) << "a block shifted by 256 bytes differs";
    EXPECT_EQ(source.substr(0, 4), bytes_of({0, 1, 2, 3}));
    EXPECT_EQ(static_cast<unsigned char>(source[251]), 252u) << "one more from byte 251 on";

    struct Case {
        const char* what;
        Request request;
        uint32_t actual;
    };
    // OUT accepts its whole length. IN returns all that is asked, capped at the largest data
    // stage, so even 0xffffffff yields one reply's worth.
    const Case cases[] = {
        {"OUT of 64 KiB, past the loopback's capacity", bulk_out(std::string(65536, 'x')), 65536},
        {"OUT of the largest data stage", bulk_out(std::string(largest, 'y')), static_cast<uint32_t>(largest)},
        {"OUT of nothing", bulk_out(""), 0},
        {"IN of 1 byte", bulk_in(1), 1},
        {"IN of 64 KiB with nothing written", bulk_in(65536), 65536},
        {"IN of the largest data stage", bulk_in(static_cast<uint32_t>(largest)), static_cast<uint32_t>(largest)},
        {"IN of 1 MiB: short, one reply's worth", bulk_in(1u << 20), static_cast<uint32_t>(largest)},
        {"IN of 4 GiB - 1: short, one reply's worth", bulk_in(0xffffffffu), static_cast<uint32_t>(largest)},
        {"IN of nothing", bulk_in(0), 0},
    };
    uint32_t seq = 0;
    uint64_t out = 0, in = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request r = c.request;
        r.sequence_number = ++seq;
        const PduExchange exchange = handle(emulator, r);
        Reply reply = open_reply(exchange, r);
        EXPECT_EQ(status_of(reply), 0);
        EXPECT_EQ(reply.header.data_length, c.actual);
        EXPECT_LE(exchange.reply.size(), kMaxPduBytes);
        if (r.direction) {
            // Every IN reply starts from the beginning of the source; no position carries over
            // between reads.
            EXPECT_TRUE(reply.data == source.substr(0, c.actual)) << "IN data is the source's from its start";
            in += c.actual;
        } else {
            out += c.actual;
        }
        EXPECT_EQ(emulator.queued_bytes(), 0u) << "nothing goes through the loopback queue";
    }
    EXPECT_EQ(emulator.bytes_moved(kEmulatorBulkOut), out);
    EXPECT_EQ(emulator.bytes_moved(kEmulatorBulkIn), in);
    EXPECT_EQ(emulator.stalls(), 0u);
}

TEST(EmulatedTransfers, WrongEndpointsDirectionsAndStatesStall) {
    struct Case {
        const char* what;
        bool configured;
        Request request;
    };
    // Adds one descriptor to make a bulk or control request look isochronous. IN requests get an
    // 8-byte buffer; OUT requests keep their data length and the descriptor covers all of it.
    auto with_packets = [](Request r) {
        r.packet_count = 1;
        r.data_length = r.direction ? 8 : r.data_length;
        r.tail += descriptor_bytes(0, r.data_length);
        return r;
    };
    // The endpoint field holds only a number: 0x81 is rejected even though the descriptor lists
    // that address. Endpoints 4 and 15 do not exist, and endpoint 3 without packets stalls.
    const Case cases[] = {
        {"bulk OUT before configuration", false, bulk_out("abc")},
        {"bulk IN before configuration", false, bulk_in(8)},
        {"isochronous IN before configuration", false, iso_in({8}, 0)},
        {"IN on the OUT endpoint", true, bulk_in(8, 2)},
        {"OUT on the IN endpoint", true, bulk_out("abc", 1)},
        {"OUT on the isochronous endpoint", true, bulk_out("abc", 3)},
        {"endpoint 4", true, bulk_in(8, 4)},
        {"endpoint 15", true, bulk_out("abc", 15)},
        {"endpoint field with the direction bit", true, bulk_in(8, 0x81)},
        {"packets on the bulk IN endpoint", true, with_packets(bulk_in(8))},
        {"packets on the bulk OUT endpoint", true, with_packets(bulk_out("abcdefgh"))},
        {"packets on the control endpoint", true, with_packets(control(setup(0x80, 6, 0x0100, 0, 18)))},
        {"isochronous endpoint without packets", true, bulk_in(8, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsbDeviceEmulator emulator;
        if (c.configured) configure(emulator);
        Reply reply = open_reply(handle(emulator, c.request), c.request);
        EXPECT_EQ(status_of(reply), kStatusStall);
        EXPECT_EQ(reply.header.data_length, 0u);
        EXPECT_EQ(reply.header.packet_count, 0u) << "a stalled reply carries no descriptors";
        // A stalled OUT request queues nothing.
        EXPECT_EQ(emulator.queued_bytes(), 0u);
    }
}

// ---- isochronous IN -------------------------------------------------------------------------

TEST(EmulatedIso, PacketsCarryThePatternBackToBack) {
    UsbDeviceEmulator emulator;
    configure(emulator);
    // Start frame 254 with packet lengths {5, 8, 0, 3}, packed back to back. Packet 2 is empty but
    // still occupies an offset.
    Request r = iso_in({5, 8, 0, 3}, 254);
    r.sequence_number = 77;
    Reply reply = open_reply(handle(emulator, r), r);
    EXPECT_EQ(status_of(reply), 0);
    EXPECT_EQ(reply.header.start_frame, 254u);
    EXPECT_EQ(reply.header.packet_count, 4u);
    EXPECT_EQ(reply.header.interval_or_error_count, 0u) << "no packet failed";
    EXPECT_EQ(reply.header.data_length, 16u);
    // Packet i counts up from (start_frame + i) modulo 256, one byte per step, wrapping past 255.
    const std::string expected = bytes_of({254, 255, 0, 1, 2,             // packet 0: from 254 + 0
                                           255, 0, 1, 2, 3, 4, 5, 6,      // packet 1: from 254 + 1
                                           1, 2, 3});                     // packet 3: from 254 + 3
    EXPECT_EQ(reply.data, expected);
    ASSERT_EQ(reply.packets.size(), 4u);
    const uint32_t offsets[] = {0, 5, 13, 13}, lengths[] = {5, 8, 0, 3};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reply.packets[i].offset, offsets[i]);
        EXPECT_EQ(reply.packets[i].length, lengths[i]);
        EXPECT_EQ(reply.packets[i].actual_length, lengths[i]);
        EXPECT_EQ(reply.packets[i].status, 0u);
    }
    EXPECT_EQ(emulator.bytes_moved(kEmulatorIsoIn), 16u);
}

TEST(EmulatedIso, APacketIsCappedAtTheEndpointSizeAndPacketsMayBeSpread) {
    UsbDeviceEmulator emulator;
    configure(emulator);
    // Two packets with a gap between them in a 3000-byte buffer; the second
    // asks for more than the endpoint sends in one.
    Request r;
    // This request is built by hand because iso_in always packs packets back to back.
    r.direction = 1;
    r.endpoint = 3;
    r.data_length = 3000;
    r.start_frame = 0x12345600;
    r.packet_count = 2;
    r.tail = descriptor_bytes(0, 10) + descriptor_bytes(1000, 2000);
    Reply reply = open_reply(handle(emulator, r), r);
    EXPECT_EQ(status_of(reply), 0);
    ASSERT_EQ(reply.packets.size(), 2u);
    EXPECT_EQ(reply.packets[0].actual_length, 10u);
    EXPECT_EQ(reply.packets[1].offset, 1000u);
    EXPECT_EQ(reply.packets[1].length, 2000u);
    // The 2000 bytes asked are capped at 1024, the isochronous endpoint's packet size.
    EXPECT_EQ(reply.packets[1].actual_length, 1024u);
    EXPECT_EQ(reply.header.data_length, 1034u);
    // The reply data packs the actual bytes back to back: 10 + 1024 = 1034. The second packet
    // therefore begins at data[10], while its descriptor still reports offset 1000.
    ASSERT_EQ(reply.data.size(), 1034u);
    // The start frame's low byte is 0, so packet 0 counts up from 0 and packet 1 from 1.
    EXPECT_EQ(static_cast<uint8_t>(reply.data[9]), 9);
    EXPECT_EQ(static_cast<uint8_t>(reply.data[10]), 1) << "second packet starts at start_frame + 1";
    // The last byte of packet 1 is (1 + 1023) & 0xff, which is 0.
    EXPECT_EQ(static_cast<uint8_t>(reply.data[1033]), (1 + 1023) & 0xff);
}

// ---- malformed input -----------------------------------------------------------------------

TEST(EmulatedInput, MalformedRequestsGetNoReply) {
    // A valid bulk IN request whose command word is replaced.
    auto command = [](uint32_t value) {
        Request r = bulk_in(8);
        r.command = value;
        return r.bytes();
    };
    auto cut = [](const std::string& bytes, size_t drop) { return bytes.substr(0, bytes.size() - drop); };
    // Builds an isochronous IN request whose data length, descriptors and declared count are set
    // independently, so they can disagree.
    auto iso = [](uint32_t data_length, const std::string& descriptors, uint32_t count) {
        Request r = iso_in({}, 0);
        r.data_length = data_length;
        r.packet_count = count;
        r.tail = descriptors;
        return r.bytes();
    };
    Request huge_out = bulk_out("");
    // Only the header is sent. The case still expects too_large rather than length_mismatch, so
    // the size bound is checked before the length is compared with the bytes received.
    huge_out.data_length = 0xffffffff;
    Request just_over = bulk_out("");
    just_over.data_length = static_cast<uint32_t>(kMaxPduBytes - kPduHeaderBytes + 1);
    Request many_packets = iso_in({}, 0);
    many_packets.packet_count = 0xffffffff;
    Request too_many_packets = iso_in({}, 0);
    // 65537 descriptors make 1 MiB plus 16 bytes of descriptors.
    too_many_packets.packet_count = (1u << 16) + 1;

    struct Case {
        const char* what;
        std::string bytes;
        PduError error;
    };
    // Each case names the error it must get. In "packet offset wrapping around", 0xfffffff0 + 0x20
    // wraps to 0x10 in 32 bits and is still rejected. In "packets adding up beyond the buffer",
    // two 10-byte packets both at offset 0 total 20 bytes against a 16-byte buffer.
    const Case cases[] = {
        {"nothing", "", PduError::too_short},
        {"one byte short of a header", cut(bulk_in(8).bytes(), 1), PduError::too_short},
        {"a submit reply", command(kRetSubmit), PduError::not_a_submit},
        {"an unlink request", command(2), PduError::not_a_submit},
        {"command 0", command(0), PduError::not_a_submit},
        {"OUT data one byte short", cut(bulk_out("0123456789").bytes(), 1), PduError::length_mismatch},
        {"OUT data one byte long", bulk_out("0123456789").bytes() + "x", PduError::length_mismatch},
        {"IN request with data after it", bulk_in(8).bytes() + "12345678", PduError::length_mismatch},
        {"a descriptor missing", cut(iso_in({4, 4}, 0).bytes(), 16), PduError::length_mismatch},
        {"a descriptor cut", cut(iso_in({4, 4}, 0).bytes(), 1), PduError::length_mismatch},
        {"OUT data of 4 GiB announced", huge_out.bytes(), PduError::too_large},
        {"OUT data one byte over 1 MiB", just_over.bytes(), PduError::too_large},
        {"4 G descriptors announced", many_packets.bytes(), PduError::too_large},
        {"1 MiB of descriptors and one more", too_many_packets.bytes(), PduError::too_large},
        {"packet beyond the buffer", iso(16, descriptor_bytes(10, 10), 1), PduError::bad_iso_descriptors},
        {"packet offset wrapping around", iso(16, descriptor_bytes(0xfffffff0, 0x20), 1),
         PduError::bad_iso_descriptors},
        {"packets adding up beyond the buffer", iso(16, descriptor_bytes(0, 10) + descriptor_bytes(0, 10), 2),
         PduError::bad_iso_descriptors},
    };
    // One configured emulator takes every case in turn, so the counters accumulate across cases.
    UsbDeviceEmulator emulator;
    configure(emulator);
    uint64_t rejected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PduExchange exchange = handle(emulator, c.bytes);
        EXPECT_EQ(exchange.error, c.error) << pdu_error_text(exchange.error);
        EXPECT_FALSE(exchange.ok());
        // A rejected request gets no reply bytes at all, not even a stall.
        EXPECT_EQ(exchange.reply, "");
        EXPECT_EQ(emulator.rejected(), ++rejected);
    }
    EXPECT_EQ(emulator.replies(), 1u) << "only the configuration was answered";
    EXPECT_EQ(emulator.queued_bytes(), 0u) << "no rejected write was queued";
}

// ---- the emulated client ---------------------------------------------------------------------

// Plays the service's side of the connection: accepts the client, reads its
// announcement and imports its device with the service's own routines.
class ServiceSide {
public:
    // The listener member is constructed here too, which gives port() a value before any client
    // connects.
    explicit ServiceSide(const std::string& bus_id) : bus_id_(bus_id) {}
    ~ServiceSide() { close(); }

    unsigned short port() const { return listener_.port(); }

    // Accepts and reads the announcement; false when they are not as expected.
    bool accept() {
        socket_ = listener_.accept_one();
        if (socket_ == INVALID_SOCKET) return false;
        const std::string expected = announcement_bytes({bus_id_});
        std::string announcement(expected.size(), '\0');
        return xmit_receive(socket_, &announcement[0], static_cast<uint32_t>(announcement.size())) >= 0 &&
               announcement == expected;
    }

    SOCKET socket() const { return socket_; }

    bool send(const std::string& bytes) { return send_all(socket_, bytes); }

    // The next reply from the client: header, then data and descriptors.
    bool receive_reply(std::string* reply) {
        reply->assign(kPduHeaderBytes, '\0');
        if (xmit_receive(socket_, &(*reply)[0], kPduHeaderBytes) < 0) return false;
        const uint64_t size = pdu_size(decode_pdu_header(reply->data(), ByteOrder::network));
        if (size < kPduHeaderBytes || size > kMaxPduBytes) return false;
        reply->resize(static_cast<size_t>(size));
        return size == kPduHeaderBytes ||
               xmit_receive(socket_, &(*reply)[kPduHeaderBytes], static_cast<uint32_t>(size - kPduHeaderBytes)) >= 0;
    }

    // Can be called more than once: the socket is reset to INVALID_SOCKET after closing, and the
    // destructor calls this as well.
    void close() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }

private:
    std::string bus_id_;
    LocalListener listener_;
    SOCKET socket_ = INVALID_SOCKET;
};

// Runs the device list and the import as the service does; false when either fails.
bool import_from(SOCKET s, const std::string& bus_id, DeviceRecord* imported) {
    InterfaceRecord summary{};
    if (query_device_list(s, bus_id.c_str(), &summary) != 0 || summary.interface_class != 0xff) return false;
    uint16_t code = kOpImportReply;
    if (op_common_send(s, kOpImportRequest, 0) != 0 || op_common_receive(s, &code) != 0) return false;
    if (xmit_receive(s, imported, sizeof *imported) < 0) return false;
    device_record_correct_endian(kToHost, imported);
    return true;
}

TEST(EmulatedClientSession, ImportsAndServesRequestsInOrder) {
    UsbDeviceEmulator emulator;
    ServiceSide service("3-1");
    // Bus number 3 and device number 7 are given here and must come back in the imported record.
    EmulatedClient client(emulator, "3-1", service.port(), 3, 7);
    std::mutex lines_lock;
    // The callback appends from the client's side while the test reads the lines at the end, so
    // both take lines_lock.
    std::vector<std::string> lines;
    client.set_exchange_callback([&](const ClientExchange& exchange) {
        std::lock_guard<std::mutex> guard(lines_lock);
        lines.push_back(describe_exchange(exchange));
    });
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(service.accept());
    // After the announcement and before the import, the client is still setting up.
    EXPECT_EQ(client.state(), EmulatedClient::State::setting_up);

    DeviceRecord imported;
    ASSERT_TRUE(import_from(service.socket(), "3-1", &imported));
    EXPECT_STREQ(imported.bus_id, "3-1");
    EXPECT_EQ(imported.bus_number, 3u);
    EXPECT_EQ(imported.device_number, 7u);
    EXPECT_EQ(imported.vendor_id, 0x1234);
    EXPECT_EQ(imported.product_id, 0x5678);
    EXPECT_EQ(imported.interface_count, 1);
    // After the import, the client moves on to relaying submit requests.
    EXPECT_TRUE(client.wait_for(EmulatedClient::State::relaying, 10000));

    // Sent in one go; the replies come back in order.
    Request requests[] = {control(setup(0x80, 6, 0x0100, 0, 64)), control(setup(0x00, 9, 1, 0, 0)),
                          bulk_out("loop me"), bulk_in(100), iso_in({4, 4}, 10)};
    std::string all;
    uint32_t seq = 0;
    for (Request& r : requests) {
        r.sequence_number = ++seq;
        all += r.bytes();
    }
    ASSERT_TRUE(service.send(all));
    std::string replies[5];
    for (std::string& reply : replies) ASSERT_TRUE(service.receive_reply(&reply));
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // The exchange is rebuilt from the raw reply so open_reply can check its framing; its
        // status and actual length are taken from the same header they are compared with.
        PduExchange exchange;
        exchange.reply = replies[i];
        const PduHeader h = decode_pdu_header(replies[i].data(), ByteOrder::network);
        exchange.status = static_cast<int32_t>(h.transfer_flags_or_status);
        exchange.actual_length = h.data_length;
        Reply reply = open_reply(exchange, requests[i]);
        EXPECT_EQ(status_of(reply), 0);
        const std::string expected[] = {emulator.device_descriptor(), "", "", "loop me",
                                        bytes_of({10, 11, 12, 13, 11, 12, 13, 14})};
        EXPECT_EQ(reply.data, expected[i]);
    }

    EmulatedClient::Counters counters = client.counters();
    EXPECT_EQ(counters.pdus_received, 5u);
    EXPECT_EQ(counters.pdus_sent, 5u);
    size_t replied = 0;
    for (const std::string& reply : replies) replied += reply.size();
    // The client received two 8-byte messages during setup. It sent its announcement, the device
    // list reply and the import reply, each sized with the same encoders.
    const size_t setup_received = 8 + 8, setup_sent = announcement_bytes({"3-1"}).size() +
                                                      device_list_reply_bytes({ListedDevice{imported, {{}}}}).size() +
                                                      import_reply_bytes(imported).size();
    EXPECT_EQ(counters.bytes_received, setup_received + all.size());
    EXPECT_EQ(counters.bytes_sent, setup_sent + replied);

    // The service ends the connection.
    service.close();
    // When the service closes, the client ends as closed_by_service with an empty failure text.
    EXPECT_TRUE(client.wait_ended(10000));
    EXPECT_EQ(client.state(), EmulatedClient::State::closed_by_service);
    EXPECT_EQ(client.failure(), "");

    std::lock_guard<std::mutex> guard(lines_lock);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "device list");
    EXPECT_EQ(lines[1], "import");
    EXPECT_EQ(lines[2], "#1 ep 0 IN  length 64 setup 80 06 0100 0000 0040 -> status 0 actual 18");
    EXPECT_EQ(lines[4], "#3 ep 2 OUT length 7 -> status 0 actual 7");
    EXPECT_EQ(lines[6], "#5 ep 3 IN  length 8 packets 2 -> status 0 actual 8");
}

TEST(EmulatedClientSession, EndsWithAFailureOnWhatItCannotServe) {
    Request reply_command = bulk_in(8);
    reply_command.command = kRetSubmit;
    Request oversized = bulk_out("");
    // One byte over the largest data stage.
    oversized.data_length = static_cast<uint32_t>(kMaxPduBytes - kPduHeaderBytes + 1);
    Request bad_packets = iso_in({}, 0);
    // A 4-byte packet at offset 2 overruns the 4-byte buffer.
    bad_packets.data_length = 4;
    bad_packets.packet_count = 1;
    bad_packets.tail = descriptor_bytes(2, 4);

    struct Case {
        const char* what;
        bool import_first;
        std::string bytes;
        bool end_after = false;  // the service stops sending after the bytes
    };
    // Each case must end the client as failed, with a failure text, no PDUs sent and the
    // connection closed without any bytes.
    const Case cases[] = {
        {"unknown request while setting up", false, op_header_bytes(0x8009)},
        {"another protocol version", false, op_header_bytes(kOpDeviceListRequest, 0x0110)},
        {"a reply command from the service", true, reply_command.bytes()},
        {"a request over the bound", true, oversized.bytes()},
        {"packets outside their buffer", true, bad_packets.bytes()},
        {"the connection ends inside a request", true, bulk_out("abcdef").bytes().substr(0, 50), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsbDeviceEmulator emulator;
        ServiceSide service("1-4");
        EmulatedClient client(emulator, "1-4", service.port());
        ASSERT_TRUE(client.start());
        ASSERT_TRUE(service.accept());
        DeviceRecord imported;
        if (c.import_first) {
            ASSERT_TRUE(import_from(service.socket(), "1-4", &imported));
        }
        ASSERT_TRUE(service.send(c.bytes));
        // Shutting down only the send half lets the client see the end of the stream while the
        // test can still read what the client sends.
        if (c.end_after) shutdown(service.socket(), SD_SEND);
        EXPECT_TRUE(client.wait_ended(10000));
        EXPECT_EQ(client.state(), EmulatedClient::State::failed);
        EXPECT_NE(client.failure(), "");
        EXPECT_EQ(client.counters().pdus_sent, 0u);
        bool closed = false;
        EXPECT_EQ(read_until_end(service.socket(), 10000, &closed), "") << "nothing answered";
        EXPECT_TRUE(closed) << "the client closed the connection";
    }
}

TEST(EmulatedClientSession, StopEndsItAndClosesTheConnection) {
    // stop() is exercised both while setting up and while relaying.
    for (bool imported_first : {false, true}) {
        SCOPED_TRACE(imported_first ? "relaying" : "setting up");
        UsbDeviceEmulator emulator;
        ServiceSide service("2-2");
        EmulatedClient client(emulator, "2-2", service.port());
        ASSERT_TRUE(client.start());
        // A second start while the client is already running returns true.
        EXPECT_TRUE(client.start()) << "a second start does nothing";
        ASSERT_TRUE(service.accept());
        DeviceRecord imported;
        if (imported_first) {
            ASSERT_TRUE(import_from(service.socket(), "2-2", &imported));
        }
        client.stop();
        // stop() has already taken effect by the time it returns: the state is stopped and the
        // connection reads to its end empty.
        EXPECT_EQ(client.state(), EmulatedClient::State::stopped);
        bool closed = false;
        EXPECT_EQ(read_until_end(service.socket(), 10000, &closed), "");
        EXPECT_TRUE(closed);
    }
}

TEST(EmulatedClientSession, NoServiceToConnectTo) {
    unsigned short port;
    {
        LocalListener listener;
        ASSERT_TRUE(listener.ok());
        // The port comes from a listener that is destroyed at the end of this block, so nothing
        // accepts on it.
        port = listener.port();
    }  // nothing listens there any more
    UsbDeviceEmulator emulator;
    EmulatedClient client(emulator, "1-1", port);
    // A failed connection shows in start()'s result at once: the state is failed and the failure
    // text is set.
    EXPECT_FALSE(client.start());
    EXPECT_EQ(client.state(), EmulatedClient::State::failed);
    EXPECT_NE(client.failure(), "");
    // After a failure, starting again also returns false.
    EXPECT_FALSE(client.start());
}

}  // namespace
