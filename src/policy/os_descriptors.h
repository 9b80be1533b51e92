// Microsoft OS descriptors: a device can give an interface a compatible ID
// ("RNDIS", "BLUTUTH", ...) that Windows matches to one of its own class
// drivers whatever the interface's triple says. Windows asks for them with a
// vendor request to the device: index 4 for the version 1.0 extended compat
// ID descriptor, index 7 for the version 2.0 descriptor set. While device
// rules are set, each compatible ID in such a reply is judged as the class its
// driver serves. Plain functions over plain records: no platform calls.
#pragma once

#include "policy/device_rules.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint16_t kExtendedCompatIdIndex = 0x0004;  // version 1.0
constexpr uint16_t kDescriptorSetIndex = 0x0007;      // version 2.0
constexpr size_t kCompatibleIdLength = 8;

// What Windows makes of one compatible ID (8 bytes, NUL-padded).
enum class CompatibleIdMeaning {
    none,          // no ID, or WinUSB: the interface keeps its own triple
    class_driver,  // matched by an in-box class driver: *triple says which class
    unknown,       // no class is known for it: an installed driver may take it
};
CompatibleIdMeaning meaning_of_compatible_id(const uint8_t id[kCompatibleIdLength], ClassTriple* triple);

// Which of the two a request's setup packet asks for: kExtendedCompatIdIndex
// or kDescriptorSetIndex for a vendor request from the device (IN, to the
// device or an interface) with that index; 0 for anything else.
uint16_t requested_os_descriptor(const uint8_t setup[8]);

// The compatible IDs of a reply, possibly a prefix of it (`length` bytes,
// nothing read past them): each one whose 8 bytes are all there is appended to
// `ids`. Returns 0 when the reply is not such a descriptor at all (its own
// header does not say so: a vendor protocol's own data), 1 when it is one and
// well formed so far, and -1 (with *offset and *detail) when it is one and
// malformed.
using CompatibleId = std::array<uint8_t, kCompatibleIdLength>;
int walk_os_descriptor(uint16_t index, const uint8_t* data, size_t length, std::vector<CompatibleId>* ids,
                       size_t* offset, const char** detail);
