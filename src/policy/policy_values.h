// The administrator's two settings as the service holds them once read.
#pragma once

#include "policy/allowed_clients.h"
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

// Text from outside as one log line may show it: control characters and bytes
// beyond ASCII as '?', at most `max_chars` of it (then "...").
std::string printable_text(const std::string& text, size_t max_chars);
