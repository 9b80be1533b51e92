#include "policy/descriptor_check.h"

#include <algorithm>

namespace {

constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kStandardDeviceToHost = 0x80;  // IN, standard, to the device
constexpr size_t kDeviceDescriptorLength = 18;
constexpr size_t kConfigurationHeaderLength = 9;
constexpr size_t kInterfaceDescriptorLength = 9;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

DescriptorVerdict malformed(size_t offset, const char* detail) {
    DescriptorVerdict v;
    v.why = DescriptorVerdict::Why::malformed;
    v.offset = offset;
    v.detail = detail;
    return v;
}

DescriptorVerdict too_many() {
    DescriptorVerdict v;
    v.why = DescriptorVerdict::Why::too_many_interfaces;
    v.detail = "more distinct interfaces than a device can have";
    return v;
}

DescriptorVerdict take_device_descriptor(const uint8_t* d, size_t n, PresentedDevice* device) {
    if (n == 0) return DescriptorVerdict();
    if (d[0] != kDeviceDescriptorLength) return malformed(0, "a device descriptor is 18 bytes");
    if (n >= 2 && d[1] != kDeviceDescriptorType) return malformed(1, "not a device descriptor");
    if (n > kDeviceDescriptorLength) return malformed(kDeviceDescriptorLength, "more than the descriptor");
    if (n >= 7) {
        device->device_triple_seen = true;
        device->presented = ClassTriple{d[4], d[5], d[6]};
    }
    DescriptorVerdict v;
    if ((n >= 10 && le16(d + 8) != device->vid) || (n >= 12 && le16(d + 10) != device->pid)) {
        v.why = DescriptorVerdict::Why::identity_changed;
        v.detail = "vendor or product differ from those it was imported with";
    }
    return v;
}

DescriptorVerdict take_configuration(uint8_t type, const uint8_t* d, size_t n, PresentedDevice* device) {
    if (n == 0) return DescriptorVerdict();
    if (d[0] < kConfigurationHeaderLength) return malformed(0, "a configuration descriptor is at least 9 bytes");
    if (n >= 2 && d[1] != type) return malformed(1, "not the configuration descriptor asked for");
    if (n < 4) return DescriptorVerdict();  // its total length not yet shown
    const size_t total = le16(d + 2);
    if (total < d[0]) return malformed(2, "total length shorter than its own header");
    if (n > total) return malformed(total, "more than the total length");
    // Walk the descriptors within what was given: each one's length is held
    // against the total, and each interface descriptor shows its triple as
    // soon as its bytes are there.
    size_t at = 0;
    while (at < n) {
        const size_t length = d[at];
        if (length < 2) return malformed(at, "a descriptor is at least 2 bytes");
        if (at + length > total) return malformed(at, "a descriptor runs past the total length");
        if (at + 1 < n && d[at + 1] == kInterfaceDescriptorType) {
            if (length < kInterfaceDescriptorLength) return malformed(at, "an interface descriptor is 9 bytes");
            if (at + 8 <= n && !add_presented_interface(device, ClassTriple{d[at + 5], d[at + 6], d[at + 7]}))
                return too_many();
        }
        at += length;
    }
    return DescriptorVerdict();
}

DescriptorVerdict judge_with(const std::vector<DeviceRule>& rules, const PresentedDevice& device,
                             const ClassTriple& own) {
    DeviceView view;
    view.vid = device.vid;
    view.pid = device.pid;
    view.device = own;
    view.interfaces = device.interfaces.data();
    view.interface_count = device.interfaces.size();
    const RuleVerdict rule = judge_device(rules, view);
    DescriptorVerdict v;
    if (!rule.allowed) {
        v.why = DescriptorVerdict::Why::rule;
        v.rule_number = rule.rule_number;
    }
    return v;
}

}  // namespace

uint8_t requested_descriptor_type(const uint8_t setup[kSetupPacketSize]) {
    if (setup[0] != kStandardDeviceToHost || setup[1] != kGetDescriptor) return 0;
    const uint8_t type = setup[3];  // wValue's high byte
    if (type == kDeviceDescriptorType || type == kConfigurationDescriptorType ||
        type == kOtherSpeedConfigurationDescriptorType)
        return type;
    return 0;
}

bool add_presented_interface(PresentedDevice* device, const ClassTriple& triple) {
    if (std::find(device->interfaces.begin(), device->interfaces.end(), triple) != device->interfaces.end())
        return true;
    if (device->interfaces.size() >= kMaxPresentedInterfaces) return false;
    device->interfaces.push_back(triple);
    return true;
}

DescriptorVerdict judge_presented(const std::vector<DeviceRule>& rules, const PresentedDevice& device) {
    DescriptorVerdict v = judge_with(rules, device, device.imported);
    if (v.allowed() && device.device_triple_seen && device.presented != device.imported)
        v = judge_with(rules, device, device.presented);
    return v;
}

DescriptorVerdict judge_descriptor_reply(const std::vector<DeviceRule>& rules, const uint8_t setup[kSetupPacketSize],
                                         const uint8_t* data, size_t length, PresentedDevice* device) {
    const uint8_t type = requested_descriptor_type(setup);
    if (type == 0) return DescriptorVerdict();
    const size_t asked = le16(setup + 6);  // wLength
    if (length > asked) return malformed(asked, "more than the request asked for");
    const DescriptorVerdict shown = type == kDeviceDescriptorType ? take_device_descriptor(data, length, device)
                                                                  : take_configuration(type, data, length, device);
    if (!shown.allowed()) return shown;
    return judge_presented(rules, *device);
}
