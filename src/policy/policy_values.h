// The administrator's settings as the service holds them once read.
#pragma once

#include "policy/allowed_clients.h"
#include "policy/certificate_policy.h"
#include "policy/device_rules.h"

#include <cstdint>
#include <string>
#include <vector>

enum class PolicyState {
    absent,   // no key or no value: no restriction
    usable,   // the rules or networks apply
    unusable  // present but unusable: everything the value governs is refused
};

struct DeviceRulesPolicy {
    PolicyState state = PolicyState::absent;
    std::vector<DeviceRule> rules;
    // How many changes of the policy had been seen when it was read: of two
    // reads for one device, the one with the higher count is the newer.
    uint64_t generation = 0;
};

struct AllowedClientsPolicy {
    PolicyState state = PolicyState::absent;
    std::vector<ClientNetwork> networks;
};

// MaxDevicesPerClient: how many registered devices one client address (over
// TLS, one client certificate, from any address) may hold, those waiting for
// their turn on its connection included, so that
// whatever one client announces the others keep room. A REG_DWORD within
// kMaxDevicesPerClientLowest..kMaxDevicesPerClientHighest; without the value
// the share is kDefaultMaxDevicesPerClient.
constexpr uint32_t kDefaultMaxDevicesPerClient = 16;
constexpr uint32_t kMaxDevicesPerClientLowest = 1;
constexpr uint32_t kMaxDevicesPerClientHighest = 127;

struct DeviceSharePolicy {
    PolicyState state = PolicyState::absent;
    // 0 while the value cannot be used: no device is registered (fail closed).
    uint32_t max_devices = kDefaultMaxDevicesPerClient;
};

// Judges the value as the registry holds it: its type (REG_DWORD is 4) and
// its `size` bytes, in the machine's order. True with *max_devices set when it
// is usable; false with *problem saying why (the words of the log line).
bool parse_max_devices_per_client(uint32_t type, const uint8_t* data, size_t size, uint32_t* max_devices,
                                  std::string* problem);

// RequireEncryption (REG_DWORD): 1, every connection completes the TLS
// handshake with a certificate the pins accept before anything else is read;
// 0 or absent, plain. With it, ServiceCertificate (REG_SZ, the SHA-1
// thumbprint of the desktop's certificate) and ClientCertificates
// (REG_MULTI_SZ, the pins) must be usable, or every client is refused: the
// service never falls back to plain.
struct EncryptionPolicy {
    // absent: plain; usable: TLS with what follows; unusable: every client refused.
    PolicyState state = PolicyState::absent;
    Sha1Thumbprint service_certificate{};
    std::vector<CertificatePin> pins;
    // While unusable: the value that cannot be used and why (the log line's words).
    std::string unusable_value;
    std::string problem;
};

// Judges RequireEncryption as the registry holds it (REG_DWORD, 0 or 1). True
// with *required set when usable; false with *problem saying why.
bool parse_require_encryption(uint32_t type, const uint8_t* data, size_t size, bool* required, std::string* problem);
// Judges ServiceCertificate as the registry holds it (REG_SZ, its NUL optional).
bool parse_service_certificate_value(uint32_t type, const uint8_t* data, size_t size, Sha1Thumbprint* thumbprint,
                                     std::string* problem);

// Text from outside as one log line may show it: control characters and bytes
// beyond ASCII as '?', at most `max_chars` of it (then "...").
std::string printable_text(const std::string& text, size_t max_chars);

// Why a connection no longer meets the policy as it stands, in the words of its
// refusal; empty when it does. Its client's address (known: an IPv4 peer) is
// held against AllowedClients; its channel against the encryption values: a
// plain one once TLS is required, a secured one whose client's chain (from its
// handshake) the pins do not accept at `now` (FILETIME ticks), every one while
// the values cannot be used.
std::string allowed_clients_refusal(const AllowedClientsPolicy& clients, bool address_known, uint32_t address);
std::string encryption_refusal(const EncryptionPolicy& encryption, bool secured, const PresentedChain& chain,
                               uint64_t now);
