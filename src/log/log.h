// The diagnostics log: "diradeverev_service.log" beside the executable, one
// line per report, rotated once to ".1" when it is opened past 1 MiB and when
// a line would take it past 1 MiB, so that the two files stay within 2 MiB.
// While another program holds the log so that it cannot be moved, lines go on
// into it up to 2 MiB; beyond that they are dropped and counted, and the count
// is written in front of the next line the log takes. So no flood of lines
// (lines a client can cause are throttled besides: log/report_throttle.h)
// takes the log past twice its limit.
#pragma once

#include <cstdio>
#include <ctime>

// Opens the log (rotating it first when it has grown past its limit). On
// failure prints "log_init failed." and leaves the log closed.
void log_init();
// Closes the log; reports are dropped until the next successful log_init.
void log_close();
// Writes one line: local date and time, microseconds, then the formatted text.
// A line that would take a non-empty log past kLogRotateAboveBytes first moves
// it to ".1" (replacing an older one) and goes to a fresh log; one that would
// take a log that cannot be moved past kLogHeldBytes is dropped and counted.
void log_write(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The two outputs of a report level: standard error (off for "ERR") and the
// log file (on for "ERR"). Fixed for the whole run.
bool log_to_stderr(const char* level);
bool log_to_file(const char* level);

// Every report begins with this prefix: the routine name, the source line and
// the level, in fixed-width fields.
#define LOG_REPORT_PREFIX ":%-12s:%-4d:%4s: "

// A report at one site: `message` is a format literal for the message's own
// arguments; the report puts the prefix in front of it. Each output evaluates
// the arguments afresh, so a value such as GetLastError() is read again for
// the second one.
#define log_report(level, routine, line, message, ...)                                           \
    do {                                                                                          \
        if (log_to_stderr(level)) std::fprintf(stderr, LOG_REPORT_PREFIX message, routine, line, level, __VA_ARGS__); \
        if (log_to_file(level)) log_write(LOG_REPORT_PREFIX message, routine, line, level, __VA_ARGS__); \
    } while (0)

// Where log_write takes the calendar time from (std::time unless replaced);
// lets a test fix the date and time of a line.
using log_time_source = std::time_t (*)(std::time_t*);
void log_set_time_source(log_time_source source);

// Names and limits of the log.
constexpr const char* kLogFileName = "diradeverev_service.log";
constexpr unsigned long kLogRotateAboveBytes = 0x100000;
// How far a log that cannot be moved is still written.
constexpr unsigned long kLogHeldBytes = 2 * kLogRotateAboveBytes;
