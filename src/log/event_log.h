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
// diagnostics log, and the service goes on.
//
// No client can erase the record. The refusals a client causes (2000, 4000)
// are throttled per client address, fairly over all addresses (below and
// log/client_budget.h), and what is not written is counted with its address
// (2001). The record itself (a device plugged in or unplugged, the service's
// and the administrator's events) is never throttled, and the refusals and
// their counts fill only their shares of the queue, so it always finds room.
#pragma once

#include "log/client_budget.h"
#include "log/report_throttle.h"
#include "platform/win32.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The service's name, as the service control manager knows it; its events are
// written under the same name.
constexpr const char* kServiceName = "NXRUsbRdrSvc";
constexpr const char* kEventSourceName = kServiceName;
// Where the Application log keeps its sources, under HKEY_LOCAL_MACHINE.
constexpr const char* kEventSourceKeyPath = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\NXRUsbRdrSvc";

// The IDs are part of what administrators rely on (collection rules): never
// renumber one; a new event takes a new number.
enum class EventId : DWORD {
    service_started = 1000,         // port, policy, RequireEncryption, the desktop's certificate, client pins, MaxDevicesPerClient
    service_stopped = 1001,         // devices unplugged at the stop
    client_refused = 2000,          // client address:port, why
    client_events_suppressed = 2001,  // client address (or kBeyondFollowedClients), count, seconds
    device_plugged_in = 3000,       // client, bus id, vendor:product, classes, driver port
    device_unplugged = 3001,        // client, bus id, vendor:product, driver port, why, bytes to and from the client, seconds live
    device_refused = 4000,          // client, bus id, vendor:product, check, why (rule number and text)
    policy_value_unusable = 5000,   // value name, where and why its parsing stopped
    policy_change_applied = 5001,   // live devices judged, devices unplugged
    status_pipe_unavailable = 5002,  // pipe name, error number, what it means
    certificate_expiring = 5003,    // SHA-1, subject, valid until, days left
    certificate_unusable = 5004,    // SHA-1, subject, why
    driver_unavailable = 5005,      // which step failed, error number, what it means
};

struct EventDescription {
    EventId id;
    WORD level;  // EVENTLOG_INFORMATION_TYPE, _WARNING_TYPE or _ERROR_TYPE
    size_t inserts;
};
// Every event the service writes, in the order of their IDs.
const std::vector<EventDescription>& event_descriptions();

// Client refusals per kReportThrottleIntervalMs: an address has at most
// kClientEventsPerInterval written, of which the first kClientEventsReserved
// are its own, whatever other addresses do; beyond those reserves,
// kAllClientEventsPerInterval are written over all addresses. The first
// kEventThrottleAddresses addresses of an interval are followed, each with
// its count; those met beyond them share what is left of the
// kAllClientEventsPerInterval and one count, named kBeyondFollowedClients.
// At most 256 * 2 + 200 refusals and 257 counts an interval, then, whatever
// the number of addresses.
constexpr unsigned kClientEventsPerInterval = 20;
constexpr unsigned kClientEventsReserved = 2;
constexpr unsigned kAllClientEventsPerInterval = 200;
constexpr size_t kEventThrottleAddresses = 256;
constexpr const char* kBeyondFollowedClients = "(any beyond the 256 addresses followed)";  // kEventThrottleAddresses

// The queue. Client refusals may hold kRefusalEventQueueShare places: all the
// throttle lets through in an interval; their counts kCountEventQueueShare:
// those of two intervals. The rest is the record's: the plug-in and unplug of
// the 127 devices the service can hold at once, and room for the service's
// and the administrator's own events. An event that finds its part full is
// dropped and counted; no flood of refusals, even with a writer that has
// stalled, takes a place the record needs.
constexpr size_t kRefusalEventQueueShare = kEventThrottleAddresses * kClientEventsReserved + kAllClientEventsPerInterval;
constexpr size_t kCountEventQueueShare = 2 * (kEventThrottleAddresses + 1);
constexpr size_t kRecordEventRoom = 2 * 127 + 32;
constexpr size_t kEventQueueLength = kRefusalEventQueueShare + kCountEventQueueShare + kRecordEventRoom;

// How long the close waits for the queue to be written out.
constexpr DWORD kEventCloseWaitMs = 2000;

// Registers the source and starts the writer. False (after one line in the
// diagnostics log) when events cannot be written: reports are then dropped.
bool event_log_open();
// Writes what is queued (for at most kEventCloseWaitMs), stops the writer and
// deregisters the source. Writes the diagnostics log's line of what was lost.
void event_log_close();

// Queues an event of the record, never throttled: the service's, the
// administrator's, and a device's plug-in and unplug (bounded by the devices
// the driver takes, not by what a client tries). Nothing happens while the
// event log is not open.
void report_event(EventId id, const std::vector<std::string>& inserts);
// A refusal that the client at `client_address` (IPv4, host order) caused:
// throttled, and queued within the clients' share of the queue.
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
    uint64_t queued;   // taken into the queue; written + failed once the writer has caught up
    uint64_t written;
    uint64_t failed;   // ReportEvent failed
    uint64_t dropped;  // the queue was full
};
EventLogCounts event_log_counts();
