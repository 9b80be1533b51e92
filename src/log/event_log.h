// The service's events in the Windows Event Log (the Application log, source
// "NXRUsbRdrSvc"), beside the diagnostics log: what a security team collects
// from every desktop and support reads without the log file. Each event has a
// stable ID, a level and its inserts; the texts are in the message table
// compiled into the executable (event_messages.mc), which the installation
// registers as the source's message file.
//
// Writing never blocks the caller: events go into a bounded queue that one
// thread writes out. A full queue drops the event (counted); an event source
// that cannot be opened, or a write that fails, costs one line in the
// diagnostics log, and the service goes on. Events a client can cause are
// throttled per client address: a few per interval are written, the rest
// counted, and the count goes out as an event of its own.
#pragma once

#include "log/report_throttle.h"
#include "platform/win32.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr const char* kEventSourceName = "NXRUsbRdrSvc";
// Where the Application log keeps its sources, under HKEY_LOCAL_MACHINE.
constexpr const char* kEventSourceKeyPath = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\NXRUsbRdrSvc";

// The IDs are part of what administrators rely on (collection rules): never
// renumber one; a new event takes a new number.
enum class EventId : DWORD {
    service_started = 1000,         // port, policy
    service_stopped = 1001,         // devices unplugged at the stop
    client_refused = 2000,          // client address:port, why
    client_events_suppressed = 2001,  // client address (or "all clients"), count, seconds
    device_plugged_in = 3000,       // client, bus id, vendor:product, classes, driver port
    device_unplugged = 3001,        // client, bus id, vendor:product, driver port, why, bytes to and from the client, seconds live
    device_refused = 4000,          // client, bus id, vendor:product, check, why (rule number and text)
    policy_value_unusable = 5000,   // value name, where and why its parsing stopped
    policy_change_applied = 5001,   // live devices judged, devices unplugged
    status_pipe_unavailable = 5002,  // pipe name, error number, what it means
};

struct EventDescription {
    EventId id;
    WORD level;  // EVENTLOG_INFORMATION_TYPE, _WARNING_TYPE or _ERROR_TYPE
    size_t inserts;
};
// Every event the service writes, in the order of their IDs.
const std::vector<EventDescription>& event_descriptions();

// Queued events at most; one more is dropped and counted.
constexpr size_t kEventQueueLength = 256;
// Events one client address may cause per kReportThrottleIntervalMs; over all
// addresses together, kAllClientEventsPerInterval.
constexpr unsigned kClientEventsPerInterval = 20;
constexpr unsigned kAllClientEventsPerInterval = 200;
// How long the close waits for the queue to be written out.
constexpr DWORD kEventCloseWaitMs = 2000;

// Registers the source and starts the writer. False (after one line in the
// diagnostics log) when events cannot be written: reports are then dropped.
bool event_log_open();
// Writes what is queued (for at most kEventCloseWaitMs), stops the writer and
// deregisters the source. Writes the diagnostics log's line of what was lost.
void event_log_close();

// Queues an event; nothing happens while the event log is not open.
void report_event(EventId id, const std::vector<std::string>& inserts);
// An event that the client at `client_address` (IPv4, host order) caused.
void report_client_event(EventId id, uint32_t client_address, const std::vector<std::string>& inserts);
// Queues the counts of suppressed client events whose interval is over, or
// (`everything`) all of them. The service thread calls it with the diagnostics
// log's throttles.
void event_throttle_flush(bool everything);
// Where the client throttle takes the time from (GetTickCount64 unless
// replaced; nullptr puts it back).
void event_throttle_set_clock(report_clock clock);

// What the writer has done since the process started, for the tests and the
// close's log line.
struct EventLogCounts {
    uint64_t written;
    uint64_t failed;   // ReportEvent failed
    uint64_t dropped;  // the queue was full
};
EventLogCounts event_log_counts();
