// One device a client announced: its records, its stop flag and the done event
// its worker signals when its session has returned.
#pragma once

#include "kestro/listener/connection_record.h"
#include "platform/win32.h"
#include "relay/device_admission.h"

#include <atomic>
#include <cstdint>
#include <memory>

constexpr size_t kAnnouncementRecordSize = 56;
constexpr size_t kBusIdOffset = 12;
constexpr size_t kBusIdSize = 32;
constexpr DWORD kDeviceStopWaitMs = 60000;

struct AnnouncementRecord {
    uint8_t bytes[kAnnouncementRecordSize];
};
static_assert(sizeof(AnnouncementRecord) == kAnnouncementRecordSize, "announcement record is 56 bytes");

// A bus identifier taken out of its 32-byte field, always NUL-terminated (a
// field without a NUL gives all 32 characters).
struct BusIdText {
    char text[kBusIdSize + 1];
};
BusIdText bus_id_of(const AnnouncementRecord& record);
// strncmp of the bus identifier in `record` with `text` over strlen(text), kept
// inside the 32-byte field: 0 when the identifier begins with `text`.
int compare_bus_id_of(const AnnouncementRecord& record, const char* text);

// What a device shares with its worker thread. Both hold it, so a worker that
// outlives its device (a stop that gave up after its wait) still reads a live
// stop flag and signals a live event; the event is closed with the last holder.
struct DeviceControl {
    DeviceControl() = default;
    ~DeviceControl();
    DeviceControl(const DeviceControl&) = delete;
    DeviceControl& operator=(const DeviceControl&) = delete;

    std::atomic<int32_t> stop_flag{0};
    HANDLE done_event = nullptr;
    // Set by the worker when it is about to end: the device's session is over.
    std::atomic<bool> finished{false};
    // What the device has shown and the rules it is held to, judged again
    // when the administrator's policy changes.
    DeviceAdmission admission;
};

// A live device as a policy change sees it: what it shares with its worker,
// and the connection whose turns it may be waiting for. Both outlive the
// device for as long as this is held.
struct LiveDevice {
    std::shared_ptr<DeviceControl> control;
    std::shared_ptr<SharedConnection> share;
    // As announced: known before the device's session begins (its admission
    // names it only from then on), for the status of a device still waiting.
    BusIdText bus_id{};
    ClientAddress client;
};
// The device judged again under the policy as the registry holds it now, when
// a change was seen since it was judged last (DeviceAdmission's
// judge_under_policy_in_force for the listener's devices).
bool judged_under_policy_in_force(DeviceAdmission* admission);

// Asks the device's session to end (its relay, then the unplug) without
// waiting for it, for the reason `why`; the device leaves the registry as a
// finished one.
void request_stop(const LiveDevice& device, DeviceEnd why);

class CUImportedDeviceBase {
public:
    CUImportedDeviceBase(const AnnouncementRecord* announcement, const ConnectionRecord* connection);
    virtual ~CUImportedDeviceBase();
    CUImportedDeviceBase(const CUImportedDeviceBase&) = delete;
    CUImportedDeviceBase& operator=(const CUImportedDeviceBase&) = delete;

    virtual int start() = 0;  // 0: the worker runs; 1: failure, nothing left running
    virtual int stop() = 0;   // 0, always
    // Gives the reason of the stop to come (the first reason given stays):
    // without one, a stop is the service's.
    void note_stop(DeviceEnd why) { control_->admission.activity.note_stop(why); }

    // strncmp of the device's bus identifier with `text` over strlen(text),
    // kept inside the 32-byte field: 0 when the identifier begins with `text`.
    int compare_bus_id(const char* text) const { return compare_bus_id_of(announcement_, text); }
    const AnnouncementRecord& announcement() const { return announcement_; }

    // Whether the device's worker has ended on its own or after a stop.
    bool finished() const { return control_->finished.load(); }
    // The client that announced the device.
    const ClientAddress& client() const { return connection_.client; }
    // Whose share the device counts against.
    const DeviceShareOwner& share_owner() const { return connection_.owner; }
    // Whether the device has been plugged in (it may have been unplugged since).
    bool plugged_in() const { return control_->admission.activity.port.load() >= 0; }
    // Whether the device is done with its client: its worker has ended, or
    // its connection was closed or ended.
    bool connection_ended() const;
    // The device as a policy change sees it: its control and its connection.
    LiveDevice live() const { return LiveDevice{control_, connection_.share, bus_id_of(announcement_), connection_.client}; }

protected:
    std::shared_ptr<DeviceControl> control_;
    AnnouncementRecord announcement_;
    ConnectionRecord connection_;
};
