#include "policy/os_descriptors.h"

#include "protocol/wire_codec.h"

#include <cstring>

namespace {

constexpr uint8_t kVendorDeviceToHost = 0xC0;     // IN, vendor, to the device
constexpr uint8_t kVendorInterfaceToHost = 0xC1;  // IN, vendor, to an interface

// Version 1.0: a 16-byte header (dwLength, bcdVersion, wIndex, bCount, 7
// reserved) and bCount 24-byte functions (bFirstInterfaceNumber, 1 reserved,
// compatibleID, subCompatibleID, 6 reserved).
constexpr size_t kCompatHeaderLength = 16;
constexpr size_t kCompatFunctionLength = 24;
constexpr size_t kCompatIdAt = 2;  // within a function

// Version 2.0: descriptors of wLength and wDescriptorType, the set header first.
constexpr size_t kSetHeaderLength = 10;
constexpr uint16_t kSetHeaderType = 0x00;
constexpr uint16_t kCompatibleIdFeatureType = 0x03;
constexpr size_t kCompatibleIdFeatureLength = 20;
constexpr size_t kFeatureCompatIdAt = 4;  // within the feature descriptor

// The little-endian 32-bit field at `p`.
uint32_t le32(const uint8_t* p) { return read_le16(p) | (static_cast<uint32_t>(read_le16(p + 2)) << 16); }

int malformed(size_t at, const char* why, size_t* offset, const char** detail) {
    *offset = at;
    *detail = why;
    return -1;
}

CompatibleId id_at(const uint8_t* p) {
    CompatibleId id;
    std::memcpy(id.data(), p, id.size());
    return id;
}

int walk_extended_compat_id(const uint8_t* d, size_t n, std::vector<CompatibleId>* ids, size_t* offset,
                            const char** detail) {
    // Its wIndex field names it; too short to show it, it cannot be used yet.
    if (n < 8 || read_le16(d + 6) != kExtendedCompatIdIndex) return 0;
    const uint32_t total = le32(d);
    if (total < kCompatHeaderLength) return malformed(0, "an extended compat ID descriptor is at least 16 bytes",
                                                      offset, detail);
    if (n > total) return malformed(total, "more than the descriptor's length", offset, detail);
    if (n < 9) return 1;  // its count not yet shown
    const size_t count = d[8];
    if (total != kCompatHeaderLength + kCompatFunctionLength * count)
        return malformed(0, "the length disagrees with the count of functions", offset, detail);
    for (size_t at = kCompatHeaderLength; at + kCompatIdAt + kCompatibleIdLength <= n; at += kCompatFunctionLength)
        ids->push_back(id_at(d + at + kCompatIdAt));
    return 1;
}

int walk_descriptor_set(const uint8_t* d, size_t n, std::vector<CompatibleId>* ids, size_t* offset,
                        const char** detail) {
    if (n < 4 || read_le16(d) != kSetHeaderLength || read_le16(d + 2) != kSetHeaderType) return 0;
    if (n < kSetHeaderLength) return 1;  // its total length not yet shown
    const size_t total = read_le16(d + 8);
    if (total < kSetHeaderLength) return malformed(8, "total length shorter than the set header", offset, detail);
    if (n > total) return malformed(total, "more than the total length", offset, detail);
    // Subset headers only group what follows; every descriptor is walked by its
    // own length, within the total.
    size_t at = kSetHeaderLength;
    while (at + 2 <= n) {
        const size_t length = read_le16(d + at);
        if (length < 4) return malformed(at, "a descriptor is at least 4 bytes", offset, detail);
        if (at + length > total) return malformed(at, "a descriptor runs past the total length", offset, detail);
        if (at + 4 <= n && read_le16(d + at + 2) == kCompatibleIdFeatureType) {
            if (length != kCompatibleIdFeatureLength)
                return malformed(at, "a compatible ID descriptor is 20 bytes", offset, detail);
            if (at + kFeatureCompatIdAt + kCompatibleIdLength <= n) ids->push_back(id_at(d + at + kFeatureCompatIdAt));
        }
        at += length;
    }
    return 1;
}

char upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c); }

// Windows takes the ID up to its first NUL and matches it without regard to case.
bool id_is(const uint8_t id[kCompatibleIdLength], const char* name) {
    size_t i = 0;
    for (; i < kCompatibleIdLength && id[i] != 0; ++i)
        if (name[i] == '\0' || upper(id[i]) != name[i]) return false;
    return name[i] == '\0';
}

}  // namespace

CompatibleIdMeaning meaning_of_compatible_id(const uint8_t id[kCompatibleIdLength], ClassTriple* triple) {
    struct Known {
        const char* id;
        ClassTriple triple;
    };
    // The in-box drivers a compatible ID selects, as the class their devices
    // would otherwise show.
    static const Known known[] = {
        {"RNDIS", {0xe0, 0x01, 0x03}},    // network adapter (remote NDIS)
        {"BLUTUTH", {0xe0, 0x01, 0x01}},  // Bluetooth radio
        {"MTP", {0x06, 0x01, 0x01}},      // media transfer (portable device)
        {"PTP", {0x06, 0x01, 0x01}},      // picture transfer (still image)
        {"XUSB20", {0xff, 0x5d, 0x01}},   // game controller (its vendor triple)
    };
    if (id_is(id, "") || id_is(id, "WINUSB")) return CompatibleIdMeaning::none;
    for (const Known& k : known) {
        if (id_is(id, k.id)) {
            *triple = k.triple;
            return CompatibleIdMeaning::class_driver;
        }
    }
    return CompatibleIdMeaning::unknown;
}

uint16_t requested_os_descriptor(const uint8_t setup[8]) {
    if (setup[0] != kVendorDeviceToHost && setup[0] != kVendorInterfaceToHost) return 0;
    const uint16_t index = read_le16(setup + 4);
    return index == kExtendedCompatIdIndex || index == kDescriptorSetIndex ? index : 0;
}

int walk_os_descriptor(uint16_t index, const uint8_t* data, size_t length, std::vector<CompatibleId>* ids,
                       size_t* offset, const char** detail) {
    if (index == kExtendedCompatIdIndex) return walk_extended_compat_id(data, length, ids, offset, detail);
    if (index == kDescriptorSetIndex) return walk_descriptor_set(data, length, ids, offset, detail);
    return 0;
}
