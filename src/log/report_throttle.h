// Lines that a client can cause (a refusal of its connection, of its
// announcement or of its device), held to a share per client address and
// interval, so that no client, nor a crowd of them, can wash the log or keep
// another client's line out of it.
//
// Per kind of line (one throttle each), within an interval (see
// log/client_budget.h for the rules):
// - every address's first line of the interval is written, and is its own:
//   no other address can use it up; its further lines are counted, and the
//   count goes out with its address once the interval is over (with the next
//   line of that kind, at the service thread's periodic flush, or at the stop);
// - kReportThrottleAddresses addresses are followed per interval; addresses
//   met beyond them share kReportThrottleSharedLines lines, and the rest of
//   their lines goes into one count without an address.
// So a kind writes at most 64 + 32 lines and 65 count lines a minute, whatever
// the number of addresses: some 20 KB, a hundredth of what the log keeps.
//
// The count lines, after the usual prefix with the owner's routine name:
//   "<what>: A.B.C.D, N more suppressed in 60 s\n"
//   "<what>: N more suppressed in 60 s from addresses beyond the 64 followed\n"
#pragma once

#include "log/client_budget.h"
#include "platform/win32.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

constexpr ULONGLONG kReportThrottleIntervalMs = 60000;
// Addresses followed per interval and kind.
constexpr size_t kReportThrottleAddresses = 64;
// Lines per interval and kind for the addresses met beyond those followed.
constexpr unsigned kReportThrottleSharedLines = 32;
// How often the service thread writes the counts that are due.
constexpr DWORD kReportThrottleFlushMs = 15000;

// Where the throttles take the time from, in milliseconds (GetTickCount64
// unless replaced; nullptr puts it back); lets a test move through intervals
// without waiting for them.
using report_clock = ULONGLONG (*)();
void report_throttle_set_clock(report_clock clock);

class ReportThrottle {
public:
    // `routine` names the count lines' routine, `what` begins their message
    // ("client refused"); both must outlive the throttle.
    ReportThrottle(const char* routine, const char* what);
    ~ReportThrottle();
    ReportThrottle(const ReportThrottle&) = delete;
    ReportThrottle& operator=(const ReportThrottle&) = delete;

    // True when a line about `address` (IPv4, host order) may be written now;
    // false when it has been counted instead. Writes the counts that are due
    // before it returns, so they come ahead of the caller's line.
    bool admit(uint32_t address);
    // Writes the counts whose interval is over, or (`everything`) every count,
    // and forgets the addresses concerned.
    void flush(bool everything);

private:
    void write_counts(const std::vector<ClientCount>& due) const;
    friend void report_throttles_flush(bool everything);

    const char* routine_;
    const char* what_;
    std::mutex lock_;
    ClientBudget budget_;             // under lock_
    ReportThrottle* next_ = nullptr;  // in the list that report_throttles_flush walks
};

// Flushes every throttle (see ReportThrottle::flush). The service thread calls
// it every kReportThrottleFlushMs, and with `everything` before the log closes
// at the stop.
void report_throttles_flush(bool everything);
