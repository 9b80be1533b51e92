// The imported device the service uses: a worker thread that runs the import
// session on the device's connection.
#pragma once

#include "kestro/listener/imported_device_base.h"

class CURDPImportedDevice : public CUImportedDeviceBase {
public:
    CURDPImportedDevice(const AnnouncementRecord* announcement, const ConnectionRecord* connection);
    ~CURDPImportedDevice() override;  // stops the worker (bounded wait)
    int start() override;
    int stop() override;

private:
    bool worker_seen_ending_ = false;
};
