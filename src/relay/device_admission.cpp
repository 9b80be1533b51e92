#include "relay/device_admission.h"

#include "log/address_text.h"
#include "log/client_text.h"
#include "log/event_log.h"
#include "log/log.h"
#include "log/report_throttle.h"
#include "policy/os_descriptors.h"
#include "channel/peer_certificate.h"
#include "channel/secure_channel.h"
#include "relay/client_pdu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kLoggedRuleChars = 120;

// A client whose devices are refused again and again writes one line per
// interval and a count.
ReportThrottle g_refusals("device_admission", "device refused");

// Who a refusal names, taken under the admission's lock; the line is written after.
struct Named {
    std::string client;
    uint32_t client_address = 0;
    std::string bus_id;
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string channel;
};

Named named(const DeviceAdmission& admission) {
    const ShownDevice shown = shown_device(admission);
    return Named{admission.client, admission.client_address, admission.bus_id, shown.vid, shown.pid, admission.channel};
}

// A refusal the client caused is throttled per client address; one that a
// policy change caused is the administrator's and always written.
enum class Cause { client, policy_change };

void refuse(const Named& who, const char* check, const std::string& why, Cause cause = Cause::client) {
    const std::string identity = usb_identity_text(who.vid, who.pid);
    const std::string bus_id = quoted_client_text(who.bus_id);
    const std::vector<std::string> inserts = {who.client, bus_id, identity, check, why, who.channel};
    if (cause == Cause::client)
        report_client_event(EventId::device_refused, who.client_address, inserts);
    else
        report_event(EventId::device_refused, inserts);
    if (cause == Cause::client && !g_refusals.admit(who.client_address)) return;
    log_report("ERR", "device_admission", __LINE__, "device refused %s: client %s, bus %s, %s: %s\n", check,
               who.client.c_str(), bus_id.c_str(), identity.c_str(), why.c_str());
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

void note_client(DeviceAdmission* admission, SOCKET s) {
    struct sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    int length = sizeof peer;
    const bool known = s != INVALID_SOCKET && getpeername(s, reinterpret_cast<struct sockaddr*>(&peer), &length) == 0 &&
                       length >= (int)sizeof peer && peer.sin_family == AF_INET;
    const uint32_t a = known ? ntohl(peer.sin_addr.s_addr) : 0;
    const std::string text = known ? ipv4_endpoint_text(a, ntohs(peer.sin_port)) : "(unknown)";
    std::lock_guard<std::mutex> guard(admission->lock);
    admission->client_known = known;
    admission->client_address = a;
    admission->client = text;
}

void begin_admission(DeviceAdmission* admission, const DeviceRulesPolicy& policy, SOCKET s, const char* bus_id) {
    note_client(admission, s);
    std::lock_guard<std::mutex> guard(admission->lock);
    if (policy.generation >= admission->policy.generation) admission->policy = policy;
    admission->bus_id.assign(bus_id, strnlen(bus_id, kBusIdLength));
}

namespace {

RuleVerdict judge_listing(const std::vector<DeviceRule>& rules, const AnnouncedListing& listing) {
    DeviceView view;
    view.vid = listing.vid;
    view.pid = listing.pid;
    view.device = listing.device;
    view.interfaces = listing.interfaces.data();
    view.interface_count = listing.interfaces.size();
    return judge_device(rules, view);
}

const char* const kTooManyInterfaces = "more distinct interfaces than a device can have";

// Whether the rules the device holds (set, not absent) refuse it as it stands:
// its list entry, or its import reply and what it presented since; `why` then
// says by what. Under the admission's lock.
bool refused_as_it_stands(const DeviceAdmission& admission, std::string* why) {
    const DeviceRulesPolicy& policy = admission.policy;
    if (policy.state != PolicyState::usable) {
        *why = kUnusableRules;
        return true;
    }
    if (admission.stage == DeviceAdmission::Stage::listed) {
        if (admission.listing.too_many_interfaces) {
            *why = kTooManyInterfaces;
            return true;
        }
        const RuleVerdict verdict = judge_listing(policy.rules, admission.listing);
        if (verdict.allowed) return false;
        *why = rule_refusal(admission, verdict.rule_number);
        return true;
    }
    // What a reply showed while no policy was set counts as if one had been.
    DescriptorVerdict verdict = admission.unjudged_fault;
    if (verdict.allowed() && admission.listing.too_many_interfaces) {
        *why = kTooManyInterfaces;
        return true;
    }
    if (verdict.allowed()) verdict = judge_presented(policy.rules, admission.presented);
    if (verdict.allowed()) return false;
    *why = refusal_of(admission, verdict);
    return true;
}

}  // namespace

ShownDevice shown_device(const DeviceAdmission& admission) {
    ShownDevice shown;
    if (admission.stage == DeviceAdmission::Stage::imported) {
        const PresentedDevice& p = admission.presented;
        shown = ShownDevice{true, p.vid, p.pid, p.device_classes.empty() ? p.imported : p.device_classes.back(),
                            p.interfaces};
    } else if (admission.stage == DeviceAdmission::Stage::listed) {
        const AnnouncedListing& l = admission.listing;
        shown = ShownDevice{true, l.vid, l.pid, l.device, l.interfaces};
    }
    return shown;
}

namespace {

// The device, once `show` has recorded what it now shows (under its lock),
// judged by its rules at `check`: true when no rules are set or they let it
// on; false after its refusal's line.
template <typename Show>
bool admit_as_shown(DeviceAdmission* admission, const char* check, Show show) {
    std::string why;
    Named who;
    {
        std::lock_guard<std::mutex> guard(admission->lock);
        show(admission);
        if (admission->policy.state == PolicyState::absent || !refused_as_it_stands(*admission, &why)) return true;
        who = named(*admission);
    }
    refuse(who, check, why);
    return false;
}

}  // namespace

bool admit_listed(DeviceAdmission* admission, const AnnouncedListing& listing) {
    return admit_as_shown(admission, "at the device list", [&listing](DeviceAdmission* a) {
        a->listing = listing;
        a->stage = DeviceAdmission::Stage::listed;
    });
}

bool admit_imported(DeviceAdmission* admission, const DeviceRecord& reply) {
    return admit_as_shown(admission, "at the import reply", [&reply](DeviceAdmission* a) {
        PresentedDevice& presented = a->presented;
        presented = PresentedDevice();
        presented.vid = reply.vendor_id;
        presented.pid = reply.product_id;
        presented.imported = ClassTriple{reply.device_class, reply.device_subclass, reply.device_protocol};
        presented.interfaces = a->listing.interfaces;
        a->stage = DeviceAdmission::Stage::imported;
    });
}

namespace {

// The log's name for the check of a reply to a request with this setup packet.
void name_reply_check(const uint8_t setup[kSetupPacketSize], char* check, size_t size) {
    const OsDescriptor os_descriptor = requested_os_descriptor(setup);
    if (os_descriptor != OsDescriptor::none)
        std::snprintf(check, size, "at a Microsoft OS descriptor reply (%s)", os_descriptor_name(os_descriptor));
    else
        std::snprintf(check, size, "at a descriptor reply (type %u)", (unsigned)requested_descriptor_type(setup));
}

// Without a policy: a reply that shows the device, on its way to the driver,
// is recorded (judged by no rule). One that no policy would let through
// (malformed, another identity) is remembered: a policy set later refuses the
// device for it.
void record_reply(DeviceAdmission* admission, const ClientPduReader& reader, const uint8_t* buffer) {
    if (!reader.framing.answers_request || reader.framing.kind != ClientPduFraming::Kind::submit) return;
    const uint8_t* setup = reader.answered.setup;
    if (requested_descriptor_type(setup) == 0 && requested_os_descriptor(setup) == OsDescriptor::none) return;
    static const std::vector<DeviceRule> kNoRules;
    const DescriptorVerdict seen = judge_descriptor_reply(kNoRules, setup, buffer + kPduHeaderSize,
                                                          reader.framing.data_length, &admission->presented);
    if (!seen.allowed() && admission->unjudged_fault.allowed()) admission->unjudged_fault = seen;
}

}  // namespace

ClientPduStep take_device_pdu(DeviceAdmission* admission, ClientPduReader* reader, uint8_t* buffer,
                              uint32_t capacity, uint32_t filled, RequestTable* requests) {
    std::string why;
    Named who;
    char check[64];
    ClientPduStep step;
    {
        std::lock_guard<std::mutex> guard(admission->lock);
        // Refused after a policy change: its line is written, the relay ends.
        if (admission->refused) return ClientPduStep{ClientPduStep::Kind::refused, 0, 0, nullptr, {}};
        if (admission->policy.state == PolicyState::absent) {
            step = take_client_pdu(reader, buffer, capacity, filled, requests, nullptr, nullptr);
            if (step.kind == ClientPduStep::Kind::to_driver) record_reply(admission, *reader, buffer);
            return step;
        }
        // An unusable policy refuses the device before its relay starts, and
        // after a change before it takes another step (refused, above).
        step = take_client_pdu(reader, buffer, capacity, filled, requests, &admission->policy.rules,
                               &admission->presented);
        if (step.kind != ClientPduStep::Kind::refused || step.by_device_rules.allowed()) return step;
        why = refusal_of(*admission, step.by_device_rules);
        who = named(*admission);
        name_reply_check(reader->answered.setup, check, sizeof check);
    }
    refuse(who, check, why);
    return step;
}

void note_channel(DeviceAdmission* admission, const SecureChannel* channel, const std::string& text) {
    std::lock_guard<std::mutex> guard(admission->lock);
    admission->channel = text;
    admission->secured = channel != nullptr;
    admission->chain = channel != nullptr ? channel->peer().chain : PresentedChain();
}

bool admitted_under_policy_in_force(DeviceAdmission* admission) {
    return admission->judge_under_policy_in_force == nullptr || admission->judge_under_policy_in_force(admission);
}

bool rejudge_admission(DeviceAdmission* admission, const DeviceRulesPolicy& rules,
                       const AllowedClientsPolicy& clients, const EncryptionPolicy* encryption) {
    std::string why;
    Named who;
    {
        std::lock_guard<std::mutex> guard(admission->lock);
        if (rules.generation >= admission->policy.generation) admission->policy = rules;
        if (admission->refused) return false;
        if (rules.generation > admission->judged_generation) admission->judged_generation = rules.generation;
        if (encryption != nullptr)
            why = encryption_refusal(*encryption, admission->secured, admission->chain, certificate_time_now());
        if (why.empty()) why = allowed_clients_refusal(clients, admission->client_known, admission->client_address);
        // Its connection passes; its rules judge what it has shown, if anything
        // (a device not listed yet is judged by its own checks, with these rules).
        if (why.empty()) {
            const bool nothing_to_judge = admission->policy.state == PolicyState::absent ||
                                          admission->stage == DeviceAdmission::Stage::connected;
            if (nothing_to_judge || !refused_as_it_stands(*admission, &why)) return true;
        }
        admission->refused = true;
        who = named(*admission);
    }
    refuse(who, "after a policy change", why, Cause::policy_change);
    return false;
}
