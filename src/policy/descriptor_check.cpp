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

DescriptorVerdict too_many(const char* detail = "more distinct interfaces than a device can have") {
    DescriptorVerdict v;
    v.why = DescriptorVerdict::Why::too_many_interfaces;
    v.detail = detail;
    return v;
}

// The triple of which `shown` bytes (1 to 3) are at `p`: whole, or partial.
bool add_shown_interface(PresentedDevice* device, const uint8_t* p, size_t shown) {
    if (shown >= 3) return add_presented_interface(device, ClassTriple{p[0], p[1], p[2]});
    return add_presented_partial_interface(
        device, PartialTriple{ClassTriple{p[0], shown > 1 ? p[1] : uint8_t{0}, 0}, static_cast<unsigned>(shown)});
}

// Of a 16-bit field at `at`, whether a byte the reply shows differs from `expected`.
bool shown_bytes_differ(const uint8_t* d, size_t n, size_t at, uint16_t expected) {
    return (n > at && d[at] != (expected & 0xff)) || (n > at + 1 && d[at + 1] != (expected >> 8));
}

DescriptorVerdict take_device_descriptor(const uint8_t* d, size_t n, PresentedDevice* device) {
    if (n == 0) return DescriptorVerdict();
    if (d[0] != kDeviceDescriptorLength) return malformed(0, "a device descriptor is 18 bytes");
    if (n >= 2 && d[1] != kDeviceDescriptorType) return malformed(1, "not a device descriptor");
    if (n > kDeviceDescriptorLength) return malformed(kDeviceDescriptorLength, "more than the descriptor");
    const size_t class_shown = n > kDeviceClassAt ? std::min<size_t>(n - kDeviceClassAt, 3) : 0;
    const uint8_t* own = d + kDeviceClassAt;
    if (class_shown == 3 && !add_presented_device_class(device, ClassTriple{own[0], own[1], own[2]}))
        return too_many("more distinct device classes than a device can have");
    if (class_shown > 0 && class_shown < 3 &&
        !add_presented_partial_device_class(
            device, PartialTriple{ClassTriple{own[0], class_shown > 1 ? own[1] : uint8_t{0}, 0},
                                  static_cast<unsigned>(class_shown)}))
        return too_many("more distinct device classes than a device can have");
    DescriptorVerdict v;
    if (shown_bytes_differ(d, n, kDeviceVendorAt, device->vid) ||
        shown_bytes_differ(d, n, kDeviceProductAt, device->pid)) {
        v.why = DescriptorVerdict::Why::identity_changed;
        v.detail = "vendor or product differ from those it was imported with";
    }
    return v;
}

constexpr uint8_t kAudioClass = 0x01;
constexpr size_t kInterfaceClassAt = 5;  // bInterfaceClass, then its subclass and protocol
constexpr size_t kAudioEndpointDescriptorLength = 9;  // audio 1.0: bRefresh and bSynchAddress past the 7

// Why a descriptor met in a configuration has another size than its type's,
// or null. Windows finds each descriptor by the bLength of the one before,
// while a driver may read one by its type's size: where the two disagree, one
// of them reads bytes that this walk never judged. An endpoint has 9 bytes in
// an audio interface only, where its class gives the 2 more their meaning; a
// type without a size of its own (class-specific, vendor) may have any.
const char* wrong_size(const DescriptorAt& one, bool in_audio_interface) {
    switch (one.type) {
        case kDeviceDescriptorType:
            return one.length != kDeviceDescriptorLength ? "a device descriptor is 18 bytes" : nullptr;
        case kConfigurationDescriptorType:
        case kOtherSpeedConfigurationDescriptorType:
            return one.length != kConfigurationHeaderLength ? "a configuration descriptor is 9 bytes" : nullptr;
        case kInterfaceDescriptorType:
            return one.length != kInterfaceDescriptorLength ? "an interface descriptor is 9 bytes" : nullptr;
        case kInterfaceAssociationDescriptorType:
            if (one.length == kInterfaceAssociationDescriptorLength) return nullptr;
            return "an interface association descriptor is 8 bytes";
        case kEndpointDescriptorType:
            if (one.length == kEndpointDescriptorLength ||
                (in_audio_interface && one.length == kAudioEndpointDescriptorLength))
                return nullptr;
            return "an endpoint descriptor is 7 bytes (9 in an audio interface)";
        default: return nullptr;
    }
}

