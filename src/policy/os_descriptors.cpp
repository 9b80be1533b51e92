#include "policy/os_descriptors.h"

#include "protocol/wire/wire_codec.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr uint8_t kVendorDeviceToHost = 0xC0;     // IN, vendor, to the device
constexpr uint8_t kVendorInterfaceToHost = 0xC1;  // IN, vendor, to an interface
constexpr uint8_t kStandardDeviceToHost = 0x80;   // IN, standard, to the device
constexpr uint8_t kGetDescriptor = 6;

// The OS string: bLength 18, type 3, "MSFT100" in UTF-16LE, the vendor code, a pad byte.
constexpr size_t kOsStringLength = 18;
constexpr size_t kOsSignatureAt = 2;
constexpr uint8_t kOsSignature[] = {'M', 0, 'S', 0, 'F', 0, 'T', 0, '1', 0, '0', 0, '0', 0};

// Version 1.0 headers: dwLength, bcdVersion, then wIndex, the descriptor they say they are.
constexpr size_t kHeaderIndexAt = 6;

// Extended compat ID: a 16-byte header (.., bCount, 7 reserved) and bCount
// 24-byte functions (bFirstInterfaceNumber, 1 reserved, compatibleID,
// subCompatibleID, 6 reserved).
constexpr size_t kCompatHeaderLength = 16;
constexpr size_t kCompatCountAt = 8;
constexpr size_t kCompatFunctionLength = 24;
constexpr size_t kCompatIdAt = 2;  // within a function

// Extended properties: a 10-byte header (.., wCount) and wCount property
// sections (dwSize, dwPropertyDataType, wPropertyNameLength, the name,
// dwPropertyDataLength, the data).
constexpr size_t kPropertiesHeaderLength = 10;
constexpr size_t kPropertiesCountAt = 8;
constexpr size_t kPropertyFixedLength = 14;  // a section's fields but its name and data
constexpr size_t kPropertyNameLengthAt = 8;  // within a section

// Version 2.0: descriptors of wLength and wDescriptorType, the set header
// first (.., wTotalLength at 8); subset headers (.., their own length at 6)
// group what follows.
constexpr size_t kSetHeaderLength = 10;
constexpr size_t kSetTotalLengthAt = 8;
constexpr uint16_t kSetHeaderType = 0x00;
constexpr uint16_t kConfigurationSubsetType = 0x01;
constexpr uint16_t kFunctionSubsetType = 0x02;
constexpr uint16_t kCompatibleIdFeatureType = 0x03;
constexpr uint16_t kRegistryPropertyType = 0x04;
constexpr size_t kSubsetHeaderLength = 8;
constexpr size_t kSubsetLengthAt = 6;
constexpr size_t kCompatibleIdFeatureLength = 20;
constexpr size_t kFeatureCompatIdAt = 4;     // within the compatible ID feature
constexpr size_t kRegistryPropertyFixed = 10;  // its fields but its name and data
constexpr size_t kRegistryNameLengthAt = 6;

const char* const kOtherHeader = "the header names another descriptor than the one asked for";
const char* const kPastLength = "more than the descriptor's length";

// The little-endian 32-bit field at `p`.
uint32_t le32(const uint8_t* p) { return read_le16(p) | (static_cast<uint32_t>(read_le16(p + 2)) << 16); }

int malformed(size_t at, const char* why, size_t* offset, const char** detail) {
    *offset = at;
    *detail = why;
    return -1;
}

// The ID at `p` of which `left` bytes are there (at least 1).
ShownCompatibleId id_at(const uint8_t* p, size_t left) {
    ShownCompatibleId id{CompatibleId(), left < kCompatibleIdLength ? left : kCompatibleIdLength};
    id.id.fill(0);
    std::memcpy(id.id.data(), p, id.shown);
    return id;
}

