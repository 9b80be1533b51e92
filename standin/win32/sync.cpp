// Events, waits, threads, Sleep, the tick count and the per-thread last error.
#include "standin/fakes/controls_state.h"
#include "standin/win32/kernel_objects.h"
#include "standin/fakes/standin_control.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace standin {
namespace {

// One open handle: its object, and the serial number of the opening, so that
// a value handed out again is told apart from the opening it once named.
struct OpenHandle {
    // Shared with every other holder, so removing the handle does not end the object while a call
    // still uses it.
    std::shared_ptr<KernelObject> object;
    uint64_t serial;
};
// Guards table(), free_values(), closed_value_uses(), g_next_serial and g_next_handle.
// CreateEventA and OpenEventA take it inside kernel_lock, so that is the lock order.
std::mutex g_table_lock;
std::map<uintptr_t, OpenHandle>& table() {
    static auto* t = new std::map<uintptr_t, OpenHandle>;
    return *t;
}
// Starts at 1 so that 0 from handle_serial can mean "not open".
uint64_t g_next_serial = 1;
constexpr uintptr_t kFirstHandle = 0x100;
// Grows by 4 from 0x100, so fresh values are 0x100, 0x104, 0x108, and so on.
uintptr_t g_next_handle = kFirstHandle;
// Closed values, handed out again lowest first, as Windows reuses them.
std::set<uintptr_t>& free_values() {
    static auto* f = new std::set<uintptr_t>;
    return *f;
}
// Calls made on values that were not open, since the last clear.
std::vector<std::string>& closed_value_uses() {
    static auto* v = new std::vector<std::string>;
    return *v;
}
// Set by note_entered and used as the label in closed-value records; it is "" until a thread first
// sets it.
thread_local const char* t_entered_function = "";

void note_closed_value_use(const char* what, uintptr_t value) {
    char line[128];
    std::snprintf(line, sizeof line, "%s(0x%llx)", what, (unsigned long long)value);
    // snprintf truncates the line to 127 characters; a record reads like "CloseHandle(0x104)".
    closed_value_uses().push_back(line);  // g_table_lock is held
}

thread_local DWORD t_last_error = 0;

struct Event : KernelObject {
    bool manual_reset;
    bool state;
    Event(bool manual, bool initial) : manual_reset(manual), state(initial) {}
    bool signalled() const override { return state; }
    // An auto-reset event is cleared by the wait that it satisfies; a manual-reset one stays set.
    // state is read and written under kernel_lock.
    void consume() override {
        if (!manual_reset) state = false;
    }
    bool waitable() const override { return true; }
};

// Named events: one object per name for as long as a handle to it is open.
std::map<std::string, std::weak_ptr<Event>>& named_events() {
    static auto* m = new std::map<std::string, std::weak_ptr<Event>>;
    return *m;
}

struct Thread : KernelObject {
    bool ended = false;
    // Stays STILL_ACTIVE until the routine returns. It is written together with ended under
    // kernel_lock.
    DWORD exit_code = STILL_ACTIVE;
    bool signalled() const override { return ended; }
    bool waitable() const override { return true; }
};

// Shared by CreateThread and by GetCurrentThreadId for threads it did not create, so no two
// threads get the same id.
std::atomic<DWORD> g_next_thread_id{1000};
thread_local DWORD t_thread_id = 0;
// The process a thread acts as (act_as_process); 0: this one.
thread_local DWORD t_process_id = 0;

}  // namespace

// One lock for every waitable state. kernel_changed is notified after any object becomes
// signalled, and each waiter then rechecks all of its objects.
std::mutex& kernel_lock() {
    static auto* m = new std::mutex;
    return *m;
}

std::condition_variable& kernel_changed() {
    static auto* c = new std::condition_variable;
    return *c;
}

