// Byte order of the records on the connection: which bytes each conversion
// swaps and which it must leave alone, checked against the bytes on the wire.
#include "log/log.h"
#include "platform/win32.h"
#include "protocol/wire/wire_formats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes bytes_of(const T& value) {
    const uint8_t* first = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(first, first + sizeof value);
}

template <typename T>
T from_bytes(const Bytes& bytes) {
    T value;
    EXPECT_EQ(bytes.size(), sizeof value);
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

uint32_t word_at(const void* base, size_t offset) {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, sizeof v);
    return v;
}

// Lists the offsets where two byte strings of the same size differ.
std::string differences(const Bytes& actual, const Bytes& expected) {
    std::string out;
    for (size_t i = 0; i < actual.size() && i < expected.size(); ++i) {
        if (actual[i] == expected[i]) continue;
        char line[64];
        std::snprintf(line, sizeof line, " [%zu] %02x (expected %02x)", i, actual[i], expected[i]);
        out += line;
    }
    if (actual.size() != expected.size()) out += " sizes differ";
    return out;
}

// The diagnostics log beside the test program, read through the same calls
// the log uses, so it works on both builds.
class LogFile {
public:
    LogFile() {
        char module[MAX_PATH];
        DWORD length = GetModuleFileNameA(nullptr, module, sizeof module);
        std::string directory(module, length < sizeof module ? length : 0);
        size_t backslash = directory.rfind('\\');
        if (backslash != std::string::npos) path_ = directory.substr(0, backslash) + "\\" + kLogFileName;
    }
    const std::string& path() const { return path_; }
    std::string contents() const {
        std::string text;
        FILE* f = path_.empty() ? nullptr : _fsopen(path_.c_str(), "rb", _SH_DENYNO);
        if (f == nullptr) return text;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
        return text;
    }

private:
    std::string path_;
};

// Opens the diagnostics log for each test; new_lines() is what the test wrote.
class WithLog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(log.path().empty()) << "no module path";
        log_init();
        before_ = log.contents().size();
    }
    void TearDown() override { log_close(); }
    std::string new_lines() const {
        std::string text = log.contents();
        return text.size() >= before_ ? text.substr(before_) : text;
    }

    LogFile log;

private:
    size_t before_ = 0;
};

// ---- scalars --------------------------------------------------------------------

