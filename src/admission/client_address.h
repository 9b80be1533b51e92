// Where a connection came from, as accept gave it: what the admission judges,
// and what tells one client's devices from another's.
#pragma once

#include <cstdint>

// Host order. A client acts only on the devices it announced itself, told apart
// by the address; the port only names the connection in the log.
struct ClientAddress {
    uint32_t address = 0;
    uint16_t port = 0;
};
