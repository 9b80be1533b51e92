#include "log/event_log.h"

#include "log/address_text.h"
#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

namespace {

struct PendingEvent {
    EventId id;
    WORD level;
    std::vector<std::string> inserts;
};

// What the writer thread shares with the callers. Never freed: a writer that
// outlives the close (a ReportEvent that does not return) still finds it.
struct EventWriter {
    std::mutex lock;
    std::deque<PendingEvent> queue;
    bool open = false;     // reports are taken
    bool stopping = false;  // the writer ends once the queue is empty
    HANDLE source = nullptr;
    std::condition_variable wake;  // something was queued, or the stop
    HANDLE thread = nullptr;
    bool failure_logged = false;
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> dropped{0};
};

EventWriter& writer() {
    static auto* w = new EventWriter;
    return *w;
}

const EventDescription* description_of(EventId id) {
    for (const EventDescription& d : event_descriptions())
        if (d.id == id) return &d;
    return nullptr;
}

bool write_one(EventWriter& w, const PendingEvent& event) {
    std::vector<const char*> strings;
    for (const std::string& s : event.inserts) strings.push_back(s.c_str());
    return ReportEventA(w.source, event.level, 0, static_cast<DWORD>(event.id), nullptr,
                        static_cast<WORD>(strings.size()), 0, strings.empty() ? nullptr : strings.data(),
                        nullptr) != FALSE;
}

DWORD WINAPI writer_routine(LPVOID) {
    EventWriter& w = writer();
    for (;;) {
        PendingEvent event{EventId::service_started, 0, {}};
        {
            std::unique_lock<std::mutex> guard(w.lock);
            w.wake.wait(guard, [&] { return !w.queue.empty() || w.stopping; });
            if (w.queue.empty()) return 0;  // stopping, and all written
            event = std::move(w.queue.front());
            w.queue.pop_front();
        }
        if (write_one(w, event)) {
            ++w.written;
            continue;
        }
        const DWORD error = GetLastError();
        ++w.failed;
        bool first;
        {
            std::lock_guard<std::mutex> guard(w.lock);
            first = !w.failure_logged;
            w.failure_logged = true;
        }
        if (first)
            log_report("ERR", "event_writer", __LINE__,
                       "an event cannot be written to the Windows Event Log (error %lu): event %lu lost; the "
                       "count of further losses is written at the stop\n",
                       (unsigned long)error, (unsigned long)event.id);
    }
}

void enqueue(EventId id, const std::vector<std::string>& inserts) {
    const EventDescription* d = description_of(id);
    if (d == nullptr) return;
    PendingEvent event{id, d->level, inserts};
    event.inserts.resize(d->inserts);  // the message table expects exactly these
    EventWriter& w = writer();
    {
        std::lock_guard<std::mutex> guard(w.lock);
        if (!w.open) return;
        if (w.queue.size() >= kEventQueueLength) {
            ++w.dropped;
            return;
        }
        w.queue.push_back(std::move(event));
    }
    w.wake.notify_one();
}

// ---- the client throttle ------------------------------------------------------------

ULONGLONG default_clock() { return GetTickCount64(); }
std::atomic<report_clock> g_clock{&default_clock};

// Per address: how many events in its interval, how many were suppressed.
// Over all addresses, one more cap, so that many addresses cannot flood
// either. A full table gives the slot followed longest to a new address
// (its count is queued first).
class ClientEventThrottle {
public:
    // True when the event may be written; queues due counts before.
    bool admit(uint32_t address) {
        std::vector<PendingCount> due;
        bool admitted;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const ULONGLONG now = g_clock.load()();
            roll_all(now, false, &due);
            Slot* slot = find_or_take(address, now, &due);
            if (all_in_interval_ >= kAllClientEventsPerInterval) {
                ++all_suppressed_;
                admitted = false;
            } else if (slot->events >= kClientEventsPerInterval) {
                ++slot->suppressed;
                admitted = false;
            } else {
                ++slot->events;
                ++all_in_interval_;
                admitted = true;
            }
        }
        queue_counts(due);
        return admitted;
    }

    void flush(bool everything) {
        std::vector<PendingCount> due;
        {
            std::lock_guard<std::mutex> guard(lock_);
            roll_all(g_clock.load()(), everything, &due);
        }
        queue_counts(due);
    }

private:
    struct Slot {
        bool used = false;
        uint32_t address = 0;
        ULONGLONG since = 0;
        unsigned events = 0;
        uint64_t suppressed = 0;
    };
    struct PendingCount {
        std::string who;
        uint64_t count;
    };

    static void queue_counts(const std::vector<PendingCount>& due) {
        char count[24];
        char seconds[24];
        std::snprintf(seconds, sizeof seconds, "%llu", (unsigned long long)(kReportThrottleIntervalMs / 1000));
        for (const PendingCount& c : due) {
            std::snprintf(count, sizeof count, "%llu", (unsigned long long)c.count);
            enqueue(EventId::client_events_suppressed, {c.who, count, seconds});
        }
    }

    void take_count(Slot* slot, std::vector<PendingCount>* due) {
        if (slot->suppressed != 0) due->push_back(PendingCount{ipv4_text(slot->address), slot->suppressed});
        *slot = Slot();
    }