// The OS string is a string descriptor; one that bears the signature is the
// fixed 18 bytes. Another string at 0xEE only says there are no OS descriptors.
int walk_os_string(const uint8_t* d, size_t n, size_t* offset, const char** detail) {
    if (n == 0) return 0;
    if (d[0] < 2) return malformed(0, "a descriptor is at least 2 bytes", offset, detail);
    if (n >= 2 && d[1] != kStringDescriptorType) return malformed(1, "not a string descriptor", offset, detail);
    if (n > d[0]) return malformed(d[0], "more than the descriptor", offset, detail);
    if (n >= kOsSignatureAt + sizeof kOsSignature &&
        std::memcmp(d + kOsSignatureAt, kOsSignature, sizeof kOsSignature) == 0 && d[0] != kOsStringLength)
        return malformed(0, "an OS string descriptor is 18 bytes", offset, detail);
    return 0;
}

int walk_extended_compat_id(const uint8_t* d, size_t n, std::vector<ShownCompatibleId>* ids, size_t* offset,
                            const char** detail) {
    if (n < 4) return 0;  // its length not yet shown
    const uint32_t total = le32(d);
    if (total < kCompatHeaderLength)
        return malformed(0, "an extended compat ID descriptor is at least 16 bytes", offset, detail);
    if (n > total) return malformed(total, kPastLength, offset, detail);
    if (n >= kHeaderIndexAt + 2 && read_le16(d + kHeaderIndexAt) != kExtendedCompatIdIndex)
        return malformed(kHeaderIndexAt, kOtherHeader, offset, detail);
    if (n <= kCompatCountAt) return 0;  // its count not yet shown
    const size_t count = d[kCompatCountAt];
    if (total != kCompatHeaderLength + kCompatFunctionLength * count)
        return malformed(0, "the length disagrees with the count of functions", offset, detail);
    for (size_t at = kCompatHeaderLength; at + kCompatIdAt < n; at += kCompatFunctionLength)
        ids->push_back(id_at(d + at + kCompatIdAt, n - at - kCompatIdAt));
    return 0;
}

// Each section is walked by its dwSize, which must be its fields, name and
// data; the sections fill the descriptor, as many as its count.
int walk_extended_properties(const uint8_t* d, size_t n, size_t* offset, const char** detail) {
    if (n < 4) return 0;
    const uint32_t total = le32(d);
    if (total < kPropertiesHeaderLength)
        return malformed(0, "an extended properties descriptor is at least 10 bytes", offset, detail);
    if (n > total) return malformed(total, kPastLength, offset, detail);
    if (n >= kHeaderIndexAt + 2 && read_le16(d + kHeaderIndexAt) != kExtendedPropertiesIndex)
        return malformed(kHeaderIndexAt, kOtherHeader, offset, detail);
    if (n < kPropertiesHeaderLength) return 0;
    const size_t count = read_le16(d + kPropertiesCountAt);
    size_t sections = 0;
    size_t at = kPropertiesHeaderLength;  // never past total: each section is held within it
    while (at + 4 <= n) {
        const uint32_t size = le32(d + at);
        if (size < kPropertyFixedLength)
            return malformed(at, "a property section is at least 14 bytes", offset, detail);
        if (size > total - at)
            return malformed(at, "a property section runs past the descriptor's length", offset, detail);
        if (++sections > count) return malformed(at, "a property section beyond the count", offset, detail);
        const char* const disagrees = "a property section's size disagrees with its name and data";
        if (at + kPropertyNameLengthAt + 2 <= n) {
            const size_t name = read_le16(d + at + kPropertyNameLengthAt);
            if (kPropertyFixedLength + name > size) return malformed(at, disagrees, offset, detail);
            const size_t data_length_at = at + kPropertyNameLengthAt + 2 + name;
            if (data_length_at + 4 <= n &&
                uint64_t{kPropertyFixedLength} + name + le32(d + data_length_at) != size)
                return malformed(at, disagrees, offset, detail);
        }
        at += size;
    }
    if (n < total) return 0;  // the rest not yet shown
    if (at != total) return malformed(at, "a property section is at least 14 bytes", offset, detail);
    if (sections != count)
        return malformed(kPropertiesCountAt, "fewer property sections than the count", offset, detail);
    return 0;
}

// A subset of a descriptor set: where its header is and where its length ends it.
struct Subset {
    size_t start = 0;
    size_t end = 0;  // 0: none open
};

