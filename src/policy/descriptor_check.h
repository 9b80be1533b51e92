// What a device presents to the desktop, judged reply by reply: the replies to
// GET_DESCRIPTOR for the device descriptor (type 1) and for a configuration
// (types 2 and 7), and to the vendor requests for Microsoft OS descriptors, that
// pass from the client to the driver. A client can lie in
// its device list; what the desktop's USB stack reads is what these replies
// hold. Plain functions over plain records: no platform calls, no locks.
#pragma once

#include "policy/device_rules.h"
#include "protocol/wire_codec.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Distinct interface triples one device may present; a device that presents
// more is refused (no real device comes near it).
constexpr size_t kMaxPresentedInterfaces = 256;

// The descriptor type a request's setup packet asks for when it is a standard
// GET_DESCRIPTOR to the device for type 1, 2 or 7; 0 for anything else.
uint8_t requested_descriptor_type(const uint8_t setup[kSetupPacketSize]);

// What the device has presented so far, starting from what it was imported as.
struct PresentedDevice {
    uint16_t vid = 0;                 // as imported
    uint16_t pid = 0;
    ClassTriple imported{0, 0, 0};    // the device's own triple as imported
    bool device_triple_seen = false;  // a device descriptor showed its triple
    ClassTriple presented{0, 0, 0};
    // The listed interfaces and every interface and interface association
    // descriptor shown since (each association as its function's triple), each
    // triple once.
    std::vector<ClassTriple> interfaces;
};

// Adds a triple unless it is there; false when the device already presents
// kMaxPresentedInterfaces distinct triples.
bool add_presented_interface(PresentedDevice* device, const ClassTriple& triple);

struct DescriptorVerdict {
    enum class Why {
        allowed,
        rule,                // a rule refused it (rule_number)
        identity_changed,    // vendor or product differ from those imported
        malformed,           // the reply is not a well-formed descriptor (offset)
        too_many_interfaces,   // more than kMaxPresentedInterfaces distinct triples
        unknown_compatible_id  // a Microsoft OS compatible ID the rules cannot judge
    };
    Why why = Why::allowed;
    size_t rule_number = 0;  // Why::rule
    size_t offset = 0;       // Why::malformed: where in the reply
    const char* detail = "";
    bool allowed() const { return why == Why::allowed; }
};

// Judges one reply to a request with this setup packet: `data` holds the
// reply's data stage (`length` bytes, possibly a prefix of the whole
// descriptor; nothing past it is read). What it shows is added to `device`,
// then the device as presented is judged: vendor and product must be those it
// was imported with, and the rules apply to its own triple (as imported and as
// presented) with every interface triple listed or shown so far. A reply to any
// other request is allowed and changes nothing. A reply longer than the request
// asked for, or than its descriptor, or that is not a well-formed descriptor of
// the type asked for, is refused: the desktop must not read what cannot be judged.
// A Microsoft OS descriptor adds the class of each compatible ID it names, and
// one whose class is unknown is refused while there are rules.
DescriptorVerdict judge_descriptor_reply(const std::vector<DeviceRule>& rules, const uint8_t setup[kSetupPacketSize],
                                         const uint8_t* data, size_t length, PresentedDevice* device);

// The rules applied to the device as presented so far (the check of the
// device list and of the import reply use it too).
DescriptorVerdict judge_presented(const std::vector<DeviceRule>& rules, const PresentedDevice& device);
