// What a device presents to the desktop, judged reply by reply: the replies to
// GET_DESCRIPTOR for the device descriptor (type 1) and for a configuration
// (types 2 and 7), and to the requests for Microsoft OS descriptors (the OS
// string and the vendor requests, os_descriptors.h), that pass from the client
// to the driver. A client can lie in
// its device list; what the desktop's USB stack reads is what these replies
// hold. Plain functions over plain records: no platform calls, no locks.
#pragma once

#include "policy/device_rules.h"
#include "protocol/wire/wire_codec.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Distinct interface triples, and distinct triples of its own, one device may
// present; a device that presents more is refused (no real device comes near
// either: a device descriptor shows one).
constexpr size_t kMaxPresentedInterfaces = 256;
constexpr size_t kMaxPresentedDeviceClasses = 16;

// The descriptor type a request's setup packet asks for when it is a standard
// GET_DESCRIPTOR to the device for type 1, 2 or 7; 0 for anything else.
uint8_t requested_descriptor_type(const uint8_t setup[kSetupPacketSize]);

// What the device has presented so far, starting from what it was imported as.
struct PresentedDevice {
    uint16_t vid = 0;                 // as imported
    uint16_t pid = 0;
    ClassTriple imported{0, 0, 0};    // the device's own triple as imported
    // Every own triple a device descriptor showed since, each once, the latest
    // shown last: the desktop may have matched a driver by any of them.
    std::vector<ClassTriple> device_classes;
    // The listed interfaces and every interface and interface association
    // descriptor shown since (each association as its function's triple), each
    // triple once.
    std::vector<ClassTriple> interfaces;
    // Own triples and interface triples a reply cut by the request's length
    // showed in part (the class, or class and subclass), each once: the rules
    // judge the fields shown.
    std::vector<PartialTriple> partial_device_classes;
    std::vector<PartialTriple> partial_interfaces;
};

// Adds a triple unless it is there; false when the device already presents
// kMaxPresentedInterfaces distinct triples, whole and partial together.
bool add_presented_interface(PresentedDevice* device, const ClassTriple& triple);
bool add_presented_partial_interface(PresentedDevice* device, const PartialTriple& triple);
// Adds an own triple a device descriptor showed, or makes it the latest if it
// is there; false when the device already showed kMaxPresentedDeviceClasses,
// whole and partial together.
bool add_presented_device_class(PresentedDevice* device, const ClassTriple& triple);
bool add_presented_partial_device_class(PresentedDevice* device, const PartialTriple& triple);

struct DescriptorVerdict {
    enum class Why {
        allowed,
        rule,                // a rule refused it (rule_number)
        identity_changed,    // vendor or product differ from those imported
        malformed,           // the reply is not a well-formed descriptor (offset)
        too_many_interfaces,   // more distinct interface or own triples than the bounds above
        unknown_compatible_id  // a Microsoft OS compatible ID the rules cannot judge
    };
    Why why = Why::allowed;
    size_t rule_number = 0;  // Why::rule
    size_t offset = 0;       // Why::malformed: where in the reply
    const char* detail = "";
    bool allowed() const { return why == Why::allowed; }
};

// Judges one reply to a request with this setup packet: `data` holds the
// reply's data stage (`length` bytes, nothing past it is read). What it shows
// is added to `device`, then the device as presented is judged: vendor and
// product must be those it was imported with, and the rules apply to its own
// triple (as imported and each one shown since) with every interface triple
// listed or shown so far. A reply to any other request is allowed and changes
// nothing. A reply longer than the request asked for, or than its descriptor,
// or that is not a well-formed descriptor of the kind asked for, is refused:
// the desktop must not read what cannot be judged. A reply may be a prefix of
// its descriptor only when the request's wLength cut it there: it is then
// judged on every field it shows, a field cut in two on its bytes shown (a
// vendor's low byte, an interface's class without its subclass, the first
// bytes of a compatible ID). One that stops short of both wLength and its
// descriptor's own length (or before that length is shown) is malformed; an
// empty one shows nothing. Within a configuration every device, configuration,
// interface, interface association and endpoint descriptor must have its type's
// size (an endpoint 9 bytes only in an audio interface, whose class defines the
// 2 bytes past 7), or what one reader finds by bLength and another by the
// type's size differ. A Microsoft OS descriptor adds the class of each
// compatible ID it names, and one whose class is unknown is refused while there
// are rules.
DescriptorVerdict judge_descriptor_reply(const std::vector<DeviceRule>& rules, const uint8_t setup[kSetupPacketSize],
                                         const uint8_t* data, size_t length, PresentedDevice* device);

// The rules applied to the device as presented so far (the check of the
// device list and of the import reply use it too).
DescriptorVerdict judge_presented(const std::vector<DeviceRule>& rules, const PresentedDevice& device);
