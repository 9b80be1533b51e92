#include "kestro/listener/imported_device_base.h"

#include "kestro/listener/shared_connection.h"
#include "policy_registry/policy_registry.h"
#include "protocol/transport/secure_handshake.h"

#include <cstring>

BusIdText bus_id_of(const AnnouncementRecord& record) {
    BusIdText id;
    std::memcpy(id.text, record.bytes + kBusIdOffset, kBusIdSize);
    id.text[kBusIdSize] = '\0';
    return id;
}

bool judged_under_policy_in_force(DeviceAdmission* admission) {
    const uint64_t seen = policy_changes_seen();
    {
        std::lock_guard<std::mutex> guard(admission->lock);
        if (admission->refused) return false;
        if (admission->judged_generation >= seen) return true;
    }
    // Read as a change applies them; the rules' count is at least `seen`.
    const DeviceRulesPolicy rules = read_device_rules();
    const AllowedClientsPolicy clients = read_allowed_clients();
    const EncryptionPolicy encryption = read_encryption_policy();
    return rejudge_admission(admission, rules, clients, &encryption);
}

DeviceControl::~DeviceControl() {
    if (done_event != nullptr) CloseHandle(done_event);
}

void request_stop(const LiveDevice& device, DeviceEnd why) {
    device.control->admission.activity.note_stop(why);
    device.control->stop_flag = 1;
    if (device.share) device.share->stop_flag_set();  // a worker waiting for its turn
}

CUImportedDeviceBase::CUImportedDeviceBase(const AnnouncementRecord* announcement,
                                           const ConnectionRecord* connection)
    : control_(std::make_shared<DeviceControl>()), announcement_(*announcement), connection_(*connection) {
    // Known from the start, so that AllowedClients and the encryption values
    // hold for a device still waiting for its turn on its listener's
    // connection, as they held for the connection.
    DeviceAdmission& admission = control_->admission;
    if (connection_.share) {
        note_client(&admission, connection_.share->socket());
        const SecureChannel* channel = connection_.share->channel().get();
        note_channel(&admission, channel, connection_channel_text(channel));
        std::lock_guard<std::mutex> guard(admission.lock);
        admission.judged_generation = connection_.policy_generation;
        admission.judge_under_policy_in_force = &judged_under_policy_in_force;
    }
}

CUImportedDeviceBase::~CUImportedDeviceBase() = default;

bool CUImportedDeviceBase::connection_ended() const {
    return finished() || (connection_.share && connection_.share->ended());
}

int compare_bus_id_of(const AnnouncementRecord& record, const char* text) {
    // A field without a NUL compares as if it ended at its 32nd byte; text
    // longer than the field then differs at that position.
    const char* bus_id = reinterpret_cast<const char*>(record.bytes + kBusIdOffset);
    size_t text_length = std::strlen(text);
    size_t field_length = strnlen(bus_id, kBusIdSize);
    if (text_length <= field_length) return std::strncmp(bus_id, text, text_length);
    int head = std::strncmp(bus_id, text, field_length);
    return head != 0 ? head : -1;
}