// A walk of a descriptor set: its bytes, its total length, the subsets open
// where the walk is, and where a fault is reported.
struct SetWalk {
    const uint8_t* d;
    size_t n;
    size_t total;
    Subset configuration;
    Subset function;
    size_t* offset;
    const char** detail;
};

// The walk is at `at`: the subsets it has reached are closed, and one it has
// passed ends inside a descriptor.
int reach(SetWalk* w, size_t at) {
    for (Subset* subset : {&w->configuration, &w->function}) {
        if (subset->end == 0) continue;
        if (at > subset->end)
            return malformed(subset->start, "a subset ends inside a descriptor", w->offset, w->detail);
        if (at == subset->end) subset->end = 0;
    }
    return 0;
}

// A subset header at `at`: 8 bytes; a function subset lies within its
// configuration's (or the set), and neither lies inside another of its kind.
int open_subset(SetWalk* w, size_t at, size_t length, bool whole_configuration) {
    if (length != kSubsetHeaderLength) return malformed(at, "a subset header is 8 bytes", w->offset, w->detail);
    if (w->function.end != 0 || (whole_configuration && w->configuration.end != 0))
        return malformed(at, "a subset inside another", w->offset, w->detail);
    if (at + kSubsetLengthAt + 2 > w->n) return 0;  // its length not yet shown
    const size_t subset_length = read_le16(w->d + at + kSubsetLengthAt);
    const size_t bound = !whole_configuration && w->configuration.end != 0 ? w->configuration.end : w->total;
    if (subset_length < kSubsetHeaderLength || subset_length > bound - at)
        return malformed(at, "a subset runs past what holds it", w->offset, w->detail);
    Subset& opened = whole_configuration ? w->configuration : w->function;
    opened.start = at;
    opened.end = at + subset_length;
    return 0;
}

// A registry property at `at` is its fields, its name and its data.
int check_registry_property(const SetWalk& w, size_t at, size_t length) {
    const char* const disagrees = "a registry property's length disagrees with its name and data";
    if (length < kRegistryPropertyFixed) return malformed(at, disagrees, w.offset, w.detail);
    if (at + kRegistryNameLengthAt + 2 > w.n) return 0;
    const size_t name = read_le16(w.d + at + kRegistryNameLengthAt);
    if (kRegistryPropertyFixed + name > length) return malformed(at, disagrees, w.offset, w.detail);
    const size_t data_length_at = at + kRegistryNameLengthAt + 2 + name;
    if (data_length_at + 2 <= w.n && kRegistryPropertyFixed + name + read_le16(w.d + data_length_at) != length)
        return malformed(at, disagrees, w.offset, w.detail);
    return 0;
}

