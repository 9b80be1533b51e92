/*
 * Parses allowed-client entries into address and mask pairs and tests a client address against
 * them. parse_client_network reads four dotted octets and an optional prefix through read_number,
 * builds the mask and refuses set host bits. parse_allowed_clients applies it to each entry
 * through read_policy_lines and collects the results into the caller's vector, which
 * client_allowed scans.
 */
#include "policy/allowed_clients.h"

#include "policy/policy_text.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool fail(ParseError* error, size_t position, const char* reason) {
    error->position = position;
    error->reason = reason;
    return false;
}

// A decimal number of 1 to 3 digits at `*at`, no leading zero, at most `limit`.
bool read_number(const std::string& s, size_t* at, unsigned limit, unsigned* value, ParseError* error,
                 const char* reason) {
    const size_t start = *at;
    unsigned v = 0;
    while (*at < s.size() && is_digit(s[*at]) && *at - start < 3) v = v * 10 + static_cast<unsigned>(s[(*at)++] - '0');
    if (*at == start) return fail(error, start, reason);
    if (*at < s.size() && is_digit(s[*at])) return fail(error, start, reason);  // 4 digits or more
    // At least one digit was read by this point, so a lone "0" passes while "07" does not.
    if (s[start] == '0' && *at - start > 1) return fail(error, start, "no leading zeros");
    if (v > limit) return fail(error, start, reason);
    *value = v;
    return true;
}

}  // namespace

bool parse_client_network(const std::string& s, ClientNetwork* network, ParseError* error) {
    size_t at = 0;
    while (at < s.size() && is_blank(s[at])) ++at;
    uint32_t address = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (at == s.size() || s[at] != '.') return fail(error, at, "an IPv4 address has four octets separated by dots");
            ++at;
        }
        unsigned v = 0;
        if (!read_number(s, &at, 255, &v, error, "an octet is a number from 0 to 255")) return false;
        address = (address << 8) | v;
    }
    unsigned prefix = 32;
    // A host-bits error points at the prefix digits when there are any, else at the end of the
    // address.
    size_t prefix_at = at;
    if (at < s.size() && s[at] == '/') {
        prefix_at = ++at;
        if (!read_number(s, &at, 32, &prefix, error, "a prefix length is a number from 0 to 32")) return false;
    }
    while (at < s.size() && is_blank(s[at])) ++at;
    if (at != s.size()) return fail(error, at, "an entry is an IPv4 address or network (a.b.c.d or a.b.c.d/n)");
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart; /24 gives
    // 0xFFFFFF00.
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    if ((address & ~mask) != 0) return fail(error, prefix_at, "the address has bits set beyond its prefix length");
    network->address = address;
    network->mask = mask;
    return true;
}

bool parse_allowed_clients(const std::vector<std::string>& entries, std::vector<ClientNetwork>* networks,
                           size_t* bad_entry, ParseError* error) {
    networks->clear();
    // One network per string, no comments.
    const PolicyLineParser parse_line = [networks](const std::string& entry, size_t, size_t, ParseError* error) {
        ClientNetwork network;
        if (!parse_client_network(entry, &network, error)) return false;
        networks->push_back(network);
        return true;
    };
    if (read_policy_lines(entries, PolicyTextForm{}, parse_line, bad_entry, error)) return true;
    // A failed list leaves the vector empty rather than holding the entries parsed before the bad
    // one.
    networks->clear();
    return false;
}

bool client_allowed(const std::vector<ClientNetwork>& networks, uint32_t address) {
    // An empty list admits nobody; a mask of 0 (prefix 0) admits every address.
    for (const ClientNetwork& n : networks)
        if ((address & n.mask) == n.address) return true;
    return false;
}
