#include "log/address_text.h"

#include <cstdio>

std::string ipv4_text(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (unsigned)(address >> 24), (unsigned)((address >> 16) & 0xff),
                  (unsigned)((address >> 8) & 0xff), (unsigned)(address & 0xff));
    return text;
}

std::string ipv4_endpoint_text(uint32_t address, unsigned port) {
    return ipv4_text(address) + ":" + std::to_string(port);
}
