// The import session of one announced device: device list, import, plug-in,
// relay, unplug.
#pragma once

#include "platform/win32.h"
#include "protocol/transport/client_connection.h"
#include "policy/policy_values.h"
#include "relay/device_admission.h"
#include "protocol/wire/wire_formats.h"

#include <atomic>
#include <cstdint>

// Where a session left its connection.
enum class SessionEnd {
    relayed,     // the relay ran and closed the socket
    not_listed,  // the client's device list was read to its end without the
                 // device: the client waits for its next request
    broken,      // anywhere else: the client's state is unknown
};

// 1 when the device was attached and relayed until the relay ended (the relay
// closed the socket); 0 when it was not attached (the socket is left open).
// `end`, when given, tells where the session left the connection. `rules`,
// when given and not absent, are the administrator's device rules read for
// this device: the device is judged at its device-list entry, at the import
// reply and at every descriptor reply the relay forwards. A device refused at
// the list ends its session as one the list does not hold. `admission`, when
// given, is where what the device shows is kept (for a policy change to judge
// it again from another thread); the session's own otherwise.
int import_session(SOCKET s, const char* bus_id, const std::atomic<int32_t>* stop_flag,
                   SessionEnd* end = nullptr, const DeviceRulesPolicy* rules = nullptr,
                   DeviceAdmission* admission = nullptr);
// The same over a connection that may be secured: every exchange, and the
// relay, go through its channel.
int import_session(const ClientConnection& connection, const char* bus_id, const std::atomic<int32_t>* stop_flag,
                   SessionEnd* end = nullptr, const DeviceRulesPolicy* rules = nullptr,
                   DeviceAdmission* admission = nullptr);

// How long the client may take with each reply before the relay (the device
// list, the import reply), counted from the request. A client answers from
// what it has at hand; the bound is wide for one that must first wake or
// enumerate the device, and it holds only this device's worker.
constexpr DWORD kReplyDeadlineMs = 30000;

// 0 with the interface summary filled when the announced device is listed with
// at least one interface; -1 otherwise. Reads the whole list; *read_whole (when
// given) tells whether it could. `listing`, when given, gets the announced
// device as the list shows it.
int query_device_list(SOCKET s, const char* bus_id, InterfaceRecord* summary, bool* read_whole = nullptr,
                      AnnouncedListing* listing = nullptr);
int query_device_list(const ClientConnection& connection, const char* bus_id, InterfaceRecord* summary,
                      bool* read_whole = nullptr, AnnouncedListing* listing = nullptr);
// The port number (0 or more) with the driver handle stored; negative on
// failure, and when the thread's stop flag (peer_wait.h) was set before the
// plug-in, or when `admission` (when given) refuses the import reply or, after
// a change of the policy, the policy in force refuses the device.
int import_device(SOCKET s, const char* bus_id, const InterfaceRecord* summary, HANDLE* driver,
                  DeviceAdmission* admission = nullptr);
int import_device(const ClientConnection& connection, const char* bus_id, const InterfaceRecord* summary,
                  HANDLE* driver, DeviceAdmission* admission = nullptr);
// The port number from the plug-in with the driver handle stored; -1 on
// failure with no handle left open.
int attach_device(const DeviceRecord* device, const InterfaceRecord* summary, HANDLE* driver);
