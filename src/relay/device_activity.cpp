/*
 * Turns each DeviceEnd into the words that the events and the live status show for a device's end.
 */
#include "relay/device_activity.h"

#include "channel/secure_channel.h"

const char* device_end_text(DeviceEnd end) {
    switch (end) {
        case DeviceEnd::none: return "live";
        case DeviceEnd::client_ended: return "the client ended";
        case DeviceEnd::replaced: return "replaced";
        case DeviceEnd::refused: return "refused";
        case DeviceEnd::vanished: return "vanished";
        case DeviceEnd::service_stopped: return "the service stopped";
        case DeviceEnd::record_failed: return kRecordFailedText;
    }
    // Reached only for a value that matches no enumerator, such as an integer cast to DeviceEnd.
    return "unknown";
}
