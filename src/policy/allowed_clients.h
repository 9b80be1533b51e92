// Allowed clients: the IPv4 addresses and networks from which connections are
// served. One entry per string: an address (192.0.2.7) or a network in CIDR
// form (192.0.2.0/24); blanks around it are ignored. Plain functions over
// plain records: no platform calls, no locks.
#pragma once

#include "policy/policy_text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Address and mask in host byte order.
struct ClientNetwork {
    uint32_t address = 0;
    uint32_t mask = 0;
};

// False with *error set when the entry is not an address or network. Octets
// are decimal 0-255 without leading zeros (010 would read as octal elsewhere);
// the prefix length is 0-32. A host address with a prefix (192.0.2.7/24) is
// refused rather than masked: it is either a typo in the address or in the
// prefix, and either reading may let in more than was meant.
bool parse_client_network(const std::string& entry, ClientNetwork* network, ParseError* error);

// A whole list, empty strings skipped; on failure `bad_entry` is the entry
// (1 = first non-empty string) that did not parse.
bool parse_allowed_clients(const std::vector<std::string>& entries, std::vector<ClientNetwork>* networks,
                           size_t* bad_entry, ParseError* error);

// Whether `address` (host byte order) lies in one of the networks.
bool client_allowed(const std::vector<ClientNetwork>& networks, uint32_t address);
