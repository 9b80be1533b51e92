#include "policy/descriptor_check.h"

#include "policy/os_descriptors.h"

#include <algorithm>

namespace {

constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kStandardDeviceToHost = 0x80;  // IN, standard, to the device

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
    if (n >= kDeviceClassAt + 3) {
        device->device_triple_seen = true;
        device->presented = ClassTriple{d[kDeviceClassAt], d[kDeviceClassAt + 1], d[kDeviceClassAt + 2]};
    }
    DescriptorVerdict v;
    if ((n >= kDeviceVendorAt + 2 && read_le16(d + kDeviceVendorAt) != device->vid) ||
        (n >= kDeviceProductAt + 2 && read_le16(d + kDeviceProductAt) != device->pid)) {
        v.why = DescriptorVerdict::Why::identity_changed;
        v.detail = "vendor or product differ from those it was imported with";
    }
    return v;
}

DescriptorVerdict take_configuration(uint8_t type, const uint8_t* d, size_t n, PresentedDevice* device) {
    if (n == 0) return DescriptorVerdict();
    if (d[0] < kConfigurationHeaderLength) return malformed(0, "a configuration descriptor is at least 9 bytes");
    if (n >= 2 && d[1] != type) return malformed(1, "not the configuration descriptor asked for");
    if (n < kConfigurationTotalLengthAt + 2) return DescriptorVerdict();  // its total length not yet shown
    const size_t total = read_le16(d + kConfigurationTotalLengthAt);
    if (total < d[0]) return malformed(kConfigurationTotalLengthAt, "total length shorter than its own header");
    if (n > total) return malformed(total, "more than the total length");
    // Walk the descriptors within what was given: each one's length is held
    // against the total, and each interface descriptor shows its triple as
    // soon as its bytes are there.
    DescriptorWalk walk(d, n, total);
    DescriptorAt one;
    for (;;) {
        switch (walk.next(&one)) {
            case DescriptorStep::end: return DescriptorVerdict();
            case DescriptorStep::too_short: return malformed(one.offset, "a descriptor is at least 2 bytes");
            case DescriptorStep::past_bound: return malformed(one.offset, "a descriptor runs past the total length");
            case DescriptorStep::descriptor: break;
        }
        // Windows gives the interfaces an association groups one function, with
        // compatible IDs made from the association's own triple.
        if (one.type == kInterfaceAssociationDescriptorType) {
            if (one.length < kInterfaceAssociationDescriptorLength)
                return malformed(one.offset, "an interface association descriptor is 8 bytes");
            if (one.given >= kAssociationFunctionAt + 3 &&
                !add_presented_interface(device, ClassTriple{one.bytes[kAssociationFunctionAt],
                                                             one.bytes[kAssociationFunctionAt + 1],
                                                             one.bytes[kAssociationFunctionAt + 2]}))
                return too_many();
            continue;
        }
        if (one.type != kInterfaceDescriptorType) continue;
        if (one.length < kInterfaceDescriptorLength) return malformed(one.offset, "an interface descriptor is 9 bytes");
        InterfaceDescriptorFields shown;
        if (decode_interface_descriptor(one, &shown) &&
            !add_presented_interface(
                device, ClassTriple{shown.interface_class, shown.interface_subclass, shown.interface_protocol}))
            return too_many();
    }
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

// A reply to a vendor request for a Microsoft OS descriptor: every compatible
// ID it names is judged as the class of the driver it selects.
DescriptorVerdict take_os_descriptor(const std::vector<DeviceRule>& rules, uint16_t index, const uint8_t* d, size_t n,
                                     PresentedDevice* device) {
    std::vector<CompatibleId> ids;
    size_t offset = 0;
    const char* detail = "";
    if (walk_os_descriptor(index, d, n, &ids, &offset, &detail) < 0) return malformed(offset, detail);
    for (const CompatibleId& id : ids) {
        ClassTriple triple{0, 0, 0};
        switch (meaning_of_compatible_id(id.data(), &triple)) {
            case CompatibleIdMeaning::none: break;
            case CompatibleIdMeaning::class_driver:
                if (!add_presented_interface(device, triple)) return too_many();
                break;
            case CompatibleIdMeaning::unknown:
                if (!rules.empty()) {
                    DescriptorVerdict v;
                    v.why = DescriptorVerdict::Why::unknown_compatible_id;
                    v.detail = "a Microsoft OS compatible ID that no class is known for";
                    return v;
                }
                break;
        }
    }
    return DescriptorVerdict();
}

}  // namespace

uint8_t requested_descriptor_type(const uint8_t setup[kSetupPacketSize]) {
    const SetupPacket request = decode_setup_packet(setup);
    if (request.request_type != kStandardDeviceToHost || request.request != kGetDescriptor) return 0;
    const uint8_t type = static_cast<uint8_t>(request.value >> 8);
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
    const uint16_t os_index = requested_os_descriptor(setup);
    if (type == 0 && os_index == 0) return DescriptorVerdict();
    const size_t asked = decode_setup_packet(setup).length;
    if (length > asked) return malformed(asked, "more than the request asked for");
    const DescriptorVerdict shown = os_index != 0                   ? take_os_descriptor(rules, os_index, data, length, device)
                                    : type == kDeviceDescriptorType ? take_device_descriptor(data, length, device)
                                                                    : take_configuration(type, data, length, device);
    if (!shown.allowed()) return shown;
    return judge_presented(rules, *device);
}
