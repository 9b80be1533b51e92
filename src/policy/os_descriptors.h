// Microsoft OS descriptors: a device can give an interface a compatible ID
// ("RNDIS", "BLUTUTH", ...) that Windows matches to one of its own class
// drivers whatever the interface's triple says. Windows learns the vendor
// code to ask with from the OS string descriptor (string 0xEE), or remembers
// it from an earlier device with the same identifiers, and asks with a vendor
// request: index 4 for the version 1.0 extended compat ID descriptor, index 5
// for its extended properties, index 7 for the version 2.0 descriptor set.
// Each reply is read as the descriptor asked for, whatever its own header
// says, so it is judged as that one: while device rules are set, each
// compatible ID is judged as the class its driver serves, and a reply that is
// not a well-formed descriptor of the kind asked for is malformed. Plain
// functions over plain records: no platform calls.
#pragma once

#include "policy/device_rules.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint16_t kExtendedCompatIdIndex = 0x0004;    // version 1.0
constexpr uint16_t kExtendedPropertiesIndex = 0x0005;  // version 1.0
constexpr uint16_t kDescriptorSetIndex = 0x0007;       // version 2.0
constexpr uint8_t kOsStringIndex = 0xEE;               // the string that names the vendor code
constexpr size_t kCompatibleIdLength = 8;

// What Windows makes of one compatible ID (8 bytes, NUL-padded).
enum class CompatibleIdMeaning {
    none,          // no ID, or WinUSB: the interface keeps its own triple
    class_driver,  // matched by an in-box class driver: *triple says which class
    unknown,       // no class is known for it: an installed driver may take it
};
CompatibleIdMeaning meaning_of_compatible_id(const uint8_t id[kCompatibleIdLength], ClassTriple* triple);

// The Microsoft OS descriptor a request asks for.
enum class OsDescriptor { none, os_string, extended_compat_id, extended_properties, descriptor_set };

// By the request's setup packet: the OS string is a standard GET_DESCRIPTOR of
// string 0xEE; the others are a vendor request from the device (IN, to the
// device or an interface) with their index in wIndex, whatever its request
// code (a vendor code Windows remembered is not seen on this connection).
OsDescriptor requested_os_descriptor(const uint8_t setup[8]);

// How the log names it: "index 4", "index 5", "index 7", "string 0xee".
const char* os_descriptor_name(OsDescriptor asked);

// A compatible ID as a reply showed it: its first `shown` bytes (all 8 unless
// the reply was cut inside it), the rest zero.
using CompatibleId = std::array<uint8_t, kCompatibleIdLength>;
struct ShownCompatibleId {
    CompatibleId id;
    size_t shown;
};
// A cut ID is known only when its shown bytes hold its NUL (Windows reads an
// ID up to its first): otherwise the bytes not shown may make it any ID, and
// it is unknown.
CompatibleIdMeaning meaning_of_shown_compatible_id(const ShownCompatibleId& id, ClassTriple* triple);

// Walks the reply to a request for `asked`, possibly a prefix of it (`length`
// bytes, nothing read past them): each compatible ID of which a byte is there
// is appended to `ids`. Returns 0 when it is well formed so far, -1 (with
// *offset and *detail) when it is not a well-formed descriptor of the kind
// asked for: another kind's header, lengths that disagree with each other or
// with the bytes, a descriptor of another size than its type's.
int walk_os_descriptor(OsDescriptor asked, const uint8_t* data, size_t length, std::vector<ShownCompatibleId>* ids,
                       size_t* offset, const char** detail);

// The whole length the reply to a request for `asked` says it has, from its
// first `length` bytes; while that is not shown yet, the least its header
// can be (so that a reply that stops before it is short of it).
size_t declared_os_descriptor_length(OsDescriptor asked, const uint8_t* data, size_t length);
