// The listener: TCP port 9527 on every IPv4 interface, an accept thread that
// serves one connection at a time, and the registry of imported devices.
#pragma once

#include "kestro/connection_record.h"
#include "kestro/imported_device_base.h"
#include "platform/win32.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

// Shared by every listener: non-zero while accept loops go on.
extern std::atomic<int32_t> g_kestro_running;

class KestroBase {
public:
    explicit KestroBase(const ConnectionRecord* connection);
    // Stops and deletes every registered device (most recent first), closes the
    // listening socket, clears the running flag and waits for the accept thread
    // to end, so that no thread touches the listener once this has returned.
    virtual ~KestroBase();
    KestroBase(const KestroBase&) = delete;
    KestroBase& operator=(const KestroBase&) = delete;

    virtual int listen() = 0;  // 0: listening; -1: failure
    // -1 when listen fails; otherwise the accept thread's handle (null when
    // the thread could not be created). The listener keeps the handle.
    virtual intptr_t start();

protected:
    static DWORD WINAPI accept_loop(LPVOID listener);

    // The announcement intake, run on the accept thread for each connection:
    // 0 every record handled; -1 header missing or not valid; 65 the count or
    // a record was not received.
    int announcement_intake();
    int read_announcement_header(uint32_t* count);
    void import_announced_device(const AnnouncementRecord* record);
    // Deletes the first registered device whose bus identifier begins with `bus_id`.
    void remove_device(const char* bus_id);
    int add_device(CUImportedDeviceBase* device);

    std::list<CUImportedDeviceBase*> devices_;
    ConnectionRecord connection_;
    SOCKET accepted_socket_ = INVALID_SOCKET;
    SOCKET listening_socket_ = INVALID_SOCKET;

private:
    HANDLE accept_thread_ = nullptr;
    // Guards the registry against the accept thread while destruction drains it.
    std::mutex registry_lock_;
    std::atomic<bool> closing_{false};
    // The connection the intake is reading, so that destruction can wake it.
    std::shared_ptr<SharedConnection> connection_in_intake_;
    int run_intake();
};
