// The records that cross the client connection, in their wire layout, and the
// routines that convert them between network and host byte order in place.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t kProtocolVersion = 0x0111;

// Operation codes: a request is its reply with bit 15 set.
constexpr uint16_t kOpDeviceListRequest = 0x8005;
constexpr uint16_t kOpDeviceListReply = 0x0005;
constexpr uint16_t kOpImportRequest = 0x8003;
constexpr uint16_t kOpImportReply = 0x0003;
constexpr uint16_t kOpAnnouncement = 0x000A;

// PDU commands.
constexpr uint32_t kCmdSubmit = 1;
constexpr uint32_t kCmdUnlink = 2;
constexpr uint32_t kRetSubmit = 3;
constexpr uint32_t kRetUnlink = 4;
// Number of packets in a reply that is not isochronous, as standard servers send it.
constexpr uint32_t kNotIsochronous = 0xFFFFFFFF;

constexpr uint8_t kPrinterInterfaceClass = 7;
constexpr size_t kBusIdLength = 32;

// Direction flag of the conversions.
constexpr int kToNetwork = 1;
constexpr int kToHost = 0;

#pragma pack(push, 1)

// Starts every message of the setup phase, in both directions.
struct op_common {
    uint16_t version;
    uint16_t code;
    uint32_t status;
};

// One USB device of the client (device-list reply and import reply).
struct DeviceRecord {
    char path[256];
    char bus_id[kBusIdLength];
    uint32_t bus_number;
    uint32_t device_number;
    uint32_t speed;
    uint16_t vendor_id;
    uint16_t product_id;
    uint16_t device_release;
    uint8_t device_class;
    uint8_t device_subclass;
    uint8_t device_protocol;
    uint8_t configuration_value;
    uint8_t configuration_count;
    uint8_t interface_count;
};

// One interface of a device in a device-list reply; also the shape of the
// interface summary handed to the plug-in.
struct InterfaceRecord {
    uint8_t interface_class;
    uint8_t interface_subclass;
    uint8_t interface_protocol;
    uint8_t reserved;  // in the interface summary: the printer flag
};

struct PduHeader {
    // The five common words.
    uint32_t command;
    uint32_t sequence_number;
    uint32_t device_id;
    uint32_t direction;  // 0 = OUT, non-zero = IN
    uint32_t endpoint;
    // Five command-specific words: submit request / submit reply.
    uint32_t transfer_flags_or_status;
    uint32_t data_length;  // transfer buffer length / actual length
    uint32_t start_frame;
    uint32_t packet_count;
    uint32_t interval_or_error_count;
    // Setup packet / reserved: never converted.
    uint8_t setup[8];
};

struct IsoPacketDescriptor {
    uint32_t offset;
    uint32_t length;
    uint32_t actual_length;
    uint32_t status;
};

#pragma pack(pop)

static_assert(sizeof(op_common) == 8, "op_common header is 8 bytes");
static_assert(offsetof(op_common, code) == 2 && offsetof(op_common, status) == 4, "op_common layout");
static_assert(sizeof(DeviceRecord) == 312, "device record is 312 bytes");
static_assert(offsetof(DeviceRecord, bus_id) == 256 && offsetof(DeviceRecord, bus_number) == 288 &&
                  offsetof(DeviceRecord, device_number) == 292 && offsetof(DeviceRecord, speed) == 296 &&
                  offsetof(DeviceRecord, vendor_id) == 300 && offsetof(DeviceRecord, product_id) == 302 &&
                  offsetof(DeviceRecord, device_release) == 304 && offsetof(DeviceRecord, device_class) == 306 &&
                  offsetof(DeviceRecord, interface_count) == 311,
              "device record layout");
static_assert(sizeof(InterfaceRecord) == 4, "interface record is 4 bytes");
static_assert(sizeof(PduHeader) == 48, "PDU header is 48 bytes");
static_assert(offsetof(PduHeader, direction) == 12 && offsetof(PduHeader, data_length) == 24 &&
                  offsetof(PduHeader, packet_count) == 32 && offsetof(PduHeader, setup) == 40,
              "PDU header layout");
static_assert(sizeof(IsoPacketDescriptor) == 16, "isochronous packet descriptor is 16 bytes");

// Each converts in place and returns the converted value.
uint32_t correct_endian_u32(int to_network, uint32_t* value);
uint16_t correct_endian_u16(int to_network, uint16_t* value);

void device_record_correct_endian(int to_network, DeviceRecord* record);
void interface_record_correct_endian(int to_network, InterfaceRecord* record);
// 0 for a submit request or reply; -1 (and an ERR report) for any other command.
int usbip_header_correct_endian(PduHeader* header, int to_network);
// Converts `count` descriptors to host order.
void iso_descriptors_correct_endian(IsoPacketDescriptor* first, uint32_t count);

// Equal as NUL-terminated texts within the 32 bytes of a bus identifier field.
bool bus_ids_equal(const char* a, const char* b);
