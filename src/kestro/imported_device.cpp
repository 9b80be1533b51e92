/*
 * Runs one imported device's import session on a thread of its own. start hands the worker a
 * context holding the device's shared control, bus identifier and connection record, then lets the
 * thread run unjoined. When a shared connection exists, the worker waits for its turn, runs the
 * session, ends the turn and drops its user count. It then signals the done event, which stop
 * waits on for a bounded time after raising the stop flag.
 */
#include "kestro/imported_device.h"

#include "kestro/shared_connection.h"
#include "protocol/import_session.h"

#include <memory>

namespace {

// Everything the worker uses, owned by the worker: it never reaches back into
// its device, which may be deleted before the worker ends.
struct WorkerContext {
    std::shared_ptr<DeviceControl> control;
    BusIdText bus_id;
    ConnectionRecord connection;
};

DWORD WINAPI worker_routine(LPVOID parameter) {
    // The worker owns the context and frees it on return, on every path.
    std::unique_ptr<WorkerContext> context(static_cast<WorkerContext*>(parameter));
    DeviceControl& control = *context->control;
    SharedConnection* share = context->connection.share.get();
    if (share == nullptr) {
        import_session(context->connection.socket, context->bus_id.text, &control.stop_flag);
    } else {
        // If take_turn returns false, the session is skipped, but the user count taken in start is
        // still released.
        if (share->take_turn(&control.stop_flag)) {
            if (import_session(share->socket(), context->bus_id.text, &control.stop_flag) == 1)
                share->mark_closed();  // the relay closed it
            share->end_turn();
        }
        share->release_user();
    }
    SetEvent(control.done_event);
    return 0;
}

}  // namespace

CURDPImportedDevice::CURDPImportedDevice(const AnnouncementRecord* announcement, const ConnectionRecord* connection)
    : CUImportedDeviceBase(announcement, connection) {}

CURDPImportedDevice::~CURDPImportedDevice() { stop(); }

int CURDPImportedDevice::start() {
    // The event resets automatically and starts unsignalled.
    HANDLE done_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (done_event == nullptr) return 1;
    control_->done_event = done_event;

    auto* context = new WorkerContext{control_, bus_id_of(announcement_), connection_};
    // The user is counted before the thread exists, so the worker's release_user always has a
    // matching add. The failure branch below undoes it.
    if (connection_.share) connection_.share->add_device_user();
    DWORD dwThreadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, &worker_routine, context, 0, &dwThreadId);
    if (thread == nullptr) {
        if (connection_.share) connection_.share->release_user();
        delete context;
        CloseHandle(control_->done_event);
        control_->done_event = nullptr;
        return 1;
    }
    CloseHandle(thread);  // nobody joins the worker: the done event tells its end
    return 0;
}

int CURDPImportedDevice::stop() {
    control_->stop_flag = 1;
    // The wait is bounded, so stop can return while the worker still runs. The worker keeps its
    // own reference to the control. If start never created the event, stop only raises the flag.
    if (control_->done_event != nullptr) WaitForSingleObject(control_->done_event, kDeviceStopWaitMs);
    return 0;
}