// Reuses the lowest closed value if there is one. The serial grows on every insert, so a reused
// value gets a new serial: open 0x100 and 0x104, close 0x100, and the next insert gets 0x100 again
// with serial 3.
HANDLE insert_handle(std::shared_ptr<KernelObject> object) {
    std::lock_guard<std::mutex> guard(g_table_lock);
    uintptr_t value;
    if (!free_values().empty()) {
        value = *free_values().begin();
        free_values().erase(free_values().begin());
    } else {
        value = g_next_handle;
        g_next_handle += 4;
    }
    table()[value] = OpenHandle{std::move(object), g_next_serial++};
    return reinterpret_cast<HANDLE>(value);
}

// Unlike find_handle, a value that is not open is not recorded.
std::shared_ptr<KernelObject> peek_handle(HANDLE handle) {
    std::lock_guard<std::mutex> guard(g_table_lock);
    auto it = table().find(reinterpret_cast<uintptr_t>(handle));
    return it == table().end() ? nullptr : it->second.object;
}

uint64_t handle_serial(HANDLE handle) {
    std::lock_guard<std::mutex> guard(g_table_lock);
    auto it = table().find(reinterpret_cast<uintptr_t>(handle));
    return it == table().end() ? 0 : it->second.serial;
}

// A value that is not open is recorded under the function last passed to note_entered on this
// thread.
std::shared_ptr<KernelObject> find_handle(HANDLE handle) {
    std::lock_guard<std::mutex> guard(g_table_lock);
    auto it = table().find(reinterpret_cast<uintptr_t>(handle));
    if (it != table().end()) return it->second.object;
    note_closed_value_use(t_entered_function, reinterpret_cast<uintptr_t>(handle));
    return nullptr;
}

std::shared_ptr<KernelObject> remove_handle(HANDLE handle) {
    std::lock_guard<std::mutex> guard(g_table_lock);
    auto it = table().find(reinterpret_cast<uintptr_t>(handle));
    if (it == table().end()) {
        note_closed_value_use(t_entered_function, reinterpret_cast<uintptr_t>(handle));
        return nullptr;
    }
    std::shared_ptr<KernelObject> object = std::move(it->second.object);
    table().erase(it);
    // The value can be handed out again from now on, even while the returned object lives on.
    free_values().insert(reinterpret_cast<uintptr_t>(handle));
    return object;
}

void note_entered(const char* function) { t_entered_function = function; }

std::vector<std::string> closed_handle_uses() {
    std::lock_guard<std::mutex> guard(g_table_lock);
    return closed_value_uses();
}

void clear_closed_handle_uses() {
    std::lock_guard<std::mutex> guard(g_table_lock);
    closed_value_uses().clear();
}

// The same per-thread slot that SetLastError and GetLastError use.
void set_error(DWORD error) { t_last_error = error; }

// A request's event closed before the request ended is the owner's fault: on
// Windows the value may already name another object, which the end would signal.
void signal_event_locked(HANDLE handle) {
    // Labels the closed-value record that find_handle makes when the event's handle is already
    // closed.
    note_entered("the end of a request signalling its event");
    auto event = std::dynamic_pointer_cast<Event>(find_handle(handle));
    if (event) event->state = true;
}

// Works through the object itself, so it still signals an event whose handle has been closed.
// Objects that are not events are ignored.
void signal_event_object(const std::shared_ptr<KernelObject>& object) {
    auto event = std::dynamic_pointer_cast<Event>(object);
    if (!event) return;
    {
        std::lock_guard<std::mutex> guard(kernel_lock());
        event->state = true;
    }
    // Waiters are woken after the lock is released.
    kernel_changed().notify_all();
}

void reset_event_locked(HANDLE handle) {
    auto event = std::dynamic_pointer_cast<Event>(find_handle(handle));
    if (event) event->state = false;
}

size_t open_handle_count() {
    std::lock_guard<std::mutex> guard(g_table_lock);
    return table().size();
}

