/*
 * Converts protocol records between host and network order in place. The 16- and 32-bit helpers
 * wrap htons, htonl, ntohs and ntohl, and also return the result. Record fields are converted
 * through memcpy or convert_words, so packed fields are never touched through a typed reference. A
 * PDU header has its first five words converted; the command is read in host order and decides
 * whether the rest are converted too.
 */
#include "protocol/wire/wire_formats.h"

#include "log/log.h"
#include "platform/win32.h"
#include "protocol/wire/wire_codec.h"

#include <cstring>

uint32_t correct_endian_u32(int to_network, uint32_t* value) {
    *value = to_network ? htonl(*value) : ntohl(*value);
    return *value;
}

uint16_t correct_endian_u16(int to_network, uint16_t* value) {
    *value = to_network ? htons(*value) : ntohs(*value);
    return *value;
}

// Packed fields are copied out and back so that no unaligned reference is made.
static void convert_u32_field(int to_network, void* field) { convert_words(to_network, field, 1); }

static void convert_u16_field(int to_network, void* field) {
    uint16_t v;
    std::memcpy(&v, field, sizeof v);
    correct_endian_u16(to_network, &v);
    std::memcpy(field, &v, sizeof v);
}

void device_record_correct_endian(int to_network, DeviceRecord* record) {
    convert_u32_field(to_network, &record->bus_number);
    convert_u32_field(to_network, &record->device_number);
    convert_u32_field(to_network, &record->speed);
    convert_u16_field(to_network, &record->vendor_id);
    convert_u16_field(to_network, &record->product_id);
    convert_u16_field(to_network, &record->device_release);
}

void interface_record_correct_endian(int, InterfaceRecord*) {
    // Single bytes only: nothing to convert.
}

int usbip_header_correct_endian(PduHeader* header, int to_network) {
    uint8_t* words = reinterpret_cast<uint8_t*>(header);  // ten 32-bit words, then 8 bytes
    uint32_t command = 0;
    // The command is read in host order: before conversion when going to network, after it when
    // coming to host.
    if (to_network) command = read_word(words + kPduCommandAt, ByteOrder::host);
    // These five words are converted before the command is checked, so on -1 they are already in
    // the new order.
    convert_words(to_network, words, 5);
    if (!to_network) command = read_word(words + kPduCommandAt, ByteOrder::host);

    if (command == kCmdSubmit || command == kRetSubmit) {
        // Words 5 to 9 follow; the 8 setup bytes are never converted.
        convert_words(to_network, words + 5 * sizeof(uint32_t), kPduHeaderWords - 5);
        return 0;
    }
    log_report("ERR", "usbip_header_correct_endian", 426, "unknown command in pdu header: %d\n",
               (int)command);
    return -1;
}

void iso_descriptors_correct_endian(IsoPacketDescriptor* first, uint32_t count) {
    // Always to host order, over count descriptors times the words in each.
    convert_words(kToHost, first, size_t{count} * (sizeof(IsoPacketDescriptor) / sizeof(uint32_t)));
}

// Compares at most kBusIdLength characters, stopping earlier at a terminating null.
bool bus_ids_equal(const char* a, const char* b) { return std::strncmp(a, b, kBusIdLength) == 0; }
