// The Service Control Manager's side of a service process: the dispatcher,
// handler registration and status reports, driven by a test through
// standin::ScmProcess.
#include "standin/fakes/controls_state.h"
#include "standin/win32/kernel_objects.h"
#include "standin/fakes/standin_control.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace standin {

// Shared between the caller of control() and the dispatcher thread; `answered` changes only under
// the state's lock. The default result stands when no handler was registered or the dispatcher
// ended first.
struct ControlRequest {
    DWORD code;
    bool answered = false;
    DWORD result = ERROR_SERVICE_NOT_ACTIVE;
};

// `statuses` keeps every SetServiceStatus report in order. One condition variable serves every
// wait. `dispatching` and `dispatcher_done` bracket the period in which control() accepts
// requests.
struct ScmProcess::State {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<SERVICE_STATUS> statuses;
    std::string service_name;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPVOID context = nullptr;
    std::deque<std::shared_ptr<ControlRequest>> requests;
    bool dispatching = false;
    bool dispatcher_done = false;
    bool process_done = false;
    int exit_code = -1;
    std::thread process_thread;
};

namespace {

// Guards only g_waiting and g_dispatching; fields inside a State are guarded by that State's own
// lock.
std::mutex g_scm_lock;
// The process the next StartServiceCtrlDispatcherA connects to.
std::shared_ptr<ScmProcess::State> g_waiting;
// The process whose dispatcher runs now.
std::shared_ptr<ScmProcess::State> g_dispatching;

}  // namespace

ScmProcess::ScmProcess(std::function<int()> process_main) : state_(std::make_shared<State>()) {
    {
        std::lock_guard<std::mutex> guard(g_scm_lock);
        // Set before the process thread starts, so the dispatcher call in process_main finds this
        // state. A newer ScmProcess replaces any still-waiting one.
        g_waiting = state_;
    }
    std::shared_ptr<State> state = state_;
    state_->process_thread = std::thread([state, process_main] {
        int code = process_main();
        {
            std::lock_guard<std::mutex> guard(g_scm_lock);
            // A process that returns without dispatching stops being the waiting one, so a later
            // dispatcher call fails to connect rather than attaching to a finished process.
            if (g_waiting == state) g_waiting.reset();
        }
        std::lock_guard<std::mutex> guard(state->lock);
        state->process_done = true;
        state->exit_code = code;
        state->changed.notify_all();
    });
}

ScmProcess::~ScmProcess() {
    // A test that gave up early still ends its service before the join.
    if (!wait_for_exit(0)) control(SERVICE_CONTROL_STOP);
    if (state_->process_thread.joinable()) state_->process_thread.join();
}

// True if any report so far had the wanted state, not just the latest. A service that went RUNNING
// then STOPPED still satisfies RUNNING.
bool ScmProcess::wait_for_state(DWORD wanted, DWORD timeout_ms) {
    std::unique_lock<std::mutex> guard(state_->lock);
    return state_->changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
        for (const SERVICE_STATUS& s : state_->statuses)
            if (s.dwCurrentState == wanted) return true;
        return false;
    });
}

bool ScmProcess::wait_for_handler(DWORD timeout_ms) {
    std::unique_lock<std::mutex> guard(state_->lock);
    // Also wakes when the process ends, so a service that never registers does not cost the full
    // timeout. The result is true only if a handler exists.
    return state_->changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                    [&] { return state_->handler != nullptr || state_->process_done; }) &&
           state_->handler != nullptr;
}

// Blocks with no timeout until the dispatcher answers. It returns ERROR_SERVICE_NOT_ACTIVE at once
// before the dispatcher starts or after it has ended.
DWORD ScmProcess::control(DWORD code) {
    auto request = std::make_shared<ControlRequest>();
    request->code = code;
    std::unique_lock<std::mutex> guard(state_->lock);
    if (!state_->dispatching || state_->dispatcher_done) return ERROR_SERVICE_NOT_ACTIVE;
    state_->requests.push_back(request);
    state_->changed.notify_all();
    state_->changed.wait(guard, [&] { return request->answered; });
    return request->result;
}

std::vector<SERVICE_STATUS> ScmProcess::statuses() {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->statuses;
}

bool ScmProcess::wait_for_exit(DWORD timeout_ms) {
    std::unique_lock<std::mutex> guard(state_->lock);
    return state_->changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                    [&] { return state_->process_done; });
}

int ScmProcess::exit_code() {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->exit_code;
}

}  // namespace standin

using namespace standin;