// Uses peek_handle, so checking a closed value is not recorded.
bool handle_open(HANDLE handle) { return peek_handle(handle) != nullptr; }

// Passing 0 makes the thread report the real process id again.
void act_as_process(DWORD process_id) { t_process_id = process_id; }

}  // namespace standin

using namespace standin;

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
    // Recorded before enter(), so even a creation made to fail is recorded.
    record_event_creation(name, manual_reset, initial_state);
    DWORD error;
    if (enter("CreateEventA", &error)) {
        set_error(error);
        return nullptr;
    }
    if (name == nullptr) {
        set_error(ERROR_SUCCESS);
        return insert_handle(std::make_shared<Event>(manual_reset != FALSE, initial_state != FALSE));
    }
    std::lock_guard<std::mutex> guard(kernel_lock());
    // operator[] inserts an empty weak_ptr for a new name, and lock() on it gives null, so a new
    // event is made. For an existing live event, manual_reset and initial_state are ignored and a
    // new handle to it is returned.
    std::shared_ptr<Event> event = named_events()[name].lock();
    if (event) {
        set_error(ERROR_ALREADY_EXISTS);
    } else {
        event = std::make_shared<Event>(manual_reset != FALSE, initial_state != FALSE);
        named_events()[name] = event;
        set_error(ERROR_SUCCESS);
    }
    return insert_handle(event);
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
    DWORD error;
    if (enter("OpenEventA", &error)) {
        set_error(error);
        return nullptr;
    }
    if (name == nullptr) {
        set_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Held while the name is looked up and the handle inserted, so CloseHandle cannot prune the
    // event in between.
    std::lock_guard<std::mutex> guard(kernel_lock());
    auto it = named_events().find(name);
    std::shared_ptr<Event> event = it == named_events().end() ? nullptr : it->second.lock();
    if (!event) {
        set_error(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return insert_handle(event);
}

static BOOL set_event_state(const char* function, HANDLE handle, bool state) {
    DWORD error;
    if (enter(function, &error)) {
        set_error(error);
        return FALSE;
    }
    std::shared_ptr<Event> event = find_as<Event>(handle);
    if (!event) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> guard(kernel_lock());
        event->state = state;
    }
    // Only setting can satisfy a wait, so only then are waiters woken.
    if (state) kernel_changed().notify_all();
    return TRUE;
}

BOOL SetEvent(HANDLE event) { return set_event_state("SetEvent", event, true); }
BOOL ResetEvent(HANDLE event) { return set_event_state("ResetEvent", event, false); }

BOOL CloseHandle(HANDLE handle) {
    DWORD error;
    if (enter("CloseHandle", &error)) {
        set_error(error);
        return FALSE;
    }
    std::shared_ptr<KernelObject> object = remove_handle(handle);
    if (!object) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // closing() is called before this reference is dropped.
    object->closing();
    // Dropped so the weak_ptr expires when this was the last reference, letting the pruning below
    // remove the name. An event still held elsewhere, such as by a running wait, keeps its name
    // until a later CloseHandle.
    object.reset();
    // A named event disappears with its last handle.
    std::lock_guard<std::mutex> guard(kernel_lock());
    for (auto it = named_events().begin(); it != named_events().end();)
        it = it->second.expired() ? named_events().erase(it) : std::next(it);
    return TRUE;
}

static DWORD wait_for(const char* function, DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
    DWORD error;
    if (enter(function, &error)) {
        set_error(error);
        return WAIT_FAILED;
    }
    // MAXIMUM_WAIT_OBJECTS bounds count; zero handles or a null array are refused.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        set_error(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<KernelObject>> objects;
    for (DWORD i = 0; i < count; ++i) {
        // Each handle is checked before waiting, and one bad handle fails the whole wait. The
        // shared_ptrs keep the objects alive if a handle is closed during the wait.
        std::shared_ptr<KernelObject> object = find_handle(handles[i]);
        if (!object || !object->waitable()) {
            set_error(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }
    // The wait length may be changed by effective_wait before the deadline is fixed.
    ms = effective_wait(ms);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> guard(kernel_lock());
    bool timed_out = false;
    for (;;) {
        if (wait_all) {
            // Nothing is consumed unless every object is signalled at the same check, so an
            // auto-reset event is not cleared for a wait-all that cannot finish yet.
            bool all = std::all_of(objects.begin(), objects.end(),
                                   [](const std::shared_ptr<KernelObject>& o) { return o->signalled(); });
            if (all) {
                for (auto& o : objects) o->consume();
                return WAIT_OBJECT_0;
            }
        } else {
            // The lowest signalled index wins and only that object is consumed.
            for (DWORD i = 0; i < count; ++i) {
                if (objects[i]->signalled()) {
                    objects[i]->consume();  // only the lowest signalled one
                    return WAIT_OBJECT_0 + i;
                }
            }
        }
        // After a timeout the objects are checked once more, so one signalled right at the
        // deadline still counts. With ms 0: check, wait_until times out at once, check again,
        // WAIT_TIMEOUT.
        if (timed_out) return WAIT_TIMEOUT;
        if (ms == INFINITE)
            kernel_changed().wait(guard);
        else
            timed_out = kernel_changed().wait_until(guard, deadline) == std::cv_status::timeout;
    }
}

DWORD WaitForSingleObject(HANDLE object, DWORD ms) { return wait_for("WaitForSingleObject", 1, &object, FALSE, ms); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
    return wait_for("WaitForMultipleObjects", count, handles, wait_all, ms);
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD,
                    LPDWORD thread_id) {
    DWORD error;
    if (enter("CreateThread", &error)) {
        set_error(error);
        return nullptr;
    }
    auto thread = std::make_shared<Thread>();
    DWORD id = g_next_thread_id++;
    if (thread_id) *thread_id = id;
    HANDLE handle = insert_handle(thread);
    // The lambda holds its own reference, so the Thread object outlives a CloseHandle of its
    // handle; the stack size and flags are not used.
    std::thread([thread, routine, parameter, id, process_id = t_process_id] {
        t_thread_id = id;
        t_process_id = process_id;  // a thread belongs to the process that starts it
        DWORD code = routine(parameter);
        {
            std::lock_guard<std::mutex> guard(kernel_lock());
            thread->exit_code = code;
            thread->ended = true;
        }
        // Wakes any wait on the thread's handle.
        kernel_changed().notify_all();
    }).detach();
    return handle;
}

// There is no enter() hook here. While the thread runs, the code read is STILL_ACTIVE.
BOOL GetExitCodeThread(HANDLE handle, LPDWORD exit_code) {
    std::shared_ptr<Thread> thread = find_as<Thread>(handle);
    if (!thread) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(kernel_lock());
    *exit_code = thread->exit_code;
    return TRUE;
}

DWORD GetCurrentThreadId() {
    // A thread not started by CreateThread gets its id on its first call.
    if (t_thread_id == 0) t_thread_id = g_next_thread_id++;
    return t_thread_id;
}

DWORD GetCurrentProcessId() { return t_process_id != 0 ? t_process_id : (DWORD)::getpid(); }

void Sleep(DWORD ms) {
    DWORD error;
    // The result of enter() is ignored, so an injected failure does not stop the sleep.
    enter("Sleep", &error);  // counted and hooked; Sleep cannot fail
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

ULONGLONG GetTickCount64() {
    using namespace std::chrono;
    // Steady-clock milliseconds plus tick_count_advance(), so the count never goes back with the
    // wall clock.
    return (ULONGLONG)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() +
           standin::tick_count_advance();
}

// Keeps the low 32 bits, so the count wraps to 0 about every 49.7 days.
DWORD GetTickCount() { return (DWORD)GetTickCount64(); }
