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

// A line a minute of its own for every address: there is no shared part for
// the addresses followed, only for those beyond them.
constexpr ClientBudgetLimits kLineLimits{kReportThrottleIntervalMs, 1, 1, kReportThrottleSharedLines,
                                         kReportThrottleAddresses};

}  // namespace

void report_throttle_set_clock(report_clock clock) { g_clock = clock != nullptr ? clock : &system_ticks; }

ReportThrottle::ReportThrottle(const char* routine, const char* what)
    : routine_(routine), what_(what), budget_(kLineLimits) {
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

bool ReportThrottle::admit(uint32_t address) {
    std::vector<ClientCount> due;
    bool write_line;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Read under the lock: no thread sees time run back.
        write_line = budget_.admit(address, g_clock.load()(), &due);
    }
    write_counts(due);
    return write_line;
}

void ReportThrottle::flush(bool everything) {
    std::vector<ClientCount> due;
    {
        std::lock_guard<std::mutex> guard(lock_);
        budget_.roll(g_clock.load()(), everything, &due);
    }
    write_counts(due);
}

void ReportThrottle::write_counts(const std::vector<ClientCount>& due) const {
    for (const ClientCount& c : due) {
        if (c.followed) {
            log_report("ERR", routine_, __LINE__, "%s: %s, %llu more suppressed in %u s\n", what_,
                       ipv4_text(c.address).c_str(), (unsigned long long)c.count, kIntervalSeconds);
        } else {
            log_report("ERR", routine_, __LINE__, "%s: %llu more suppressed in %u s from addresses beyond the %u followed\n",
                       what_, (unsigned long long)c.count, kIntervalSeconds, (unsigned)kReportThrottleAddresses);
        }
    }
}

void report_throttles_flush(bool everything) {
    std::lock_guard<std::mutex> guard(throttles_lock());
    for (ReportThrottle* t = g_first_throttle; t != nullptr; t = t->next_) t->flush(everything);
}
