// The bytes of the records on the wire, read and written in one place: the
// 48-byte PDU header and its words, isochronous packet descriptors, and the
// USB descriptors and setup packets that ride in data stages. Every reader
// here is told how many bytes it may look at and never reads past them.
// PDU words are 32-bit, network order on the connection and host order at
// the driver; USB fields are little-endian whatever the host.
#pragma once

#include "protocol/wire/wire_formats.h"

#include <cstddef>
#include <cstdint>

// ---- PDU header and isochronous packet descriptors ----------------------------

enum class ByteOrder { network, host };

constexpr uint32_t kPduHeaderSize = sizeof(PduHeader);
constexpr uint32_t kIsoDescriptorSize = sizeof(IsoPacketDescriptor);
constexpr uint32_t kPduHeaderWords = 10;  // the words before the 8 setup bytes

// Where the header's words lie, for those read in place.
constexpr size_t kPduCommandAt = offsetof(PduHeader, command);
constexpr size_t kPduSequenceNumberAt = offsetof(PduHeader, sequence_number);
constexpr size_t kPduDirectionAt = offsetof(PduHeader, direction);
constexpr size_t kPduStatusAt = offsetof(PduHeader, transfer_flags_or_status);
constexpr size_t kPduDataLengthAt = offsetof(PduHeader, data_length);
constexpr size_t kPduPacketCountAt = offsetof(PduHeader, packet_count);

// The 32-bit word at `at` (4 bytes), or written there.
uint32_t read_word(const void* at, ByteOrder order);
void write_word(void* at, uint32_t value, ByteOrder order);
// Puts `count` words from `first` on into the other byte order, in place:
// to network order when to_network is kToNetwork, to host order otherwise.
void convert_words(int to_network, void* first, size_t count);

// Header words 0-9 of the 48 bytes at `bytes` read in `order`; the setup bytes as they are.
PduHeader decode_pdu_header(const void* bytes, ByteOrder order);
// Writes the 48 bytes of `header` at `bytes`, words 0-9 in `order`.
void encode_pdu_header(const PduHeader& header, ByteOrder order, void* bytes);
IsoPacketDescriptor decode_iso_descriptor(const void* bytes, ByteOrder order);
void encode_iso_descriptor(const IsoPacketDescriptor& descriptor, ByteOrder order, void* bytes);

// ---- USB setup packets and descriptors -----------------------------------------

constexpr size_t kSetupPacketSize = 8;
constexpr uint8_t kDeviceDescriptorType = 1;
constexpr uint8_t kConfigurationDescriptorType = 2;
constexpr uint8_t kStringDescriptorType = 3;
constexpr uint8_t kInterfaceDescriptorType = 4;
constexpr uint8_t kEndpointDescriptorType = 5;
constexpr uint8_t kOtherSpeedConfigurationDescriptorType = 7;
constexpr uint8_t kInterfaceAssociationDescriptorType = 0x0B;
constexpr size_t kDeviceDescriptorLength = 18;
constexpr size_t kConfigurationHeaderLength = 9;
constexpr size_t kInterfaceDescriptorLength = 9;
constexpr size_t kEndpointDescriptorLength = 7;
constexpr size_t kInterfaceAssociationDescriptorLength = 8;
// An interface association's function class, subclass and protocol.
constexpr size_t kAssociationFunctionAt = 4;

// Fields of a device descriptor, by where they lie, for a reply that may hold a prefix only.
constexpr size_t kDeviceClassAt = 4;  // class, subclass, protocol
constexpr size_t kDeviceVendorAt = 8;
constexpr size_t kDeviceProductAt = 10;
// A configuration's wTotalLength and bNumInterfaces.
constexpr size_t kConfigurationTotalLengthAt = 2;
constexpr size_t kConfigurationInterfaceCountAt = 4;

// The little-endian 16-bit field at `at` (2 bytes).
uint16_t read_le16(const uint8_t* at);

struct SetupPacket {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};
SetupPacket decode_setup_packet(const uint8_t bytes[kSetupPacketSize]);
void encode_setup_packet(const SetupPacket& setup, uint8_t bytes[kSetupPacketSize]);

struct DeviceDescriptorFields {
    uint16_t usb_version;
    uint8_t device_class;
    uint8_t device_subclass;
    uint8_t device_protocol;
    uint8_t max_packet_size0;
    uint16_t vendor_id;
    uint16_t product_id;
    uint16_t device_release;
    uint8_t manufacturer_index;
    uint8_t product_index;
    uint8_t serial_index;
    uint8_t configuration_count;
};
// False when fewer than kDeviceDescriptorLength bytes are given.
bool decode_device_descriptor(const uint8_t* bytes, size_t given, DeviceDescriptorFields* fields);

// One descriptor met by a walk: where it starts, its bLength and type, and
// how many of its bytes are among those given.
struct DescriptorAt {
    size_t offset;         // from the start of the bytes walked
    size_t length;         // its bLength
    int type;              // its bDescriptorType; -1 when that byte is not given
    const uint8_t* bytes;  // its first byte
    size_t given;          // of its bytes, those given: at most `length`
};

enum class DescriptorStep {
    descriptor,  // the next one, within the bound
    end,         // no byte left
    too_short,   // its bLength is under 2: the walk cannot go on
    past_bound,  // it runs past the bound
};

// Walks a run of descriptors, each one's bLength taking it to the next: the
// `size` bytes at `bytes` from `start` on, each descriptor held to end within
// `bound` bytes of `bytes` (a configuration's wTotalLength, or `size` when
// all of it is given). A prefix can be walked: a descriptor whose bytes stop
// early is met with fewer of them given.
class DescriptorWalk {
public:
    DescriptorWalk(const uint8_t* bytes, size_t size, size_t bound, size_t start = 0)
        : bytes_(bytes), size_(size), bound_(bound), at_(start) {}
    // Fills *one for every step but `end`; after too_short or past_bound the
    // walk stays where it is.
    DescriptorStep next(DescriptorAt* one);

private:
    const uint8_t* bytes_;
    size_t size_;
    size_t bound_;
    size_t at_;
};

struct InterfaceDescriptorFields {
    uint8_t number;
    uint8_t alternate_setting;
    uint8_t endpoint_count;
    uint8_t interface_class;
    uint8_t interface_subclass;
    uint8_t interface_protocol;
};
// False when fewer than its first 8 bytes (up to bInterfaceProtocol) are given.
bool decode_interface_descriptor(const DescriptorAt& one, InterfaceDescriptorFields* fields);

struct EndpointDescriptorFields {
    uint8_t address;
    uint8_t attributes;
    uint16_t max_packet_size;
    uint8_t interval;
};
// False when fewer than kEndpointDescriptorLength bytes of it are given.
bool decode_endpoint_descriptor(const DescriptorAt& one, EndpointDescriptorFields* fields);
