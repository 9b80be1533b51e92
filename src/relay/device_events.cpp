#include "relay/device_events.h"

#include "log/client_text.h"
#include "log/event_log.h"

#include <string>
#include <vector>

namespace {

// Who announced it and what it is, copied out under the admission's lock.
struct DeviceNames {
    std::string client;
    std::string bus_id;    // quoted: the client's text
    std::string identity;  // "vvvv:pppp"
    std::string classes;   // "device 00/00/00, interfaces ff/00/00 08/06/50"
    std::string channel;   // "plain", or the client's certificate
};

DeviceNames names_of(DeviceAdmission* admission) {
    std::lock_guard<std::mutex> guard(admission->lock);
    DeviceNames names;
    names.client = admission->client;
    names.bus_id = quoted_client_text(admission->bus_id);
    names.channel = admission->channel;
    const ShownDevice shown = shown_device(*admission);
    names.identity = usb_identity_text(shown.vid, shown.pid);
    names.classes = "device " + class_triple_text(shown.device) + ", interfaces";
    if (shown.interfaces.empty()) names.classes += " none";
    for (const ClassTriple& t : shown.interfaces) names.classes += " " + class_triple_text(t);
    return names;
}

}  // namespace

// Both events are the record of what entered the desktop: written whatever
// the client's refusals before (never throttled), and bounded by the devices
// the driver takes.
void report_device_plugged_in(DeviceAdmission* admission) {
    const DeviceNames names = names_of(admission);
    report_event(EventId::device_plugged_in, {names.client, names.bus_id, names.identity, names.classes,
                                              std::to_string(admission->activity.port.load()), names.channel});
}

void report_device_unplugged(DeviceAdmission* admission) {
    const DeviceNames names = names_of(admission);
    const DeviceActivity& activity = admission->activity;
    const int64_t since = activity.plugged_in_at.load();
    const int64_t until = activity.unplugged_at.load();
    const int64_t seconds = since != 0 && until >= since ? until - since : 0;
    report_event(EventId::device_unplugged,
                 {names.client, names.bus_id, names.identity, std::to_string(activity.port.load()),
                  device_end_text(activity.ended()), std::to_string(activity.bytes_to_client.load()),
                  std::to_string(activity.bytes_from_client.load()), std::to_string(seconds), names.channel});
}
