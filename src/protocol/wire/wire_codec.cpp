/*
 * Reads and writes PDU header words, isochronous descriptors, setup packets and USB descriptors
 * byte by byte, so no field is reached through a possibly unaligned pointer. read_word and
 * write_word are the base: host order is a plain memcpy, and network order is built
 * most-significant byte first. convert_words and the header and descriptor codecs are loops over
 * them. USB fields go through read_le16 and write_le16. DescriptorWalk steps through a descriptor
 * run by each bLength, checking each descriptor against the bound before moving on.
 */
#include "protocol/wire/wire_codec.h"

#include <algorithm>
#include <cstring>

uint32_t read_word(const void* at, ByteOrder order) {
    const uint8_t* p = static_cast<const uint8_t*>(at);
    if (order == ByteOrder::host) {
        uint32_t value;
        std::memcpy(&value, p, sizeof value);
        return value;
    }
    // Built byte by byte, so bytes 00 00 00 03 read as 3 whatever the host's order.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void write_word(void* at, uint32_t value, ByteOrder order) {
    uint8_t* p = static_cast<uint8_t*>(at);
    if (order == ByteOrder::host) {
        std::memcpy(p, &value, sizeof value);
        return;
    }
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

void convert_words(int to_network, void* first, size_t count) {
    // from and to are always opposite. On a host whose order is already network order, a word
    // comes back unchanged.
    const ByteOrder from = to_network ? ByteOrder::host : ByteOrder::network;
    const ByteOrder to = to_network ? ByteOrder::network : ByteOrder::host;
    uint8_t* p = static_cast<uint8_t*>(first);
    // In place, one 4-byte word at a time, so count words span 4 × count bytes.
    for (size_t i = 0; i < count; ++i, p += sizeof(uint32_t)) write_word(p, read_word(p, from), to);
}

PduHeader decode_pdu_header(const void* bytes, ByteOrder order) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    PduHeader h;
    // Listed in header order, so word i lies at offset 4 × i. This list and PduHeader's field
    // order must stay the same.
    uint32_t* const words[kPduHeaderWords] = {&h.command,     &h.sequence_number,          &h.device_id,
                                              &h.direction,   &h.endpoint,                 &h.transfer_flags_or_status,
                                              &h.data_length, &h.start_frame,              &h.packet_count,
                                              &h.interval_or_error_count};
    for (uint32_t i = 0; i < kPduHeaderWords; ++i) *words[i] = read_word(p + 4 * i, order);
    // The setup bytes are copied unchanged whatever the order.
    std::memcpy(h.setup, p + offsetof(PduHeader, setup), sizeof h.setup);
    return h;
}

void encode_pdu_header(const PduHeader& header, ByteOrder order, void* bytes) {
    uint8_t* p = static_cast<uint8_t*>(bytes);
    const uint32_t words[kPduHeaderWords] = {header.command,     header.sequence_number,
                                             header.device_id,   header.direction,
                                             header.endpoint,    header.transfer_flags_or_status,
                                             header.data_length, header.start_frame,
                                             header.packet_count, header.interval_or_error_count};
    for (uint32_t i = 0; i < kPduHeaderWords; ++i) write_word(p + 4 * i, words[i], order);
    // As in decoding, the setup bytes are written as they are.
    std::memcpy(p + offsetof(PduHeader, setup), header.setup, sizeof header.setup);
}

IsoPacketDescriptor decode_iso_descriptor(const void* bytes, ByteOrder order) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    IsoPacketDescriptor d;
    // Offsets come from the struct, so the wire bytes follow IsoPacketDescriptor's layout.
    d.offset = read_word(p + offsetof(IsoPacketDescriptor, offset), order);
    d.length = read_word(p + offsetof(IsoPacketDescriptor, length), order);
    d.actual_length = read_word(p + offsetof(IsoPacketDescriptor, actual_length), order);
    d.status = read_word(p + offsetof(IsoPacketDescriptor, status), order);
    return d;
}

