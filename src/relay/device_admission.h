// The administrator's device rules applied to one imported device, at each
// point where it could reach the desktop: its entry in the client's device
// list, the import reply, and every descriptor reply the desktop reads
// through the relay. The judging is src/policy's; this holds what one device
// has shown so far and writes the log line of a refusal.
#pragma once

#include "platform/win32.h"
#include "policy/descriptor_check.h"
#include "policy/policy_values.h"
#include "relay/device_activity.h"
#include "protocol/wire/wire_formats.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct ClientPduReader;
struct ClientPduStep;
class RequestTable;
class SecureChannel;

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

// What one device has shown, from its connection on, and the rules it is
// held to. The import session and the relay write it; a change of the
// administrator's policy judges it again from another thread, so every field
// below `lock` is read and written under it (the relay takes it only for the
// replies to a GET_DESCRIPTOR).
struct DeviceAdmission {
    enum class Stage { connected, listed, imported };

    mutable std::mutex lock;
    // The rules as read for this device, or as the latest change of the
    // policy gave them (the newer read wins). Absent: nothing is judged, but
    // what the device shows is still recorded, so that a policy set later
    // judges all of it.
    DeviceRulesPolicy policy;
    std::string client;  // "address:port", for the log
    uint32_t client_address = 0;  // IPv4, host order: its refusals are throttled together
    bool client_known = false;    // an IPv4 peer
    std::string bus_id;  // as the client sent it, up to its NUL: shown only as quoted_client_text
    // How the connection is secured, for the record: "plain", or the client's
    // certificate ("CN=...", quoted as the client's text, then sha256=<hex>).
    std::string channel = "plain";
    // Whether the connection is secured, and the facts of the client's
    // certificate chain from its handshake, judged again under new pins: the
    // device's from its announcement on (note_channel), so that no judgement
    // sees a device of a TLS connection as plain.
    bool secured = false;
    PresentedChain chain;
    // How many changes of the policy had been seen when its client, channel
    // and rules were last judged (policy_changes_seen() before the reads): the
    // connection's admission, then each judgement after a change.
    uint64_t judged_generation = 0;
    // Judges the device again under the policy in force when a change has been
    // seen since judged_generation (false after its refusal, as
    // rejudge_admission); set by whoever knows where the policy is read, null
    // where nothing is judged again.
    bool (*judge_under_policy_in_force)(DeviceAdmission* admission) = nullptr;
    Stage stage = Stage::connected;
    AnnouncedListing listing;     // from Stage::listed on
    PresentedDevice presented;    // from Stage::imported on
    // A reply that no policy would have let through (malformed, another
    // identity, too many interfaces), seen while none was set: a policy set
    // later refuses the device for it.
    DescriptorVerdict unjudged_fault;
    bool refused = false;  // refused after a policy change: its line is written

    // Where it was plugged in, what it moved, why it ended: atomics, read
    // without the lock.
    DeviceActivity activity;
};

// What the device has shown so far, as its refusals, events and status name
// it: nothing before its list entry (listed false), then its list entry, then
// its import reply and the descriptors presented since.
struct ShownDevice {
    bool listed = false;
    uint16_t vid = 0;
    uint16_t pid = 0;
    ClassTriple device{0, 0, 0};
    std::vector<ClassTriple> interfaces;
};
// Read under the admission's lock, which the caller holds.
ShownDevice shown_device(const DeviceAdmission& admission);

// Notes the peer of connection `s` (the log's "address:port", and the address
// AllowedClients is held against).
void note_client(DeviceAdmission* admission, SOCKET s);

// Notes how the device's connection is secured: `channel` (null: plain) and
// its text for the record (connection_channel_text).
void note_channel(DeviceAdmission* admission, const SecureChannel* channel, const std::string& text);

// Whether the device may be plugged in under the policy in force: true when no
// change was seen since it was judged last or nothing judges it again; else
// the device judged again (judge_under_policy_in_force), false after its
// refusal (one event 4000 "after a policy change").
bool admitted_under_policy_in_force(DeviceAdmission* admission);

// Sets up the checks of one device whose rules were read as `policy` (absent:
// recorded, not judged), on the connection `s` (whose peer the log names).
// Rules a policy change has given the device since (a newer read) are kept.
void begin_admission(DeviceAdmission* admission, const DeviceRulesPolicy& policy, SOCKET s, const char* bus_id);

// Each is true when the device may go on; false after one log line saying
// which check and which rule refused it (counted instead when the same client
// was refused lately: log/report_throttle.h). Without a policy each records
// what it sees and is true.
bool admit_listed(DeviceAdmission* admission, const AnnouncedListing& listing);
bool admit_imported(DeviceAdmission* admission, const DeviceRecord& reply);
// The relay's step of one client PDU of this device (client_pdu.h), taken
// under the device's lock with its rules of the moment. Under a policy, a reply
// the rules refuse gets its log line here, and a device refused after a policy
// change ends at its next step; without one, what the device shows is only
// recorded, for a policy set later to judge, and every PDU moves as it would
// without the device's admission.
ClientPduStep take_device_pdu(DeviceAdmission* admission, ClientPduReader* reader, uint8_t* buffer,
                              uint32_t capacity, uint32_t filled, RequestTable* requests);

// The device judged again under a changed policy: `rules` (newer than what it
// holds, else kept), `clients`, and, when given, `encryption`: a plain device
// once encryption is required, or a secured one whose client's certificate
// the new pins no longer accept (judged again from the facts kept from its
// handshake), is refused, as is every device while the encryption values
// cannot be used. True when it may stay (judged_generation then that of
// `rules`); false after one log line ("device refused after a policy change:
// ..."), once per device.
bool rejudge_admission(DeviceAdmission* admission, const DeviceRulesPolicy& rules,
                       const AllowedClientsPolicy& clients, const EncryptionPolicy* encryption = nullptr);
