// One device a client announced: its records, its stop flag and the done event
// its worker signals when its session has returned.
#pragma once

#include "kestro/connection_record.h"
#include "platform/win32.h"

#include <atomic>
#include <cstdint>

constexpr size_t kAnnouncementRecordSize = 56;
constexpr size_t kBusIdOffset = 12;
constexpr size_t kBusIdSize = 32;

struct AnnouncementRecord {
    uint8_t bytes[kAnnouncementRecordSize];
};
static_assert(sizeof(AnnouncementRecord) == kAnnouncementRecordSize, "announcement record is 56 bytes");

class CUImportedDeviceBase {
public:
    CUImportedDeviceBase(const AnnouncementRecord* announcement, const ConnectionRecord* connection);
    virtual ~CUImportedDeviceBase();
    CUImportedDeviceBase(const CUImportedDeviceBase&) = delete;
    CUImportedDeviceBase& operator=(const CUImportedDeviceBase&) = delete;

    virtual int start() = 0;  // 0: the worker runs; 1: failure
    virtual int stop() = 0;   // 0, always

    // strncmp of the device's bus identifier with `text` over strlen(text),
    // kept inside the 32-byte field: 0 when the identifier begins with `text`.
    int compare_bus_id(const char* text) const;

protected:
    std::atomic<int32_t> stop_flag_{0};
    AnnouncementRecord announcement_;
    ConnectionRecord connection_;
    HANDLE done_event_ = nullptr;
};
