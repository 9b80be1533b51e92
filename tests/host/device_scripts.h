// What the host tests' clients and desktop say about one device: the policy
// that judges it, device "1-1" plugged in through a listener, the desktop's
// descriptor requests and a standard server's replies to them.
#pragma once

#include "peers/scripted_client.h"
#include "policy/device_rules.h"
#include "protocol/wire/wire_formats.h"
#include "standin/fakes/standin_control.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace peers {

// The driver's interface path as SetupAPI names it to the service.
extern const char* const kRedirectDriverPath;

// Sets one value of the administrator's policy (REG_MULTI_SZ).
void set_policy(const char* value, const std::vector<std::string>& entries);

// How many times `what` occurs in `text`.
size_t count_of(const std::string& text, const std::string& what);

// A new client on `port` that lists device "1-1" (1234:5678) with the one
// interface `listed`, imports it and announces it; returns once `driver` saw
// its plug-in (the test fails otherwise).
std::unique_ptr<ScriptedClient> plug_device(unsigned short port, standin::ScriptedDriver& driver,
                                            const InterfaceRecord& listed = InterfaceRecord{0xff, 0, 0, 0});

// The desktop's GET_DESCRIPTOR of descriptor `type`, `length` bytes, as the
// driver hands it over (device 1-2, endpoint 0).
std::string descriptor_request(uint32_t sequence, uint8_t type, uint16_t length);

// A reply as a standard server sends it: direction, device and endpoint 0,
// not isochronous, carrying `data`.
std::string standard_reply(uint32_t sequence, const std::string& data);

// A configuration descriptor with one interface (alternate setting 0) per triple.
std::string configuration_with(const std::vector<ClassTriple>& interfaces);

}  // namespace peers