void encode_iso_descriptor(const IsoPacketDescriptor& descriptor, ByteOrder order, void* bytes) {
    uint8_t* p = static_cast<uint8_t*>(bytes);
    write_word(p + offsetof(IsoPacketDescriptor, offset), descriptor.offset, order);
    write_word(p + offsetof(IsoPacketDescriptor, length), descriptor.length, order);
    write_word(p + offsetof(IsoPacketDescriptor, actual_length), descriptor.actual_length, order);
    write_word(p + offsetof(IsoPacketDescriptor, status), descriptor.status, order);
}

// For example, bytes 0x34 0x12 give 0x1234.
uint16_t read_le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

static void write_le16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value & 0xff);
    at[1] = static_cast<uint8_t>(value >> 8);
}

SetupPacket decode_setup_packet(const uint8_t bytes[kSetupPacketSize]) {
    // Fields sit at bytes 0, 1, 2-3, 4-5 and 6-7 of the 8-byte packet; wLength, for instance, is
    // bytes 6 and 7.
    return SetupPacket{bytes[0], bytes[1], read_le16(bytes + 2), read_le16(bytes + 4), read_le16(bytes + 6)};
}

void encode_setup_packet(const SetupPacket& setup, uint8_t bytes[kSetupPacketSize]) {
    bytes[0] = setup.request_type;
    bytes[1] = setup.request;
    write_le16(bytes + 2, setup.value);
    write_le16(bytes + 4, setup.index);
    write_le16(bytes + 6, setup.length);
}

bool decode_device_descriptor(const uint8_t* bytes, size_t given, DeviceDescriptorFields* fields) {
    // One check covers every read below, since each index is under 18.
    if (given < kDeviceDescriptorLength) return false;
    fields->usb_version = read_le16(bytes + 2);
    fields->device_class = bytes[kDeviceClassAt];
    fields->device_subclass = bytes[kDeviceClassAt + 1];
    fields->device_protocol = bytes[kDeviceClassAt + 2];
    fields->max_packet_size0 = bytes[7];
    fields->vendor_id = read_le16(bytes + kDeviceVendorAt);
    fields->product_id = read_le16(bytes + kDeviceProductAt);
    fields->device_release = read_le16(bytes + 12);
    fields->manufacturer_index = bytes[14];
    fields->product_index = bytes[15];
    fields->serial_index = bytes[16];
    fields->configuration_count = bytes[17];
    return true;
}

DescriptorStep DescriptorWalk::next(DescriptorAt* one) {
    if (at_ >= size_) return DescriptorStep::end;
    const size_t left = size_ - at_;
    one->offset = at_;
    // at_ < size_ here, so the bLength byte always exists.
    one->length = bytes_[at_];
    // -1 when the bLength byte is the last one given.
    one->type = left >= 2 ? bytes_[at_ + 1] : -1;
    one->bytes = bytes_ + at_;
    // For example, a bLength of 9 with 5 bytes left gives 5.
    one->given = std::min(one->length, left);
    // Checked before the bound; at_ does not move, so the next call returns too_short again.
    if (one->length < 2) return DescriptorStep::too_short;
    // at_ is compared first so that bound_ - at_ cannot wrap. With a bound of 32, at_ at 25 and a
    // length of 9: 9 > 7, so past_bound.
    if (at_ > bound_ || one->length > bound_ - at_) return DescriptorStep::past_bound;
    // The only step that moves the walk.
    at_ += one->length;
    return DescriptorStep::descriptor;
}

bool decode_interface_descriptor(const DescriptorAt& one, InterfaceDescriptorFields* fields) {
    // Eight bytes reach bInterfaceProtocol at index 7; the descriptor's ninth byte is not read.
    if (one.given < 8) return false;
    const uint8_t* d = one.bytes;
    *fields = InterfaceDescriptorFields{d[2], d[3], d[4], d[5], d[6], d[7]};
    return true;
}

bool decode_endpoint_descriptor(const DescriptorAt& one, EndpointDescriptorFields* fields) {
    if (one.given < kEndpointDescriptorLength) return false;
    const uint8_t* d = one.bytes;
    *fields = EndpointDescriptorFields{d[2], d[3], read_le16(d + 4), d[6]};
    return true;
}
