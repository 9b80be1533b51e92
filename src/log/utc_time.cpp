/*
 * Turns a count of seconds since 1970 into UTC calendar text, and FILETIME ticks into that same
 * count. The current time comes from a function pointer held in an atomic, so a test can swap it
 * while other threads read it.
 */
#include "log/utc_time.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace {

int64_t system_wall_clock() { return static_cast<int64_t>(std::time(nullptr)); }
// This starts at the system clock, and set_wall_clock maps nullptr back to it, so the load in
// wall_clock_now never yields a null pointer.
std::atomic<wall_clock> g_wall_clock{&system_wall_clock};

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void civil_from_days(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned mp = (5 * day_of_year + 2) / 153;
    *day = day_of_year - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(year_of_era) + era * 400 + (*month <= 2 ? 1 : 0);
}

}  // namespace

int64_t wall_clock_now() { return g_wall_clock.load()(); }

void set_wall_clock(wall_clock clock) { g_wall_clock = clock != nullptr ? clock : &system_wall_clock; }

std::string utc_time_text(int64_t seconds, bool for_json) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division truncates toward zero, so seconds = -1 gives days 0 and rest -1; the adjustment
    // turns that into day -1 at 86399 seconds, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t year;
    unsigned month, day;
    civil_from_days(days, &year, &month, &day);
    char text[48];
    std::snprintf(text, sizeof text, for_json ? "%04" PRId64 "-%02u-%02uT%02u:%02u:%02uZ" : "%04" PRId64 "-%02u-%02u %02u:%02u:%02u UTC",
                  year, month, day, (unsigned)(rest / 3600), (unsigned)(rest / 60 % 60), (unsigned)(rest % 60));
    return text;
}

int64_t seconds_of_filetime_ticks(uint64_t ticks) {
    constexpr uint64_t kTicksPerSecond = 10000000;
    constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
    // Integer division rounds down; 116444736000000000 ticks give 0, and any earlier tick count
    // gives a negative result.
    return static_cast<int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970;
}