DescriptorVerdict take_configuration(uint8_t type, const uint8_t* d, size_t n, PresentedDevice* device) {
    if (n == 0) return DescriptorVerdict();
    if (d[0] != kConfigurationHeaderLength) return malformed(0, "a configuration descriptor is 9 bytes");
    if (n >= 2 && d[1] != type) return malformed(1, "not the configuration descriptor asked for");
    if (n < kConfigurationTotalLengthAt + 2) return DescriptorVerdict();  // its total length not yet shown
    const size_t total = read_le16(d + kConfigurationTotalLengthAt);
    if (total < d[0]) return malformed(kConfigurationTotalLengthAt, "total length shorter than its own header");
    if (n > total) return malformed(total, "more than the total length");
    // Walk the descriptors within what was given: each one's length is held
    // against its type's and against the total, and each interface descriptor
    // shows its triple as soon as its bytes are there.
    DescriptorWalk walk(d, n, total);
    DescriptorAt one;
    bool in_audio_interface = false;
    for (;;) {
        switch (walk.next(&one)) {
            case DescriptorStep::end: return DescriptorVerdict();
            case DescriptorStep::too_short: return malformed(one.offset, "a descriptor is at least 2 bytes");
            case DescriptorStep::past_bound: return malformed(one.offset, "a descriptor runs past the total length");
            case DescriptorStep::descriptor: break;
        }
        if (const char* why = wrong_size(one, in_audio_interface)) return malformed(one.offset, why);
        // Windows gives the interfaces an association groups one function, with
        // compatible IDs made from the association's own triple.
        // Its triple as far as its bytes are there: a reply cut inside it is
        // judged on the fields it shows.
        size_t triple_at = 0;
        if (one.type == kInterfaceAssociationDescriptorType)
            triple_at = kAssociationFunctionAt;
        else if (one.type == kInterfaceDescriptorType)
            triple_at = kInterfaceClassAt;
        else
            continue;
        const uint8_t* triple = one.bytes + triple_at;
        const size_t shown = one.given > triple_at ? one.given - triple_at : 0;
        if (one.type == kInterfaceDescriptorType) in_audio_interface = shown > 0 && triple[0] == kAudioClass;
        if (shown > 0 && !add_shown_interface(device, triple, shown)) return too_many();
    }
}

