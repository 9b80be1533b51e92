/*
 * Tracks whether the virtual host-controller driver can be opened, as a streak of failures kept in
 * one record under one mutex. A failure opens a streak, and only the first failure of a streak
 * writes a log line and an event. A success closes the streak, resets the record and logs once if
 * a streak was open. driver_absence hands out a copy of the record. The two text helpers turn a
 * step and a Windows error into the words used in both reports.
 */
#include "driver/driver_presence.h"

#include "log/event_log.h"
#include "log/log.h"
#include "log/utc_time.h"

#include <mutex>
#include <string>

namespace {

std::mutex g_lock;
DriverAbsence g_absence;

}  // namespace

void note_driver_open_failed(DriverOpenStep step, DWORD error) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Later failures, whatever their step or error, change nothing, so `since`, `step` and
        // `error` keep the values of the streak's first failure.
        if (g_absence.missing) return;  // said once per streak
        g_absence.missing = true;
        g_absence.step = step;
        g_absence.error = error;
        g_absence.since = wall_clock_now();
    }
    // The log line and the event are written after the lock is released, from this call's own step
    // and error.
    const char* meaning = driver_error_meaning(step, error);
    log_report("ERR", "open_driver", __LINE__,
               "no virtual host-controller driver: %s (error %lu: %s); every device is refused until it opens\n",
               driver_open_step_text(step), (unsigned long)error, meaning);
    report_event(EventId::driver_unavailable, {driver_open_step_text(step), std::to_string(error), meaning});
}

void note_driver_opened() {
    bool ended;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        ended = g_absence.missing;
        // One assignment resets `missing`, `step`, `error` and `since` together.
        g_absence = DriverAbsence();
    }
    if (ended) log_report("ERR", "open_driver", __LINE__, "%s\n", "the virtual host-controller driver is open again");
}

DriverAbsence driver_absence() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_absence;
}

const char* driver_open_step_text(DriverOpenStep step) {
    return step == DriverOpenStep::lookup ? "the lookup found no driver interface"
                                          : "the driver interface cannot be opened";
}

const char* driver_error_meaning(DriverOpenStep step, DWORD error) {
    // For the lookup step, zero, ERROR_NO_MORE_ITEMS and ERROR_FILE_NOT_FOUND mean "not
    // installed". Every other code reads as a SetupAPI failure.
    if (step == DriverOpenStep::lookup)
        return error == ERROR_NO_MORE_ITEMS || error == ERROR_FILE_NOT_FOUND || error == 0
                   ? "the driver is not installed, or its device is not present"
                   : "SetupAPI failed";
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "its device went away";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_SHARING_VIOLATION: return "another program holds it open";
    default: return "the driver refused the open";
    }
}
