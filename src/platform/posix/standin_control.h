// Test controls of the POSIX stand-in: fault injection, a settable clock and
// module path, call hooks, and a Service Control Manager that a test drives.
// Host build only.
#pragma once

#include "platform/posix/win32_standin.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace standin {

// Puts every control back to its default: no faults, no hook, real clock,
// real module path, Windows Sockets 2.2 granted, no extra address candidates.
void reset();

// Makes the nth call (1 = the next one) of the named stand-in function, counted
// from now, fail with `error`, and `count` calls in a row from there on.
// Names are the platform's ("bind", "CreateEventA", "SetEvent", ...).
void fail_call(const std::string& function, unsigned nth, DWORD error, unsigned count = 1);
// Number of calls of the named function made since the last reset().
unsigned call_count(const std::string& function);

// Kernel object handles (events, threads, files, sockets) open right now.
size_t open_handle_count();

// Called on entry of every stand-in function, with its name, before any fault
// is injected. Runs on the calling thread, outside every stand-in lock.
void set_call_hook(std::function<void(const char* function)> hook);

// GetSystemTimeAsFileTime returns this count of 100 ns ticks since 1601 until
// clear_system_time() is called.
void set_system_time(ULONGLONG file_time_ticks);
void clear_system_time();

// GetModuleFileNameA returns this (Windows-style) path instead of the real one.
void set_module_path(const std::string& windows_path);
// The host path for a Windows-style path: every backslash becomes a slash.
std::string host_path(const std::string& windows_path);
// The Windows-style path for a host path: every slash becomes a backslash.
std::string windows_path(const std::string& host_path);

// Every wait (WaitForSingleObject, WaitForMultipleObjects) asked to last
// exactly `requested_ms` lasts `actual_ms` instead, so a test can reach the end
// of a long wait without spending it. The timeouts asked for are recorded.
void shorten_wait(DWORD requested_ms, DWORD actual_ms);
// The timeouts of every wait made since the last reset(), in order.
std::vector<DWORD> wait_timeouts();

// WSAStartup grants this version (default 0x0202).
void set_winsock_version(WORD granted);
// getaddrinfo puts this many extra copies of each result in front of it, so that
// a caller walking the candidates meets several.
void set_extra_address_candidates(unsigned count);

// The Service Control Manager, as a test sees it. Creating an ScmProcess makes
// the next StartServiceCtrlDispatcherA connect (as for a process the SCM
// started) and runs `process_main` on a thread of its own, which plays the
// process's main thread. Controls are delivered to the registered handler on
// that thread, as the real dispatcher does.
class ScmProcess {
public:
    explicit ScmProcess(std::function<int()> process_main);
    ~ScmProcess();  // stops a service still running, then joins the process thread
    ScmProcess(const ScmProcess&) = delete;
    ScmProcess& operator=(const ScmProcess&) = delete;

    // Waits until the service reported `state`; false after `timeout_ms`.
    bool wait_for_state(DWORD state, DWORD timeout_ms = 10000);
    // Waits until the service has registered its control handler.
    bool wait_for_handler(DWORD timeout_ms = 10000);
    // Sends a control through the dispatcher and returns the handler's result;
    // ERROR_SERVICE_NOT_ACTIVE when no handler is registered or the dispatcher ended.
    DWORD control(DWORD code);
    // Every status report so far, in order.
    std::vector<SERVICE_STATUS> statuses();
    // Waits for process_main to return; false after `timeout_ms`.
    bool wait_for_exit(DWORD timeout_ms = 20000);
    int exit_code();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace standin

namespace standin {

// The Service Control Manager's database behind OpenSCManagerA, CreateServiceA
// and the rest of the install and uninstall calls.
struct ServiceEntry {
    std::string display_name;
    DWORD service_type = 0;
    DWORD start_type = 0;
    DWORD error_control = 0;
    std::string binary_path;
    std::string description;
    DWORD current_state = SERVICE_STOPPED;
    bool marked_for_delete = false;
};
void scm_database_clear();
// False when no entry of that name exists.
bool scm_database_find(const std::string& name, ServiceEntry* entry);
void scm_database_put(const std::string& name, const ServiceEntry& entry);
// Handles of the database still open (a test checks that none leaks).
unsigned scm_open_handles();

}  // namespace standin
