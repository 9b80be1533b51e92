// The administrator's device rules applied to one imported device, at each
// point where it could reach the desktop: its entry in the client's device
// list, the import reply, and every descriptor reply the desktop reads
// through the relay. The judging is src/policy's; this holds what one device
// has shown so far and writes the log line of a refusal.
#pragma once

#include "platform/win32.h"
#include "policy/descriptor_check.h"
#include "policy/policy_values.h"
#include "protocol/wire_formats.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The announced device as the client's device list gives it.
struct AnnouncedListing {
    uint16_t vid = 0;
    uint16_t pid = 0;
    ClassTriple device{0, 0, 0};
    std::vector<ClassTriple> interfaces;  // of every entry of the device, each triple once
    bool too_many_interfaces = false;
};

// Adds what one device-list entry of the announced device shows.
void note_listed_interface(AnnouncedListing* listing, const InterfaceRecord& record);

struct DeviceAdmission {
    DeviceRulesPolicy policy;  // as read for this device (not absent)
    std::string client;        // "address:port", for the log
    uint32_t client_address = 0;  // IPv4, host order (0 when unknown): its refusals are throttled together
    std::string bus_id;
    PresentedDevice presented;  // from the import reply on
    std::vector<ClassTriple> listed_interfaces;
};

// Sets up the checks of one device whose rules were read as `policy`, on the
// connection `s` (whose peer the log names).
void begin_admission(DeviceAdmission* admission, const DeviceRulesPolicy& policy, SOCKET s, const char* bus_id);

// Each is true when the device may go on; false after one log line saying
// which check and which rule refused it (counted instead when the same client
// was refused lately: log/report_throttle.h).
bool admit_listed(DeviceAdmission* admission, const AnnouncedListing& listing);
bool admit_imported(DeviceAdmission* admission, const DeviceRecord& reply);
// Writes the log line of a descriptor reply, to a request with this setup
// packet, that the device rules refused (judged by the relay's reply rules).
void report_descriptor_refusal(const DeviceAdmission* admission, const uint8_t setup[kSetupPacketSize],
                               const DescriptorVerdict& verdict);
