// Where a connection came from, as accept gave it: what the admission judges,
// and what tells one client's devices from another's.
#pragma once

#include <array>
#include <cstdint>

// Host order. A client acts only on the devices it announced itself, told apart
// by the address; the port only names the connection in the log.
struct ClientAddress {
    uint32_t address = 0;
    uint16_t port = 0;
};

// Whose devices count together against MaxDevicesPerClient: over TLS the
// client's certificate (its SHA-256), from whatever address it connects; plain,
// the address.
struct DeviceShareOwner {
    bool by_certificate = false;
    uint32_t address = 0;  // while not by_certificate
    std::array<uint8_t, 32> certificate_sha256{};  // while by_certificate

    bool operator==(const DeviceShareOwner& other) const {
        return by_certificate == other.by_certificate &&
               (by_certificate ? certificate_sha256 == other.certificate_sha256 : address == other.address);
    }
    bool operator!=(const DeviceShareOwner& other) const { return !(*this == other); }
};
