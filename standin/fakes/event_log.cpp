// The event log as the service writes to it: sources registered by name, and
// every event written recorded for the tests (there is no log to read back).
#include "standin/fakes/controls_state.h"
#include "standin/fakes/standin_control.h"
#include "standin/win32/kernel_objects.h"

#include <map>
#include <memory>
#include <mutex>

namespace standin {
namespace {

struct EventSource {
    std::string name;
};

// Sources are keyed by the same raw pointer that callers hold as their HANDLE, so a handle stays
// valid exactly as long as its entry is in the map. `events` is what tests read back, and `hook`
// runs at the start of every ReportEventA call.
struct EventLog {
    std::mutex lock;
    std::map<EventSource*, std::unique_ptr<EventSource>> sources;
    std::vector<RecordedEvent> events;
    std::function<void()> hook;
};

EventLog& event_log() {
    // The log is allocated once and never deleted, so calls made while other statics are being
    // destroyed still find it.
    static auto* log = new EventLog;
    return *log;
}

}  // namespace

// Only events and the hook are reset; registered sources survive, so a handle held across a clear
// still reports.
void event_log_clear() {
    EventLog& log = event_log();
    std::lock_guard<std::mutex> guard(log.lock);
    log.events.clear();
    log.hook = nullptr;
}

// Returns a copy taken under the lock, so a caller can read it while the service keeps reporting.
std::vector<RecordedEvent> recorded_events() {
    EventLog& log = event_log();
    std::lock_guard<std::mutex> guard(log.lock);
    return log.events;
}

unsigned event_sources_open() {
    EventLog& log = event_log();
    std::lock_guard<std::mutex> guard(log.lock);
    return static_cast<unsigned>(log.sources.size());
}

void set_report_event_hook(std::function<void()> hook) {
    EventLog& log = event_log();
    std::lock_guard<std::mutex> guard(log.lock);
    log.hook = std::move(hook);
}

}  // namespace standin

HANDLE RegisterEventSourceA(LPCSTR server_name, LPCSTR source_name) {
    DWORD injected;
    if (standin::enter("RegisterEventSourceA", &injected)) {
        standin::set_error(injected);
        return nullptr;
    }
    // Only the local log (null server) and a non-empty source name are accepted.
    if (server_name != nullptr || source_name == nullptr || *source_name == '\0') {
        standin::set_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    standin::EventLog& log = standin::event_log();
    std::lock_guard<std::mutex> guard(log.lock);
    auto source = std::make_unique<standin::EventSource>(standin::EventSource{source_name});
    // The EventSource's address becomes the handle. Ownership moves into the map, so the pointer
    // stays valid until DeregisterEventSource erases that entry.
    HANDLE handle = source.get();
    log.sources[source.get()] = std::move(source);
    return handle;
}

BOOL DeregisterEventSource(HANDLE event_log) {
    standin::EventLog& log = standin::event_log();
    std::lock_guard<std::mutex> guard(log.lock);
    // An unknown or already deregistered handle erases nothing and fails with
    // ERROR_INVALID_HANDLE. This call has no enter() failure injection.
    if (log.sources.erase(static_cast<standin::EventSource*>(event_log)) == 0) {
        standin::set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL ReportEventA(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID user_sid, WORD string_count,
                  DWORD data_size, LPCSTR* strings, LPVOID raw_data) {
    (void)category;
    (void)user_sid;
    (void)raw_data;
    // The hook is copied under the lock and run outside it, so it may call back into the log, such
    // as recorded_events, without deadlocking. It runs before the injected-failure check, so it
    // fires even for calls that then fail.
    std::function<void()> hook;
    {
        standin::EventLog& log = standin::event_log();
        std::lock_guard<std::mutex> guard(log.lock);
        hook = log.hook;
    }
    if (hook) hook();
    DWORD injected;
    if (standin::enter("ReportEventA", &injected)) {
        standin::set_error(injected);
        return FALSE;
    }
    // Raw data is not modelled: any non-zero data_size is rejected, and so is a positive string
    // count with no array.
    if ((string_count != 0 && strings == nullptr) || data_size != 0) {
        standin::set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    standin::EventLog& log = standin::event_log();
    std::lock_guard<std::mutex> guard(log.lock);
    auto source = log.sources.find(static_cast<standin::EventSource*>(event_log));
    if (source == log.sources.end()) {
        standin::set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    standin::RecordedEvent event{source->second->name, type, event_id, {}};
    // Null insert strings are recorded as empty. For example, string_count 2 with {"a", null}
    // records {"a", ""}.
    for (WORD i = 0; i < string_count; ++i) event.inserts.emplace_back(strings[i] != nullptr ? strings[i] : "");
    log.events.push_back(std::move(event));
    return TRUE;
}
