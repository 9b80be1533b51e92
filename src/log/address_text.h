// How the log lines, the events and the status name a client: its IPv4
// address in dotted form, with its port where it has one.
#pragma once

#include <cstdint>
#include <string>

// "A.B.C.D" of an address in host order.
std::string ipv4_text(uint32_t address);
// "A.B.C.D:P".
std::string ipv4_endpoint_text(uint32_t address, unsigned port);
