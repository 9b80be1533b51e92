// Calendar time in UTC: the wall clock the service reads it from (replaceable,
// so that a test can move it) and the texts people and scripts are shown.
#pragma once

#include <cstdint>
#include <string>

// Seconds since 1970-01-01 00:00:00 UTC.
using wall_clock = int64_t (*)();
// The wall clock's time now: std::time unless replaced.
int64_t wall_clock_now();
// Replaces the wall clock (nullptr puts std::time back).
void set_wall_clock(wall_clock clock);

// "2026-12-13 21:30:05 UTC" for people, "2026-12-13T21:30:05Z" for scripts.
std::string utc_time_text(int64_t seconds_since_1970, bool for_json);

// A FILETIME's ticks (100 ns since 1601-01-01 UTC) as seconds since 1970,
// rounded down.
int64_t seconds_of_filetime_ticks(uint64_t ticks);
