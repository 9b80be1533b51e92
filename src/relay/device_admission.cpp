#include "relay/device_admission.h"

#include "log/log.h"
#include "policy/os_descriptors.h"
#include "log/report_throttle.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kLoggedRuleChars = 120;

// A client whose devices are refused again and again writes one line per
// interval and a count.
ReportThrottle g_refusals("device_admission", "device refused");

void refuse(const DeviceAdmission& admission, uint16_t vid, uint16_t pid, const char* check, const std::string& why) {
    if (!g_refusals.admit(admission.client_address)) return;
    log_report("ERR", "device_admission", __LINE__,
               "device refused %s: client %s, bus %s, %04x:%04x: %s\n", check,
               admission.client.c_str(), admission.bus_id.c_str(), (unsigned)vid, (unsigned)pid, why.c_str());
}

std::string rule_refusal(const DeviceAdmission& admission, size_t rule_number) {
    char number[32];
    std::snprintf(number, sizeof number, "rule %u", (unsigned)rule_number);
    const std::string& text = admission.policy.rules[rule_number - 1].text;
    return std::string(number) + " \"" + printable_text(text, kLoggedRuleChars) + "\"";
}

std::string refusal_of(const DeviceAdmission& admission, const DescriptorVerdict& verdict) {
    char text[160];
    switch (verdict.why) {
        case DescriptorVerdict::Why::rule: return rule_refusal(admission, verdict.rule_number);
        case DescriptorVerdict::Why::malformed:
            std::snprintf(text, sizeof text, "malformed descriptor at offset %u: %s", (unsigned)verdict.offset,
                          verdict.detail);
            return text;
        default: return verdict.detail;
    }
}

const char* kUnusableRules = "DeviceRules cannot be used";

}  // namespace

void note_listed_interface(AnnouncedListing* listing, const InterfaceRecord& record) {
    const ClassTriple triple{record.interface_class, record.interface_subclass, record.interface_protocol};
    if (std::find(listing->interfaces.begin(), listing->interfaces.end(), triple) != listing->interfaces.end()) return;
    if (listing->interfaces.size() >= kMaxPresentedInterfaces) {
        listing->too_many_interfaces = true;
        return;
    }
    listing->interfaces.push_back(triple);
}

void begin_admission(DeviceAdmission* admission, const DeviceRulesPolicy& policy, SOCKET s, const char* bus_id) {
    admission->policy = policy;
    admission->bus_id = printable_text(std::string(bus_id, strnlen(bus_id, kBusIdLength)), kBusIdLength);
    admission->client_address = 0;
    struct sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    int length = sizeof peer;
    if (getpeername(s, reinterpret_cast<struct sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) {
        admission->client = "(unknown)";
        return;
    }
    const uint32_t a = ntohl(peer.sin_addr.s_addr);
    admission->client_address = a;
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", (unsigned)(a >> 24), (unsigned)((a >> 16) & 0xff),
                  (unsigned)((a >> 8) & 0xff), (unsigned)(a & 0xff), (unsigned)ntohs(peer.sin_port));
    admission->client = text;
}

bool admit_listed(DeviceAdmission* admission, const AnnouncedListing& listing) {
    const char* check = "at the device list";
    admission->listed_interfaces = listing.interfaces;
    if (admission->policy.state != PolicyState::usable) {
        refuse(*admission, listing.vid, listing.pid, check, kUnusableRules);
        return false;
    }
    if (listing.too_many_interfaces) {
        refuse(*admission, listing.vid, listing.pid, check, "more distinct interfaces than a device can have");
        return false;
    }
    DeviceView view;
    view.vid = listing.vid;
    view.pid = listing.pid;
    view.device = listing.device;
    view.interfaces = listing.interfaces.data();
    view.interface_count = listing.interfaces.size();
    const RuleVerdict verdict = judge_device(admission->policy.rules, view);
    if (verdict.allowed) return true;
    refuse(*admission, listing.vid, listing.pid, check, rule_refusal(*admission, verdict.rule_number));
    return false;
}

bool admit_imported(DeviceAdmission* admission, const DeviceRecord& reply) {
    const char* check = "at the import reply";
    if (admission->policy.state != PolicyState::usable) {
        refuse(*admission, reply.vendor_id, reply.product_id, check, kUnusableRules);
        return false;
    }
    PresentedDevice& presented = admission->presented;
    presented = PresentedDevice();
    presented.vid = reply.vendor_id;
    presented.pid = reply.product_id;
    presented.imported = ClassTriple{reply.device_class, reply.device_subclass, reply.device_protocol};
    presented.interfaces = admission->listed_interfaces;
    const DescriptorVerdict verdict = judge_presented(admission->policy.rules, presented);
    if (verdict.allowed()) return true;
    refuse(*admission, reply.vendor_id, reply.product_id, check, refusal_of(*admission, verdict));
    return false;
}

void report_descriptor_refusal(const DeviceAdmission* admission, const uint8_t setup[kSetupPacketSize],
                               const DescriptorVerdict& verdict) {
    char check[64];
    const uint16_t os_index = requested_os_descriptor(setup);
    if (os_index != 0)
        std::snprintf(check, sizeof check, "at a Microsoft OS descriptor reply (index %u)", (unsigned)os_index);
    else
        std::snprintf(check, sizeof check, "at a descriptor reply (type %u)", (unsigned)requested_descriptor_type(setup));
    refuse(*admission, admission->presented.vid, admission->presented.pid, check, refusal_of(*admission, verdict));
}
