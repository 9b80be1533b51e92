// What one device did, for its live status and its events: where the driver
// plugged it in and when, the bytes it moved each way, and why it ended. The
// session and the relay write it; the status and the events read it from
// other threads, so every field is atomic and none needs a lock.
#pragma once

#include <atomic>
#include <cstdint>

// Why a device's session ended, once it had been plugged in.
enum class DeviceEnd : int {
    none,             // still live, or never plugged in
    client_ended,     // the client closed its connection
    replaced,         // an announcement of the same device from its own client
    refused,          // a reply the rules refused, or a policy change
    vanished,         // the connection failed or went silent, or the driver ended it
    service_stopped,  // the service (or its listener) stopped
    record_failed,    // a TLS record from the client did not open
};
// "the client ended", "replaced", ...: the words the events and the status use.
const char* device_end_text(DeviceEnd end);

struct DeviceActivity {
    std::atomic<int> port{-1};               // the driver's port, once plugged in
    std::atomic<int64_t> plugged_in_at{0};   // seconds since 1970 (UTC); 0 until plugged in
    std::atomic<int64_t> unplugged_at{0};    // 0 until unplugged
    std::atomic<uint64_t> bytes_to_client{0};    // the driver's requests sent to the client
    std::atomic<uint64_t> bytes_from_client{0};  // the client's replies written to the driver
    // Why the device was asked to stop (replaced, refused, service stopped):
    // the first reason given wins. none: nobody asked.
    std::atomic<int> stop_reason{static_cast<int>(DeviceEnd::none)};
    // How the session ended, once unplugged.
    std::atomic<int> end{static_cast<int>(DeviceEnd::none)};

    // Records why the device is being stopped, unless a reason was given before.
    void note_stop(DeviceEnd why) {
        int expected = static_cast<int>(DeviceEnd::none);
        stop_reason.compare_exchange_strong(expected, static_cast<int>(why));
    }
    DeviceEnd stop() const { return static_cast<DeviceEnd>(stop_reason.load()); }
    DeviceEnd ended() const { return static_cast<DeviceEnd>(end.load()); }
};