TEST(Scalars, ConvertInPlaceAndReturnTheResult) {
    uint32_t word = 0x11223344;
    uint32_t returned = correct_endian_u32(kToNetwork, &word);
    EXPECT_EQ(bytes_of(word), (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(returned, word);

    uint32_t wire_word = from_bytes<uint32_t>(Bytes{0xA1, 0xB2, 0xC3, 0xD4});
    EXPECT_EQ(correct_endian_u32(kToHost, &wire_word), 0xA1B2C3D4u);
    EXPECT_EQ(wire_word, 0xA1B2C3D4u);

    uint16_t half = 0x0111;
    uint16_t returned_half = correct_endian_u16(kToNetwork, &half);
    EXPECT_EQ(bytes_of(half), (Bytes{0x01, 0x11}));
    EXPECT_EQ(returned_half, half);

    uint16_t wire_half = from_bytes<uint16_t>(Bytes{0x80, 0x05});
    EXPECT_EQ(correct_endian_u16(kToHost, &wire_half), 0x8005);
    EXPECT_EQ(wire_half, 0x8005);
}

// ---- device record --------------------------------------------------------------

// The multi-byte fields of the 312-byte record: offset and size on the wire.
struct Field {
    size_t offset;
    size_t size;
};
const Field kDeviceRecordFields[] = {{288, 4}, {292, 4}, {296, 4}, {300, 2}, {302, 2}, {304, 2}};

TEST(DeviceRecordOrder, SwapsExactlyItsSixFieldsAndNoOtherByte) {
    // Every byte distinct from its neighbours, so that any swap shows.
    Bytes original(sizeof(DeviceRecord));
    for (size_t i = 0; i < original.size(); ++i) original[i] = (uint8_t)(i * 37 + 11);
    Bytes expected = original;
    for (const Field& field : kDeviceRecordFields)
        for (size_t k = 0; k < field.size; ++k)
            expected[field.offset + k] = original[field.offset + field.size - 1 - k];

    for (int direction : {kToNetwork, kToHost}) {
        SCOPED_TRACE(direction == kToNetwork ? "to network" : "to host");
        DeviceRecord record = from_bytes<DeviceRecord>(original);
        device_record_correct_endian(direction, &record);
        Bytes actual = bytes_of(record);
        EXPECT_EQ(actual, expected) << differences(actual, expected);
    }
}

// The numeric fields of the record as they sit at bytes 288..305 on the wire.
const Bytes kDeviceFieldsOnWire = {0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00,
                                   0x00, 0x03, 0x12, 0x34, 0x56, 0x78, 0x01, 0x00};

TEST(DeviceRecordOrder, HostValuesGoOutBigEndian) {
    DeviceRecord record;
    std::memset(&record, 0, sizeof record);
    record.bus_number = 0x01020304;
    record.device_number = 0x0A0B0C0D;
    record.speed = 3;
    record.vendor_id = 0x1234;
    record.product_id = 0x5678;
    record.device_release = 0x0100;
    device_record_correct_endian(kToNetwork, &record);
    Bytes all = bytes_of(record);
    EXPECT_EQ(Bytes(all.begin() + 288, all.begin() + 306), kDeviceFieldsOnWire);
}

TEST(DeviceRecordOrder, WireBytesComeInAsTheirValues) {
    Bytes wire(sizeof(DeviceRecord), 0);
    std::copy(kDeviceFieldsOnWire.begin(), kDeviceFieldsOnWire.end(), wire.begin() + 288);
    wire[311] = 2;  // interface count: one byte, left as it is
    DeviceRecord record = from_bytes<DeviceRecord>(wire);
    device_record_correct_endian(kToHost, &record);
    EXPECT_EQ(record.bus_number, 0x01020304u);
    EXPECT_EQ(record.device_number, 0x0A0B0C0Du);
    EXPECT_EQ(record.speed, 3u);
    EXPECT_EQ(record.vendor_id, 0x1234);
    EXPECT_EQ(record.product_id, 0x5678);
    EXPECT_EQ(record.device_release, 0x0100);
    EXPECT_EQ(record.interface_count, 2);
}

TEST(DeviceRecordOrder, InterfaceRecordIsLeftAsItIs) {
    InterfaceRecord one = from_bytes<InterfaceRecord>(Bytes{0x07, 0x01, 0x02, 0x00});
    for (int direction : {kToNetwork, kToHost}) {
        interface_record_correct_endian(direction, &one);
        EXPECT_EQ(bytes_of(one), (Bytes{0x07, 0x01, 0x02, 0x00}));
    }
}

// ---- PDU header -------------------------------------------------------------------

// A header on the wire: `command` big-endian in word 0, words 1..9 with four
// distinct bytes each, then eight setup bytes.
Bytes pdu_wire(uint32_t command) {
    Bytes out = {(uint8_t)(command >> 24), (uint8_t)(command >> 16), (uint8_t)(command >> 8), (uint8_t)command};
    for (uint8_t i = 1; i < 10; ++i) {
        Bytes word = {i, (uint8_t)(0x20 + i), (uint8_t)(0x40 + i), (uint8_t)(0x80 + i)};
        out.insert(out.end(), word.begin(), word.end());
    }
    for (uint8_t i = 0; i < 8; ++i) out.push_back((uint8_t)(0xA0 + i));
    return out;
}

// The value of word i of pdu_wire() in host order.
uint32_t pdu_host_word(size_t i, uint32_t command) {
    if (i == 0) return command;
    return ((uint32_t)i << 24) | ((uint32_t)(0x20 + i) << 16) | ((uint32_t)(0x40 + i) << 8) | (uint32_t)(0x80 + i);
}

// The header as the host holds it: words in host order, the same setup bytes.
// `host_words` of them converted; the rest stay as on the wire.
Bytes pdu_host(uint32_t command, size_t host_words) {
    Bytes out = pdu_wire(command);
    for (size_t i = 0; i < host_words; ++i) {
        uint32_t v = pdu_host_word(i, command);
        std::memcpy(out.data() + 4 * i, &v, sizeof v);
    }
    return out;
}

class PduHeaderOrder : public WithLog {};

// The log is a text stream: on Windows each line ends with a carriage return too.
#ifdef _WIN32
const char* const kLineEnd = "\r\n";
#else
const char* const kLineEnd = "\n";
#endif

TEST_F(PduHeaderOrder, SubmitCommandsConvertTenWordsAndNeverTheSetupBytes) {
    for (uint32_t command : {kCmdSubmit, kRetSubmit}) {
        SCOPED_TRACE("command " + std::to_string(command));
        {
            PduHeader header = from_bytes<PduHeader>(pdu_wire(command));
            EXPECT_EQ(usbip_header_correct_endian(&header, kToHost), 0);
            for (size_t i = 0; i < 10; ++i) EXPECT_EQ(word_at(&header, 4 * i), pdu_host_word(i, command)) << "word " << i;
            EXPECT_EQ(bytes_of(header.setup), (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
        }
        {
            PduHeader header = from_bytes<PduHeader>(pdu_host(command, 10));
            EXPECT_EQ(usbip_header_correct_endian(&header, kToNetwork), 0);
            Bytes actual = bytes_of(header);
            EXPECT_EQ(actual, pdu_wire(command)) << differences(actual, pdu_wire(command));
        }
    }
    EXPECT_EQ(new_lines(), "");
}

TEST_F(PduHeaderOrder, OtherCommandsConvertOnlyTheCommonWordsAndReportThemselves) {
    struct Case {
        uint32_t command;  // host order
        int direction;
        const char* shown;
    };
    const Case cases[] = {
        {0, kToHost, "0"},
        {2, kToHost, "2"},
        {4, kToHost, "4"},
        {0x01000000, kToHost, "16777216"},  // a submit request with its bytes the wrong way round
        {0, kToNetwork, "0"},
        {2, kToNetwork, "2"},
        {4, kToNetwork, "4"},
    };
    const std::regex date_time(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3,6}:)");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.direction == kToHost ? "to host, " : "to network, ") + c.shown);
        Bytes input = c.direction == kToHost ? pdu_wire(c.command) : pdu_host(c.command, 10);
        // Words 0..4 end up in the other order; words 5..9 and the setup stay.
        Bytes expected = c.direction == kToHost ? pdu_host(c.command, 5) : pdu_wire(c.command);
        if (c.direction == kToNetwork) std::copy(input.begin() + 20, input.end(), expected.begin() + 20);

        size_t logged_before = new_lines().size();
        PduHeader header = from_bytes<PduHeader>(input);
        EXPECT_EQ(usbip_header_correct_endian(&header, c.direction), -1);
        Bytes actual = bytes_of(header);
        EXPECT_EQ(actual, expected) << differences(actual, expected);

        std::string line = new_lines().substr(logged_before);
        std::string ending = std::string(":usbip_header_correct_endian:426 : ERR: unknown command in pdu header: ") +
                             c.shown + kLineEnd;
        ASSERT_GT(line.size(), ending.size()) << line;
        EXPECT_EQ(line.substr(line.size() - ending.size()), ending) << line;
        EXPECT_TRUE(std::regex_match(line.substr(0, line.size() - ending.size()), date_time)) << line;
    }
}

// ---- isochronous packet descriptors ----------------------------------------------

// Four descriptors on the wire; each byte distinct.
Bytes descriptors_wire() {
    Bytes out;
    for (uint8_t i = 0; i < 4 * sizeof(IsoPacketDescriptor); ++i) out.push_back((uint8_t)(i * 5 + 1));
    return out;
}

TEST(IsoDescriptorOrder, ConvertsTheCountGivenAndNothingBeyond) {
    for (uint32_t count : {0u, 3u}) {
        SCOPED_TRACE("count " + std::to_string(count));
        Bytes wire = descriptors_wire();
        Bytes expected = wire;
        // Each of the first `count` descriptors: all four words swapped.
        for (size_t word = 0; word < 4 * count; ++word)
            for (size_t k = 0; k < 4; ++k) expected[4 * word + k] = wire[4 * word + 3 - k];

        IsoPacketDescriptor descriptors[4];
        std::memcpy(descriptors, wire.data(), sizeof descriptors);
        iso_descriptors_correct_endian(descriptors, count);
        Bytes actual = bytes_of(descriptors);
        EXPECT_EQ(actual, expected) << differences(actual, expected);
    }
}

TEST(IsoDescriptorOrder, WireValuesComeInAsNumbers) {
    Bytes wire = {0x00, 0x00, 0x01, 0x00,   // offset 256
                  0x00, 0x00, 0x00, 0xC0,   // length 192
                  0x00, 0x00, 0x00, 0xBE,   // actual length 190
                  0xFF, 0xFF, 0xFF, 0xEE};  // status -18
    IsoPacketDescriptor one = from_bytes<IsoPacketDescriptor>(wire);
    iso_descriptors_correct_endian(&one, 1);
    EXPECT_EQ(one.offset, 256u);
    EXPECT_EQ(one.length, 192u);
    EXPECT_EQ(one.actual_length, 190u);
    EXPECT_EQ((int32_t)one.status, -18);
}

// ---- bus identifiers ----------------------------------------------------------------

TEST(BusIds, CompareAsTextWithinTheirThirtyTwoBytes) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    // 32 characters: a field with no NUL.
    const std::string full(32, '7');
    const std::string full_other_last = std::string(31, '7') + '8';
    const Case cases[] = {
        {"1-1", "1-1", true},
        {"1-1", "1-1.2", false},  // one begins with the other
        {"1-1", "1-10", false},
        {"1-1", "1-2", false},
        {"", "", true},
        {"", "1-1", false},
        {full, full, true},
        {full, full.substr(0, 31), false},  // the field's last byte decides
        {full, full_other_last, false},
    };
    // Every case both ways round: an identifier that merely begins with the
    // other, or an empty one, is another device from either side.
    for (const Case& c : cases) {
        for (const bool swapped : {false, true}) {
            const std::string& first = swapped ? c.b : c.a;
            const std::string& second = swapped ? c.a : c.b;
            char a[kBusIdLength + 8] = {};
            char b[kBusIdLength + 8] = {};
            std::memcpy(a, first.data(), first.size());
            std::memcpy(b, second.data(), second.size());
            EXPECT_EQ(bus_ids_equal(a, b), c.equal) << '"' << first << "\" vs \"" << second << '"';
        }
    }
    // What follows the NUL, and what lies past the 32 bytes, does not count,
    // from either side.
    char a[kBusIdLength + 8] = "1-1\0x";
    char b[kBusIdLength + 8] = "1-1\0y";
    EXPECT_TRUE(bus_ids_equal(a, b));
    EXPECT_TRUE(bus_ids_equal(b, a));
    char c[kBusIdLength + 8];
    char d[kBusIdLength + 8];
    std::memset(c, '7', sizeof c);
    std::memset(d, '7', sizeof d);
    d[kBusIdLength] = '8';
    EXPECT_TRUE(bus_ids_equal(c, d));
    EXPECT_TRUE(bus_ids_equal(d, c));
}

}  // namespace
