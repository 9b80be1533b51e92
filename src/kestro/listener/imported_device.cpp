#include "kestro/listener/imported_device.h"

#include "policy_registry/policy_registry.h"
#include "kestro/listener/shared_connection.h"
#include "protocol/session/import_session.h"

#include <memory>

namespace {

// Everything the worker uses, owned by the worker: it never reaches back into
// its device, which may be deleted before the worker ends.
struct WorkerContext {
    std::shared_ptr<DeviceControl> control;
    BusIdText bus_id;
    ConnectionRecord connection;
    SharedConnection::Ticket ticket;  // its place among the connection's devices
};

// Runs the session in the device's turn on its connection, and decides what the
// connection's next device gets: the stream as this session left it when that
// is a place where a session can start, a closed connection otherwise.
void run_session_in_turn(SharedConnection* share, SharedConnection::Ticket ticket, const char* bus_id,
                         DeviceControl* control) {
    const std::atomic<int32_t>* stop_flag = &control->stop_flag;
    if (!share->take_turn(ticket, stop_flag)) return;
    // A change of the policy while it waited: no request goes to a client the
    // policy in force no longer serves (its connection is closed).
    if (!admitted_under_policy_in_force(&control->admission)) {
        share->close_now();
        share->end_turn();
        return;
    }
    SessionEnd end = SessionEnd::broken;
    const DeviceRulesPolicy rules = read_device_rules();  // afresh for each device
    import_session(share->connection(), bus_id, stop_flag, &end, &rules, &control->admission);
    if (end == SessionEnd::relayed)
        share->mark_closed();  // the relay closed it
    else if (end == SessionEnd::broken)
        share->close_now();
    share->end_turn();
}

DWORD WINAPI worker_routine(LPVOID parameter) {
    std::unique_ptr<WorkerContext> context(static_cast<WorkerContext*>(parameter));
    DeviceControl& control = *context->control;
    SharedConnection* share = context->connection.share.get();
    if (share == nullptr) {
        const DeviceRulesPolicy rules = read_device_rules();
        import_session(context->connection.socket, context->bus_id.text, &control.stop_flag, nullptr, &rules,
                       &control.admission);
    } else {
        run_session_in_turn(share, context->ticket, context->bus_id.text, &control);
        share->leave(context->ticket);
    }
    control.finished = true;
    SetEvent(control.done_event);
    return 0;
}

}  // namespace

CURDPImportedDevice::CURDPImportedDevice(const AnnouncementRecord* announcement, const ConnectionRecord* connection)
    : CUImportedDeviceBase(announcement, connection) {}

CURDPImportedDevice::~CURDPImportedDevice() { stop(); }

int CURDPImportedDevice::start() {
    HANDLE done_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (done_event == nullptr) return 1;
    control_->done_event = done_event;

    auto* context = new WorkerContext{control_, bus_id_of(announcement_), connection_, 0};
    if (connection_.share) context->ticket = connection_.share->join();
    DWORD dwThreadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, &worker_routine, context, 0, &dwThreadId);
    if (thread == nullptr) {
        if (connection_.share) connection_.share->leave(context->ticket);
        delete context;
        CloseHandle(control_->done_event);
        control_->done_event = nullptr;
        return 1;
    }
    CloseHandle(thread);  // nobody joins the worker: the done event tells its end
    return 0;
}

int CURDPImportedDevice::stop() {
    note_stop(DeviceEnd::service_stopped);
    control_->stop_flag = 1;
    if (connection_.share) connection_.share->stop_flag_set();  // a worker waiting for its turn
    // The done event is auto-reset: once a stop has seen it, the worker has
    // ended and a later stop (the destructor's) has nothing to wait for.
    if (control_->done_event != nullptr && !worker_seen_ending_)
        worker_seen_ending_ = WaitForSingleObject(control_->done_event, kDeviceStopWaitMs) == WAIT_OBJECT_0;
    return 0;
}