// Runs the first service of the table on a service thread and delivers
// controls to its handler on the calling thread. Returns once the service
// thread has ended (Windows returns once the service reported SERVICE_STOPPED;
// waiting for the thread as well keeps a test's view of the process complete).
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
    DWORD error;
    if (enter("StartServiceCtrlDispatcherA", &error)) {
        set_error(error);
        return FALSE;
    }
    std::shared_ptr<ScmProcess::State> state;
    {
        std::lock_guard<std::mutex> guard(g_scm_lock);
        // Swapping claims the waiting state, so each ScmProcess serves at most one dispatcher. A
        // second call finds nothing and fails to connect.
        state.swap(g_waiting);
        if (state) g_dispatching = state;
    }
    if (!state) {
        set_error(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool service_ended = false;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->service_name = table[0].lpServiceName;
        state->dispatching = true;
    }
    LPSERVICE_MAIN_FUNCTIONA service_main = table[0].lpServiceProc;
    std::string name = table[0].lpServiceName;
    // The thread captures `name`, `state` and `service_ended` by reference; these live until the
    // join below. argv holds only the service name, with argc 1.
    std::thread service_thread([&, service_main] {
        LPSTR argv[] = {&name[0], nullptr};
        service_main(1, argv);
        std::lock_guard<std::mutex> guard(state->lock);
        service_ended = true;
        state->changed.notify_all();
    });
    std::unique_lock<std::mutex> guard(state->lock);
    for (;;) {
        state->changed.wait(guard, [&] { return service_ended || !state->requests.empty(); });
        // Queued requests are handled before the loop checks whether the service has ended, so the
        // loop exits only once the queue is empty and the service thread is done.
        if (!state->requests.empty()) {
            std::shared_ptr<ControlRequest> request = state->requests.front();
            state->requests.pop_front();
            // The handler is read fresh for each request, so requests made before registration are
            // answered with ERROR_SERVICE_NOT_ACTIVE.
            LPHANDLER_FUNCTION_EX handler = state->handler;
            LPVOID context = state->context;
            DWORD result = ERROR_SERVICE_NOT_ACTIVE;
            if (handler) {
                // The lock is released while the handler runs, because the handler may call
                // SetServiceStatus or RegisterServiceCtrlHandlerExA, which take this lock.
                guard.unlock();
                result = handler(request->code, 0, nullptr, context);
                guard.lock();
            }
            request->result = result;
            request->answered = true;
            state->changed.notify_all();
            continue;
        }
        break;
    }
    // From here on, control() returns at once. Any leftover request is released with its default
    // result.
    state->dispatcher_done = true;
    for (auto& request : state->requests) request->answered = true;
    state->requests.clear();
    state->changed.notify_all();
    guard.unlock();
    // The join happens outside the lock; the service thread has already set service_ended, so it
    // only has to finish unwinding.
    service_thread.join();
    std::lock_guard<std::mutex> scm_guard(g_scm_lock);
    // The state is cleared only if it is still the one dispatching.
    if (g_dispatching == state) g_dispatching.reset();
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR service_name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
    DWORD error;
    if (enter("RegisterServiceCtrlHandlerExA", &error)) {
        set_error(error);
        return nullptr;
    }
    std::shared_ptr<ScmProcess::State> state;
    {
        std::lock_guard<std::mutex> guard(g_scm_lock);
        state = g_dispatching;
    }
    // Registration works only while a dispatcher is running, and only for the exact,
    // case-sensitive name from its table.
    if (!state || service_name == nullptr || handler == nullptr) {
        set_error(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->service_name != service_name) {
        set_error(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    state->handler = handler;
    state->context = context;
    state->changed.notify_all();
    // The handle is the State pointer itself; SetServiceStatus casts it back.
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(state.get());
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
    DWORD error;
    if (enter("SetServiceStatus", &error)) {
        set_error(error);
        return FALSE;
    }
    if (handle == nullptr || status == nullptr) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto* state = reinterpret_cast<ScmProcess::State*>(handle);
    std::string service_name;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        // Every report is appended, repeats included.
        state->statuses.push_back(*status);
        service_name = state->service_name;
    }
    // The database note is made outside the state lock. The process id is 0 for SERVICE_STOPPED
    // and the current process otherwise.
    scm_database_note_status(service_name, status->dwCurrentState,
                             status->dwCurrentState == SERVICE_STOPPED ? 0 : GetCurrentProcessId());
    // This notify comes after the database note, so a waiter woken by it finds the database
    // already updated.
    std::lock_guard<std::mutex> guard(state->lock);
    state->changed.notify_all();
    return TRUE;
}
