// Lines that a client can cause (a refusal of its connection or of its device),
// held to a few per client address and per interval, so that a client that
// tries again and again cannot fill the log.
//
// The first line about an address is written; further ones within
// kReportThrottleIntervalMs of it are counted instead, and the count goes out
// as a line of its own once that interval is over: with the next line about
// the address, at the service thread's periodic flush, or at the stop.
// Whatever the number of addresses, no more than
// kReportThrottleLinesPerInterval lines of one kind are written per interval;
// beyond that every line is counted in one count for all addresses.
//
// The count lines, after the usual prefix with the owner's routine name:
//   "<what>: A.B.C.D, N more suppressed in 60 s\n"
//   "<what>: N more suppressed in 60 s, over 32 lines from all addresses\n"
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr ULONGLONG kReportThrottleIntervalMs = 60000;
// Addresses followed at once; a further one takes the place of the one
// followed longest (whose count, if any, is written first).
constexpr size_t kReportThrottleAddresses = 64;
// Lines of one kind (refusals and counts together) per interval, over all addresses.
constexpr unsigned kReportThrottleLinesPerInterval = 32;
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
    struct Entry {
        bool used;
        uint32_t address;
        ULONGLONG since;      // when its last line was written (or counted over the cap)
        uint32_t suppressed;  // lines counted since then
    };
    struct Due;  // count lines decided under the lock, written after it

    void roll_interval(ULONGLONG now, Due* due);
    void charge_line(Due* due, const Entry* counted);
    void write_counts(const Due& due) const;
    friend void report_throttles_flush(bool everything);

    const char* routine_;
    const char* what_;
    std::mutex lock_;
    Entry entries_[kReportThrottleAddresses] = {};
    ULONGLONG interval_since_ = 0;
    bool interval_started_ = false;
    unsigned lines_in_interval_ = 0;
    uint32_t suppressed_over_cap_ = 0;
    ReportThrottle* next_ = nullptr;  // in the list that report_throttles_flush walks
};

// Flushes every throttle (see ReportThrottle::flush). The service thread calls
// it every kReportThrottleFlushMs, and with `everything` before the log closes
// at the stop.
void report_throttles_flush(bool everything);
