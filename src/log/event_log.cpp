#include "log/event_log.h"

#include "log/address_text.h"
#include "log/log.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

// Which part of the queue an event takes a place in: refusals and their
// counts each have a share of their own; the record may use any free place.
enum class QueuePart { record, refusals, counts };

struct PendingEvent {
    EventId id;
    WORD level;
    std::vector<std::string> inserts;
    QueuePart part;
};

// What the writer thread shares with the callers. Never freed: a writer that
// outlives the close (a ReportEvent that does not return) still finds it.
struct EventWriter {
    std::mutex lock;
    std::deque<PendingEvent> queue;
    size_t refusals_queued = 0;  // of the queue
    size_t counts_queued = 0;
    bool open = false;     // reports are taken
    bool stopping = false;  // the writer ends once the queue is empty
    HANDLE source = nullptr;
    std::condition_variable wake;  // something was queued, or the stop
    HANDLE thread = nullptr;
    bool failure_logged = false;
    std::atomic<uint64_t> queued{0};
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
        PendingEvent event{EventId::service_started, 0, {}, QueuePart::record};
        {
            std::unique_lock<std::mutex> guard(w.lock);
            w.wake.wait(guard, [&] { return !w.queue.empty() || w.stopping; });
            if (w.queue.empty()) return 0;  // stopping, and all written
            event = std::move(w.queue.front());
            w.queue.pop_front();
            if (event.part == QueuePart::refusals) --w.refusals_queued;
            if (event.part == QueuePart::counts) --w.counts_queued;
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

// Queues an event. Clients' refusals, and their counts, fill at most their
// shares of the queue, so that the record (devices plugged in and unplugged,
// the service's and the administrator's events) always finds room.
void enqueue(EventId id, const std::vector<std::string>& inserts, QueuePart part) {
    const EventDescription* d = description_of(id);
    if (d == nullptr) return;
    PendingEvent event{id, d->level, inserts, part};
    event.inserts.resize(d->inserts);  // the message table expects exactly these
    EventWriter& w = writer();
    {
        std::lock_guard<std::mutex> guard(w.lock);
        if (!w.open) return;
        if (w.queue.size() >= kEventQueueLength ||
            (part == QueuePart::refusals && w.refusals_queued >= kRefusalEventQueueShare) ||
            (part == QueuePart::counts && w.counts_queued >= kCountEventQueueShare)) {
            ++w.dropped;
            return;
        }
        w.queue.push_back(std::move(event));
        if (part == QueuePart::refusals) ++w.refusals_queued;
        if (part == QueuePart::counts) ++w.counts_queued;
        ++w.queued;
    }
    w.wake.notify_one();
}

// ---- the client throttle ------------------------------------------------------------

ULONGLONG default_clock() { return GetTickCount64(); }
std::atomic<report_clock> g_clock{&default_clock};

constexpr ClientBudgetLimits kEventLimits{kReportThrottleIntervalMs, kClientEventsPerInterval, kClientEventsReserved,
                                          kAllClientEventsPerInterval, kEventThrottleAddresses};

// The events of client refusals, held to each address's share (the rules are
// client_budget.h's); what is not written goes out as counts (2001), each with
// its address, once the interval is over.
class ClientEventThrottle {
public:
    ClientEventThrottle() : budget_(kEventLimits) {}

    // True when the event may be written; queues the counts that are due before.
    bool admit(uint32_t address) {
        std::vector<ClientCount> due;
        bool admitted;
        {
            std::lock_guard<std::mutex> guard(lock_);
            admitted = budget_.admit(address, g_clock.load()(), &due);
        }
        queue_counts(due);
        return admitted;
    }

    void flush(bool everything) {
        std::vector<ClientCount> due;
        {
            std::lock_guard<std::mutex> guard(lock_);
            budget_.roll(g_clock.load()(), everything, &due);
        }
        queue_counts(due);
    }

private:
    static void queue_counts(const std::vector<ClientCount>& due) {
        const std::string seconds = std::to_string(kReportThrottleIntervalMs / 1000);
        for (const ClientCount& c : due)
            enqueue(EventId::client_events_suppressed,
                    {c.followed ? ipv4_text(c.address) : kBeyondFollowedClients, std::to_string(c.count), seconds},
                    QueuePart::counts);
    }

    std::mutex lock_;
    ClientBudget budget_;
};

ClientEventThrottle& client_throttle() {
    static auto* t = new ClientEventThrottle;
    return *t;
}

}  // namespace

const std::vector<EventDescription>& event_descriptions() {
    static const std::vector<EventDescription> all = {
        {EventId::service_started, EVENTLOG_INFORMATION_TYPE, 6},
        {EventId::service_stopped, EVENTLOG_INFORMATION_TYPE, 1},
        {EventId::client_refused, EVENTLOG_WARNING_TYPE, 2},
        {EventId::client_events_suppressed, EVENTLOG_WARNING_TYPE, 3},
        {EventId::device_plugged_in, EVENTLOG_INFORMATION_TYPE, 6},
        {EventId::device_unplugged, EVENTLOG_INFORMATION_TYPE, 9},
        {EventId::device_refused, EVENTLOG_WARNING_TYPE, 6},
        {EventId::policy_value_unusable, EVENTLOG_ERROR_TYPE, 2},
        {EventId::policy_change_applied, EVENTLOG_INFORMATION_TYPE, 2},
        {EventId::status_pipe_unavailable, EVENTLOG_ERROR_TYPE, 3},
        {EventId::certificate_expiring, EVENTLOG_WARNING_TYPE, 4},
        {EventId::certificate_unusable, EVENTLOG_ERROR_TYPE, 3},
        {EventId::driver_unavailable, EVENTLOG_ERROR_TYPE, 3},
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
        w.refusals_queued = 0;
        w.counts_queued = 0;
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

void report_event(EventId id, const std::vector<std::string>& inserts) { enqueue(id, inserts, QueuePart::record); }

void report_client_event(EventId id, uint32_t client_address, const std::vector<std::string>& inserts) {
    {
        EventWriter& w = writer();
        std::lock_guard<std::mutex> guard(w.lock);
        if (!w.open) return;
    }
    if (client_throttle().admit(client_address)) enqueue(id, inserts, QueuePart::refusals);
}

void event_throttle_flush(bool everything) { client_throttle().flush(everything); }

void event_throttle_set_clock(report_clock clock) { g_clock = clock != nullptr ? clock : &default_clock; }

EventLogCounts event_log_counts() {
    EventWriter& w = writer();
    return EventLogCounts{w.queued.load(), w.written.load(), w.failed.load(), w.dropped.load()};
}