    void roll_all(ULONGLONG now, bool everything, std::vector<PendingCount>* due) {
        for (Slot& slot : slots_)
            if (slot.used && (everything || now - slot.since >= kReportThrottleIntervalMs)) take_count(&slot, due);
        if (everything || now - all_since_ >= kReportThrottleIntervalMs) {
            if (all_suppressed_ != 0) due->push_back(PendingCount{"all clients", all_suppressed_});
            all_suppressed_ = 0;
            all_in_interval_ = 0;
            all_since_ = now;
        }
    }

    Slot* find_or_take(uint32_t address, ULONGLONG now, std::vector<PendingCount>* due) {
        Slot* free_slot = nullptr;
        Slot* oldest = &slots_[0];
        for (Slot& slot : slots_) {
            if (slot.used && slot.address == address) return &slot;
            if (!slot.used && free_slot == nullptr) free_slot = &slot;
            if (slot.since < oldest->since) oldest = &slot;
        }
        Slot* slot = free_slot;
        if (slot == nullptr) {
            take_count(oldest, due);
            slot = oldest;
        }
        slot->used = true;
        slot->address = address;
        slot->since = now;
        return slot;
    }

    std::mutex lock_;
    Slot slots_[kReportThrottleAddresses];
    ULONGLONG all_since_ = 0;
    unsigned all_in_interval_ = 0;
    uint64_t all_suppressed_ = 0;
};

ClientEventThrottle& client_throttle() {
    static auto* t = new ClientEventThrottle;
    return *t;
}

}  // namespace

const std::vector<EventDescription>& event_descriptions() {
    static const std::vector<EventDescription> all = {
        {EventId::service_started, EVENTLOG_INFORMATION_TYPE, 2},
        {EventId::service_stopped, EVENTLOG_INFORMATION_TYPE, 1},
        {EventId::client_refused, EVENTLOG_WARNING_TYPE, 2},
        {EventId::client_events_suppressed, EVENTLOG_WARNING_TYPE, 3},
        {EventId::device_plugged_in, EVENTLOG_INFORMATION_TYPE, 5},
        {EventId::device_unplugged, EVENTLOG_INFORMATION_TYPE, 8},
        {EventId::device_refused, EVENTLOG_WARNING_TYPE, 5},
        {EventId::policy_value_unusable, EVENTLOG_ERROR_TYPE, 2},
        {EventId::policy_change_applied, EVENTLOG_INFORMATION_TYPE, 2},
        {EventId::status_pipe_unavailable, EVENTLOG_ERROR_TYPE, 3},
    };
    return all;
}

bool event_log_open() {
    EventWriter& w = writer();
    {
        std::lock_guard<std::mutex> guard(w.lock);
        if (w.open || w.thread != nullptr) return w.open;  // open, or a writer of an earlier open still running
    }
    HANDLE source = RegisterEventSourceA(nullptr, kEventSourceName);
    if (source == nullptr) {
        log_report("ERR", "event_log_open", __LINE__,
                   "the Windows Event Log source %s cannot be opened (error %lu): no events are written\n",
                   kEventSourceName, (unsigned long)GetLastError());
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(w.lock);
        w.source = source;
        w.stopping = false;
        w.failure_logged = false;
    }
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &writer_routine, nullptr, 0, &id);
    if (thread == nullptr) {
        log_report("ERR", "event_log_open", __LINE__,
                   "the Windows Event Log writer cannot start (error %lu): no events are written\n",
                   (unsigned long)GetLastError());
        std::lock_guard<std::mutex> guard(w.lock);
        w.source = nullptr;
        DeregisterEventSource(source);
        return false;
    }
    std::lock_guard<std::mutex> guard(w.lock);
    w.thread = thread;
    w.open = true;
    return true;
}

void event_log_close() {
    event_throttle_flush(true);
    EventWriter& w = writer();
    {
        std::lock_guard<std::mutex> guard(w.lock);
        if (!w.open) return;
        w.open = false;
        w.stopping = true;
    }
    w.wake.notify_one();
    const bool ended = WaitForSingleObject(w.thread, kEventCloseWaitMs) == WAIT_OBJECT_0;
    size_t left;
    {
        std::lock_guard<std::mutex> guard(w.lock);
        left = w.queue.size();
        w.queue.clear();  // a writer still inside ReportEvent takes nothing more
    }
    const EventLogCounts counts = event_log_counts();
    if (counts.failed + counts.dropped + left != 0)
        log_report("ERR", "event_log_close", __LINE__,
                   "events not written to the Windows Event Log: %llu failed, %llu dropped (queue full), %llu "
                   "left at the stop\n",
                   (unsigned long long)counts.failed, (unsigned long long)counts.dropped, (unsigned long long)left);
    if (!ended) return;  // the writer keeps its source: it may still use it
    CloseHandle(w.thread);
    DeregisterEventSource(w.source);
    std::lock_guard<std::mutex> guard(w.lock);
    w.thread = nullptr;
    w.source = nullptr;
}

void report_event(EventId id, const std::vector<std::string>& inserts) { enqueue(id, inserts); }

void report_client_event(EventId id, uint32_t client_address, const std::vector<std::string>& inserts) {
    {
        EventWriter& w = writer();
        std::lock_guard<std::mutex> guard(w.lock);
        if (!w.open) return;
    }
    if (client_throttle().admit(client_address)) enqueue(id, inserts);
}

void event_throttle_flush(bool everything) { client_throttle().flush(everything); }

void event_throttle_set_clock(report_clock clock) { g_clock = clock != nullptr ? clock : &default_clock; }

EventLogCounts event_log_counts() {
    EventWriter& w = writer();
    return EventLogCounts{w.written.load(), w.failed.load(), w.dropped.load()};
}
