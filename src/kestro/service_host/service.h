// The service host: command dispatch, the service main routine, the control
// handler, the stop event and the wait loop.
#pragma once

#include "kestro/listener/connection_record.h"
#include "kestro/listener/kestro_base.h"
#include "log/event_log.h"  // kServiceName
#include "platform/win32.h"

constexpr const char* kConnectedEventName = "Global\\NXR_EVENT_LUME_CONNECTED";
constexpr const char* kDisconnectedEventName = "Global\\NXR_EVENT_LUME_DISCONNECTED";
constexpr DWORD kControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE;

// The program's entry: no argument runs the service dispatcher, "install" and
// "uninstall" (any case) manage the service entry, anything else prints usage.
// Returns 0 in every case.
int kestro_main(int argc, char** argv);

void WINAPI service_main(DWORD argc, LPSTR* argv);
DWORD WINAPI service_control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);
void kestro_stop();
// Creates the listener in `slot` and starts it on the service's port 9527.
intptr_t start_listener(const ConnectionRecord* connection, KestroBase** slot);
// The same on `port` (0: a free port the system chooses; the listener's
// listening_port() tells which).
intptr_t start_listener(const ConnectionRecord* connection, KestroBase** slot, unsigned short port);
void destroy_listener();
