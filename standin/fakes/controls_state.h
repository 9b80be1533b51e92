// What the stand-in's functions read back from the test controls.
#pragma once

#include "platform/win32.h"

#include <string>

namespace standin {

bool injected_system_time(ULONGLONG* ticks);
std::string injected_module_path();  // empty when not set
WORD granted_winsock_version();
unsigned extra_address_candidates();
// True when this ReadFile on a socket is one that empty_socket_reads() scripted.
bool scripted_empty_socket_read();
// Records a wait's timeout and returns how long it really lasts.
DWORD effective_wait(DWORD requested_ms);
// Records a WSAPoll call's timeout (see poll_timeouts()).
void record_poll_timeout(int timeout_ms);
// Records what a CreateEventA call asked for.
void record_event_creation(LPCSTR name, BOOL manual_reset, BOOL initial_state);
// How far advance_tick_count() has put the clock ahead, in milliseconds.
ULONGLONG tick_count_advance();
// Forgets the recorded events and the report hook (reset()).
void event_log_clear();
// Forgets the named pipe creations recorded so far (reset() does).
void clear_named_pipe_creations();
// What the service control manager knows of a service it runs: each state its
// process reports (SetServiceStatus), and that process's id (0 once STOPPED),
// go into the service's entry, where there is one.
void scm_database_note_status(const std::string& name, DWORD state, DWORD process_id);

}  // namespace standin
