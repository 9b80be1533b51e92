#include "relay/device_events.h"

#include "log/event_log.h"

#include <string>
#include <vector>

namespace {

// Who announced it and what it is, copied out under the admission's lock.
struct DeviceNames {
    std::string client;
    uint32_t client_address = 0;
    std::string bus_id;
    std::string identity;  // "vvvv:pppp"
    std::string classes;   // "device 00/00/00, interfaces ff/00/00 08/06/50"
};

DeviceNames names_of(DeviceAdmission* admission) {
    std::lock_guard<std::mutex> guard(admission->lock);
    DeviceNames names;
    names.client = admission->client;
    names.client_address = admission->client_address;
    names.bus_id = admission->bus_id;
    const ShownDevice shown = shown_device(*admission);
    names.identity = usb_identity_text(shown.vid, shown.pid);
    names.classes = "device " + class_triple_text(shown.device) + ", interfaces";
    if (shown.interfaces.empty()) names.classes += " none";
    for (const ClassTriple& t : shown.interfaces) names.classes += " " + class_triple_text(t);
    return names;
}

}  // namespace

void report_device_plugged_in(DeviceAdmission* admission) {
    const DeviceNames names = names_of(admission);
    report_client_event(EventId::device_plugged_in, names.client_address,
                        {names.client, names.bus_id, names.identity, names.classes,
                         std::to_string(admission->activity.port.load())});
}

void report_device_unplugged(DeviceAdmission* admission) {
    const DeviceNames names = names_of(admission);
    const DeviceActivity& activity = admission->activity;
    const int64_t since = activity.plugged_in_at.load();
    const int64_t until = activity.unplugged_at.load();
    const int64_t seconds = since != 0 && until >= since ? until - since : 0;
    report_client_event(EventId::device_unplugged, names.client_address,
                        {names.client, names.bus_id, names.identity, std::to_string(activity.port.load()),
                         device_end_text(activity.ended()), std::to_string(activity.bytes_to_client.load()),
                         std::to_string(activity.bytes_from_client.load()), std::to_string(seconds)});
}