DescriptorVerdict judge_with(const std::vector<DeviceRule>& rules, const PresentedDevice& device,
                             const ClassTriple& own, unsigned own_fields = 3) {
    DeviceView view;
    view.vid = device.vid;
    view.pid = device.pid;
    view.device = own;
    view.device_fields = own_fields;
    view.interfaces = device.interfaces.data();
    view.interface_count = device.interfaces.size();
    view.partial_interfaces = device.partial_interfaces.data();
    view.partial_interface_count = device.partial_interfaces.size();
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
DescriptorVerdict take_os_descriptor(const std::vector<DeviceRule>& rules, OsDescriptor asked, const uint8_t* d,
                                     size_t n, PresentedDevice* device) {
    std::vector<ShownCompatibleId> ids;
    size_t offset = 0;
    const char* detail = "";
    if (walk_os_descriptor(asked, d, n, &ids, &offset, &detail) < 0) return malformed(offset, detail);
    for (const ShownCompatibleId& id : ids) {
        ClassTriple triple{0, 0, 0};
        switch (meaning_of_shown_compatible_id(id, &triple)) {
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

// The whole length the reply says it has, from its first `n` (at least 1)
// bytes; the least its header can be while that is not shown.
size_t declared_length(uint8_t type, OsDescriptor os_descriptor, const uint8_t* d, size_t n) {
    if (os_descriptor != OsDescriptor::none) return declared_os_descriptor_length(os_descriptor, d, n);
    if (type == kDeviceDescriptorType) return kDeviceDescriptorLength;
    return n >= kConfigurationTotalLengthAt + 2 ? read_le16(d + kConfigurationTotalLengthAt)
                                                : kConfigurationHeaderLength;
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

namespace {

// Adds `item` to `list` once, while `list` and `other` hold fewer than `most` together.
template <typename Item, typename Other>
bool add_once_within(std::vector<Item>* list, const std::vector<Other>& other, size_t most, const Item& item) {
    if (std::find(list->begin(), list->end(), item) != list->end()) return true;
    if (list->size() + other.size() >= most) return false;
    list->push_back(item);
    return true;
}

}  // namespace

bool add_presented_interface(PresentedDevice* device, const ClassTriple& triple) {
    return add_once_within(&device->interfaces, device->partial_interfaces, kMaxPresentedInterfaces, triple);
}

bool add_presented_partial_interface(PresentedDevice* device, const PartialTriple& triple) {
    return add_once_within(&device->partial_interfaces, device->interfaces, kMaxPresentedInterfaces, triple);
}

bool add_presented_device_class(PresentedDevice* device, const ClassTriple& triple) {
    std::vector<ClassTriple>& shown = device->device_classes;
    const auto at = std::find(shown.begin(), shown.end(), triple);
    if (at != shown.end()) {
        std::rotate(at, at + 1, shown.end());  // the latest last
        return true;
    }
    if (shown.size() + device->partial_device_classes.size() >= kMaxPresentedDeviceClasses) return false;
    shown.push_back(triple);
    return true;
}

bool add_presented_partial_device_class(PresentedDevice* device, const PartialTriple& triple) {
    return add_once_within(&device->partial_device_classes, device->device_classes, kMaxPresentedDeviceClasses,
                           triple);
}

DescriptorVerdict judge_presented(const std::vector<DeviceRule>& rules, const PresentedDevice& device) {
    DescriptorVerdict v = judge_with(rules, device, device.imported);
    for (size_t i = 0; v.allowed() && i < device.device_classes.size(); ++i)
        if (device.device_classes[i] != device.imported) v = judge_with(rules, device, device.device_classes[i]);
    for (size_t i = 0; v.allowed() && i < device.partial_device_classes.size(); ++i) {
        const PartialTriple& own = device.partial_device_classes[i];
        v = judge_with(rules, device, own.triple, own.fields);
    }
    return v;
}

DescriptorVerdict judge_descriptor_reply(const std::vector<DeviceRule>& rules, const uint8_t setup[kSetupPacketSize],
                                         const uint8_t* data, size_t length, PresentedDevice* device) {
    const uint8_t type = requested_descriptor_type(setup);
    const OsDescriptor os_descriptor = requested_os_descriptor(setup);
    if (type == 0 && os_descriptor == OsDescriptor::none) return DescriptorVerdict();
    const size_t asked = decode_setup_packet(setup).length;
    if (length > asked) return malformed(asked, "more than the request asked for");
    // Only wLength may cut a reply short of its descriptor: one that stops
    // before both is not what the device holds.
    if (length > 0 && length < asked && length < declared_length(type, os_descriptor, data, length))
        return malformed(length, "the reply stops short of both the request's length and its own");
    const DescriptorVerdict shown = os_descriptor != OsDescriptor::none
                                        ? take_os_descriptor(rules, os_descriptor, data, length, device)
                                    : type == kDeviceDescriptorType ? take_device_descriptor(data, length, device)
                                                                    : take_configuration(type, data, length, device);
    if (!shown.allowed()) return shown;
    return judge_presented(rules, *device);
}
