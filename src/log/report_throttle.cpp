#include "log/report_throttle.h"

#include "log/address_text.h"
#include "log/log.h"

#include <atomic>

namespace {

ULONGLONG system_ticks() { return GetTickCount64(); }

std::atomic<report_clock> g_clock{&system_ticks};

// Every throttle alive, for report_throttles_flush. Throttles that are
// themselves static join before main: the head is constant-initialized, and the
// lock is made by the first throttle, so it is destroyed after all of them.
ReportThrottle* g_first_throttle = nullptr;
std::mutex& throttles_lock() {
    static std::mutex lock;
    return lock;
}

constexpr unsigned kIntervalSeconds = (unsigned)(kReportThrottleIntervalMs / 1000);

uint32_t saturated_sum(uint32_t a, uint32_t b) { return b > UINT32_MAX - a ? UINT32_MAX : a + b; }

}  // namespace

// Count lines to write once the lock is released: at most one per address
// followed, and the count over the cap before and after them.
struct ReportThrottle::Due {
    struct Count {
        bool all_addresses;
        uint32_t address;
        uint32_t count;
    };
    Count counts[kReportThrottleAddresses + 2];
    size_t used = 0;

    void add(bool all_addresses, uint32_t address, uint32_t count) {
        if (count == 0 || used == sizeof counts / sizeof counts[0]) return;
        counts[used++] = Count{all_addresses, address, count};
    }
};

void report_throttle_set_clock(report_clock clock) { g_clock = clock != nullptr ? clock : &system_ticks; }

ReportThrottle::ReportThrottle(const char* routine, const char* what) : routine_(routine), what_(what) {
    std::lock_guard<std::mutex> guard(throttles_lock());
    next_ = g_first_throttle;
    g_first_throttle = this;
}

ReportThrottle::~ReportThrottle() {
    std::lock_guard<std::mutex> guard(throttles_lock());
    for (ReportThrottle** link = &g_first_throttle; *link != nullptr; link = &(*link)->next_) {
        if (*link == this) {
            *link = next_;
            break;
        }
    }
}

// With the lock held: once the interval is over, the count over the cap goes
// out and a new interval, with its full allowance of lines, begins.
void ReportThrottle::roll_interval(ULONGLONG now, Due* due) {
    if (interval_started_ && now - interval_since_ < kReportThrottleIntervalMs) return;
    due->add(true, 0, suppressed_over_cap_);
    suppressed_over_cap_ = 0;
    interval_started_ = true;
    interval_since_ = now;
    lines_in_interval_ = 0;
}

// With the lock held: one more line of this interval, the count of `counted`
// when given, else the caller's own. Over the cap, it is counted instead.
void ReportThrottle::charge_line(Due* due, const Entry* counted) {
    const uint32_t lines = counted != nullptr ? counted->suppressed : 1;
    if (counted != nullptr && counted->suppressed == 0) return;
    if (lines_in_interval_ < kReportThrottleLinesPerInterval) {
        ++lines_in_interval_;
        if (counted != nullptr) due->add(false, counted->address, counted->suppressed);
    } else {
        suppressed_over_cap_ = saturated_sum(suppressed_over_cap_, lines);
    }
}

bool ReportThrottle::admit(uint32_t address) {
    Due due;
    bool write_line;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const ULONGLONG now = g_clock.load()();  // read under the lock: no thread sees time run back
        roll_interval(now, &due);
        Entry* entry = nullptr;
        Entry* oldest = nullptr;
        for (Entry& e : entries_) {
            if (e.used && e.address == address) {
                entry = &e;
                break;
            }
            if (oldest == nullptr || (oldest->used && (!e.used || e.since < oldest->since))) oldest = &e;
        }
        if (entry != nullptr && now - entry->since < kReportThrottleIntervalMs) {
            entry->suppressed = saturated_sum(entry->suppressed, 1);
            write_line = false;  // (the interval may still have rolled: its count goes out below)
        } else {
            if (entry == nullptr) {
                entry = oldest;  // a free place, or the address followed longest
                if (entry->used) charge_line(&due, entry);
            } else {
                charge_line(&due, entry);  // its interval is over: its count first
            }
            *entry = Entry{true, address, now, 0};
            const unsigned lines_before = lines_in_interval_;
            charge_line(&due, nullptr);
            write_line = lines_in_interval_ != lines_before;
        }
    }
    write_counts(due);
    return write_line;
}

void ReportThrottle::flush(bool everything) {
    Due due;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const ULONGLONG now = g_clock.load()();
        roll_interval(now, &due);
        for (Entry& e : entries_) {
            if (!e.used || (!everything && now - e.since < kReportThrottleIntervalMs)) continue;
            charge_line(&due, &e);
            e = Entry{};
        }
        if (everything) {
            due.add(true, 0, suppressed_over_cap_);
            suppressed_over_cap_ = 0;
        }
    }
    write_counts(due);
}

void ReportThrottle::write_counts(const Due& due) const {
    for (size_t i = 0; i < due.used; ++i) {
        const Due::Count& c = due.counts[i];
        if (c.all_addresses) {
            log_report("ERR", routine_, __LINE__, "%s: %lu more suppressed in %u s, over %u lines from all addresses\n",
                       what_, (unsigned long)c.count, kIntervalSeconds, kReportThrottleLinesPerInterval);
        } else {
            log_report("ERR", routine_, __LINE__, "%s: %s, %lu more suppressed in %u s\n", what_,
                       ipv4_text(c.address).c_str(), (unsigned long)c.count, kIntervalSeconds);
        }
    }
}

void report_throttles_flush(bool everything) {
    std::lock_guard<std::mutex> guard(throttles_lock());
    for (ReportThrottle* t = g_first_throttle; t != nullptr; t = t->next_) t->flush(everything);
}