// Every descriptor is walked by its own wLength within the set's total
// length; each subset's length must end it on a descriptor's boundary, within
// what holds it, so that a reader that groups by subsets meets the
// descriptors this walk judged.
int walk_descriptor_set(const uint8_t* d, size_t n, std::vector<ShownCompatibleId>* ids, size_t* offset,
                        const char** detail) {
    if (n >= 2 && read_le16(d) != kSetHeaderLength)
        return malformed(0, "a descriptor set begins with its 10-byte header", offset, detail);
    if (n >= 4 && read_le16(d + 2) != kSetHeaderType) return malformed(2, kOtherHeader, offset, detail);
    if (n < kSetHeaderLength) return 0;  // its total length not yet shown
    const size_t total = read_le16(d + kSetTotalLengthAt);
    if (total < kSetHeaderLength)
        return malformed(kSetTotalLengthAt, "total length shorter than the set header", offset, detail);
    if (n > total) return malformed(total, "more than the total length", offset, detail);
    SetWalk w{d, n, total, Subset(), Subset(), offset, detail};
    size_t at = kSetHeaderLength;
    while (at + 2 <= n) {
        if (reach(&w, at) < 0) return -1;
        const size_t length = read_le16(d + at);
        if (length < 4) return malformed(at, "a descriptor is at least 4 bytes", offset, detail);
        if (length > total - at) return malformed(at, "a descriptor runs past the total length", offset, detail);
        const int type = at + 4 <= n ? read_le16(d + at + 2) : -1;  // -1: not yet shown
        int result = 0;
        switch (type) {
            case kSetHeaderType: return malformed(at, "a second set header", offset, detail);
            case kConfigurationSubsetType: result = open_subset(&w, at, length, true); break;
            case kFunctionSubsetType: result = open_subset(&w, at, length, false); break;
            case kCompatibleIdFeatureType:
                if (length != kCompatibleIdFeatureLength)
                    return malformed(at, "a compatible ID descriptor is 20 bytes", offset, detail);
                if (at + kFeatureCompatIdAt < n)
                    ids->push_back(id_at(d + at + kFeatureCompatIdAt, n - at - kFeatureCompatIdAt));
                break;
            case kRegistryPropertyType: result = check_registry_property(w, at, length); break;
            default: break;
        }
        if (result < 0) return -1;
        at += length;
    }
    // Where the walk got to: a subset that ends before it ends inside the last descriptor.
    if (reach(&w, at) < 0) return -1;
    if (n == total && at < n) return malformed(at, "a descriptor is at least 4 bytes", offset, detail);
    return 0;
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

CompatibleIdMeaning meaning_of_shown_compatible_id(const ShownCompatibleId& id, ClassTriple* triple) {
    if (id.shown < kCompatibleIdLength && std::memchr(id.id.data(), 0, id.shown) == nullptr)
        return CompatibleIdMeaning::unknown;
    return meaning_of_compatible_id(id.id.data(), triple);
}

OsDescriptor requested_os_descriptor(const uint8_t setup[8]) {
    const SetupPacket request = decode_setup_packet(setup);
    if (request.request_type == kStandardDeviceToHost && request.request == kGetDescriptor &&
        request.value == (kStringDescriptorType << 8 | kOsStringIndex))
        return OsDescriptor::os_string;
    if (request.request_type != kVendorDeviceToHost && request.request_type != kVendorInterfaceToHost)
        return OsDescriptor::none;
    switch (request.index) {
        case kExtendedCompatIdIndex: return OsDescriptor::extended_compat_id;
        case kExtendedPropertiesIndex: return OsDescriptor::extended_properties;
        case kDescriptorSetIndex: return OsDescriptor::descriptor_set;
        default: return OsDescriptor::none;
    }
}

const char* os_descriptor_name(OsDescriptor asked) {
    switch (asked) {
        case OsDescriptor::os_string: return "string 0xee";
        case OsDescriptor::extended_compat_id: return "index 4";
        case OsDescriptor::extended_properties: return "index 5";
        case OsDescriptor::descriptor_set: return "index 7";
        case OsDescriptor::none: break;
    }
    return "none";
}

int walk_os_descriptor(OsDescriptor asked, const uint8_t* data, size_t length, std::vector<ShownCompatibleId>* ids,
                       size_t* offset, const char** detail) {
    switch (asked) {
        case OsDescriptor::os_string: return walk_os_string(data, length, offset, detail);
        case OsDescriptor::extended_compat_id: return walk_extended_compat_id(data, length, ids, offset, detail);
        case OsDescriptor::extended_properties: return walk_extended_properties(data, length, offset, detail);
        case OsDescriptor::descriptor_set: return walk_descriptor_set(data, length, ids, offset, detail);
        case OsDescriptor::none: break;
    }
    return 0;
}

size_t declared_os_descriptor_length(OsDescriptor asked, const uint8_t* data, size_t length) {
    switch (asked) {
        case OsDescriptor::os_string: return length >= 1 ? data[0] : 2;
        case OsDescriptor::extended_compat_id: return length >= 4 ? le32(data) : kCompatHeaderLength;
        case OsDescriptor::extended_properties: return length >= 4 ? le32(data) : kPropertiesHeaderLength;
        case OsDescriptor::descriptor_set:
            return length >= kSetHeaderLength ? read_le16(data + kSetTotalLengthAt) : kSetHeaderLength;
        case OsDescriptor::none: break;
    }
    return 0;
}
