// Test controls of the POSIX stand-in: fault injection, a settable clock and
// module path, call hooks, and a Service Control Manager that a test drives.
// Host build only.
#pragma once

#include "platform/win32.h"

#include <cstdint>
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
// Every call made on a handle or socket value that was not open (closed, or
// never opened), as "Function(0xvalue)", oldest first. Windows hands closed
// values out again at once, so each of these would have reached some other
// object there. reset() keeps them; clear_closed_handle_uses() forgets them.
std::vector<std::string> closed_handle_uses();
void clear_closed_handle_uses();
// Whether `handle` (or a socket) is open now; records nothing.
bool handle_open(HANDLE handle);
// The serial number of the opening that `handle` names now (each opening gets
// a new one, also when its value was used before); 0 when it is not open.
uint64_t handle_serial(HANDLE handle);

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
// The timeouts of every WSAPoll call since the last reset(), in order.
std::vector<int> poll_timeouts();

// What each CreateEventA call since the last reset() asked for, in order
// (also the calls that failed or opened an existing named event).
struct EventCreation {
    bool named;
    std::string name;
    bool manual_reset;
    bool initially_signalled;
};
std::vector<EventCreation> event_creations();

// The nth ReadFile on a socket (1 = the next one), counted from now, and
// `count` in a row from there, finish at once with 0 bytes and read nothing, as
// a read does once the peer has closed its side. Calls add up, like fail_call.
void empty_socket_reads(unsigned nth, unsigned count);

// Bytes that have arrived on the socket and that nothing has read yet (neither
// a receive nor an outstanding overlapped read); -1 for a socket not open. A
// peer that waits for 0 here before sending more makes each of its sends reach
// the reader as a read of its own, as TCP may deliver a stream in pieces.
long unread_socket_bytes(SOCKET s);

// While held, CancelIoEx on a socket only marks the outstanding reads it names
// cancelled, as a system that gets to them late: each ends, with ERROR_OPERATION_ABORTED, when
// end_held_socket_reads() is called or holding is turned off (reset() does).
void hold_socket_cancellations(bool hold);
unsigned held_socket_reads();
void end_held_socket_reads();

// Every CreateNamedPipeA call since the last reset(), in order, with the
// security descriptor it gave (its string form; empty: none) and whether an
// instance was created.
struct NamedPipeCreation {
    std::string name;
    DWORD open_mode;
    DWORD pipe_mode;
    DWORD max_instances;
    std::string security;
    bool created;
};
std::vector<NamedPipeCreation> named_pipe_creations();
// The instances of the pipe `name` (\\.\pipe\NAME) open now.
size_t named_pipe_instances(const std::string& name);

// The keepalive settings of a socket as the system holds them (SIO_KEEPALIVE_VALS
// lands there as whole seconds, with Windows' ten probes); false when `s` is no
// open socket.
bool socket_keepalive(SOCKET s, bool* on, int* idle_s, int* interval_s, int* probes);
// Whether Nagle's algorithm is off (TCP_NODELAY) on a socket, as the system
// holds it; false when `s` is no open socket.
bool socket_no_delay(SOCKET s, bool* on);

// The calling thread, and every thread it starts from then on (CreateThread),
// act as the process `process_id` (0: this process again): GetCurrentProcessId
// returns it, and it is the server process of the named pipe instances they
// create, so a test can play another program on the same machine.
void act_as_process(DWORD process_id);

// GetTickCount and GetTickCount64 run this many milliseconds ahead of the real
// clock from now on (calls add up; reset() puts the clock back), so that a test
// reaches a deadline without spending it.
void advance_tick_count(DWORD milliseconds);

// The highest version WSAStartup grants (default 0x0202); a caller asking for a
// lower one gets the version it asked for, as on Windows.
void set_winsock_version(WORD granted);
// getaddrinfo puts this many extra copies of each result in front of it, so that
// a caller walking the candidates meets several.
void set_extra_address_candidates(unsigned count);

// The calling thread, and every thread it starts from then on, use a network
// of their own (a network namespace with its loopback up), so that a fixed
// port there, such as the service's, is theirs alone. False when the system
// allows none here (no privilege for it); the thread then stays where it was.
bool use_own_network();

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
    // Failure actions, as SERVICE_CONFIG_FAILURE_ACTIONS last set them.
    DWORD failure_reset_period = 0;
    std::vector<SC_ACTION> failure_actions;
    DWORD current_state = SERVICE_STOPPED;
    DWORD process_id = 0;  // of the running service's process
    bool marked_for_delete = false;
};
void scm_database_clear();
// False when no entry of that name exists.
bool scm_database_find(const std::string& name, ServiceEntry* entry);
void scm_database_put(const std::string& name, const ServiceEntry& entry);
// The rights the calling account holds: OpenSCManagerA asking for more than
// `manager_rights`, or OpenServiceA or CreateServiceA asking for more than
// `service_rights`, fails with ERROR_ACCESS_DENIED. scm_database_clear()
// grants every right again.
void scm_grant_access(DWORD manager_rights, DWORD service_rights);
// Handles of the database still open (a test checks that none leaks).
unsigned scm_open_handles();

}  // namespace standin

namespace standin {

// ---- SetupAPI and the virtual host-controller driver -------------------------

// One present device of the driver's interface class, as SetupAPI lists it.
struct SetupDevice {
    std::vector<std::string> hardware_ids;  // the REG_MULTI_SZ list, in order
    bool hardware_ids_unreadable = false;   // reading the list fails (ERROR_INVALID_DATA)
    std::string interface_path;             // its interface's device path; empty: none
};
// The devices SetupDiGetClassDevsA finds from now on (none by default).
void set_setup_devices(const std::vector<SetupDevice>& devices);
// Device information sets created and not yet destroyed.
unsigned open_device_info_sets();

// A scripted virtual host-controller driver, opened by CreateFileA on `path`
// for as long as the object lives. Its plug-in and unplug answers, and its PDU
// stream, are under the test's control: each completed ReadFile on a driver
// handle yields exactly one PDU pushed here, and each WriteFile delivers one PDU
// to the test's side.
class ScriptedDriver {
public:
    explicit ScriptedDriver(const std::string& path);
    ~ScriptedDriver();  // the path opens nothing afterwards; requests still pending are cancelled
    ScriptedDriver(const ScriptedDriver&) = delete;
    ScriptedDriver& operator=(const ScriptedDriver&) = delete;

    // How the driver answers a control request it accepts: at once, `delay_ms`
    // after it was issued, or never (until it is cancelled).
    enum class Completion { at_once, later, never };

    // What each CreateFileA that opened the driver asked for, in order.
    struct Open {
        DWORD access;
        DWORD share;
        DWORD disposition;
        DWORD flags_and_attributes;
    };
    std::vector<Open> opens() const;

    // ---- plug-in (control code 0x2A4000) ----
    void set_port(int8_t port);           // byte 16 of the answer (default 1)
    void refuse_plugins(unsigned count);  // the next `count` plug-ins fail at once with ERROR_GEN_FAILURE
    // The answer, written into the caller's output area when the request ends.
    void set_plugin(Completion completion, DWORD delay_ms = 0);
    std::vector<std::string> plugin_records() const;  // every 20-byte input, in order
    std::vector<ULONGLONG> plugin_times() const;      // GetTickCount64() of each
    unsigned pending_plugins() const;

    // ---- unplug (control code 0x2A4004) ----
    void set_unplug(Completion completion, DWORD delay_ms = 0);
    std::vector<std::string> unplug_records() const;  // every 4-byte input, in order
    unsigned cancelled_unplugs() const;

    // ---- cancellation ----
    // While held, CancelIoEx (and CloseHandle) only marks the outstanding
    // requests it names cancelled, as a driver that gets to them late: each
    // ends, with ERROR_OPERATION_ABORTED, when end_cancelled() is called or
    // holding is turned off (the destructor does).
    void hold_cancellations(bool hold);
    unsigned held_cancellations() const;  // marked and not yet ended
    void end_cancelled();

    // ---- the PDU stream ----
    void push_pdu(const std::string& pdu);  // for the service's next read
    // Makes the next read fail with `error`, or (0) complete with 0 bytes.
    void fail_next_read(DWORD error);
    // Writes fail with `error` (0: succeed), or stay pending when `pending`.
    void set_write_outcome(DWORD error, bool pending = false);
    // The PDUs the service wrote, oldest first; take_written removes them.
    std::vector<std::string> written() const;
    bool wait_written(size_t count, DWORD timeout_ms) const;
    std::vector<std::string> take_written();
    // Requests of the service now outstanding, and how many were cancelled.
    unsigned pending_reads() const;
    unsigned pending_writes() const;
    unsigned cancelled_requests() const;
    unsigned open_handles() const;  // driver handles the service holds open
    unsigned queued_pdus() const;  // pushed and not yet read by the service
    // Waits until a read of the service is outstanding.
    bool wait_pending_read(DWORD timeout_ms) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace standin

namespace standin {

// ---- Registry ----------------------------------------------------------------
// The keys under HKEY_LOCAL_MACHINE that RegOpenKeyExA finds and their values.
// Key paths and value names are matched without regard to case, as Windows
// matches them; a key is there once a value was set in it or it was created.
// reset() empties the registry. Faults come through fail_call ("RegOpenKeyExA",
// "RegQueryValueExA"): the injected error is the call's result.
void registry_clear();
void registry_create_key(const std::string& key_path);
void registry_delete_key(const std::string& key_path);  // with its values
void registry_set_value(const std::string& key_path, const std::string& name, DWORD type, const std::string& data);
void registry_delete_value(const std::string& key_path, const std::string& name);
// Sets a value in a key that is there (nothing otherwise) as registry_set_value
// does, but fires no watch: a change that reaches the reader without its
// notification (a registry view the watch does not cover).
void registry_set_value_unnotified(const std::string& key_path, const std::string& name, DWORD type,
                                   const std::string& data);
// Each of these changes (a key made or deleted, a value set or deleted) fires
// the RegNotifyChangeKeyValue watches it concerns, once; registry_set_value
// creates a missing key and its ancestors. How many watches are armed:
unsigned registry_armed_notifications();
// The bytes of a REG_MULTI_SZ: each string and its NUL, then one more NUL.
std::string multi_sz(const std::vector<std::string>& strings);
// Keys opened and not closed yet.
unsigned registry_open_keys();
// The access each RegOpenKeyExA since the last reset() asked for, in order.
std::vector<REGSAM> registry_open_access();
// A value as the registry holds it: false when the key or the value is not there.
bool registry_get_value(const std::string& key_path, const std::string& name, DWORD* type, std::string* data);
bool registry_key_exists(const std::string& key_path);

// ---- Event log -------------------------------------------------------------------
// Every event ReportEventA wrote since the last reset(), oldest first. Faults
// come through fail_call ("RegisterEventSourceA": no source; "ReportEventA":
// the write fails), and a hook can hold the writes (a slow event log).
struct RecordedEvent {
    std::string source;  // as RegisterEventSourceA named it
    WORD type;           // EVENTLOG_*_TYPE
    DWORD id;
    std::vector<std::string> inserts;
};
std::vector<RecordedEvent> recorded_events();
// Event sources registered and not deregistered.
unsigned event_sources_open();
// Runs before each ReportEventA records its event (nullptr: none), on the
// writing thread: a test can block it there.
void set_report_event_hook(std::function<void()> hook);

}  // namespace standin

namespace standin {

// ---- Certificates and Schannel ------------------------------------------------------
// Adds a certificate (PEM) to the local machine's Personal store ("My"), with its
// private key (PEM; empty: without one, as a certificate imported without its
// key). False when either does not parse or the key is not the certificate's.
// A store opened later sees it; reset() empties the store.
bool add_machine_certificate(const std::string& certificate_pem, const std::string& private_key_pem);
// Adds a certificate (PEM, no key) to another of the local machine's system
// stores: "Root" (trusted roots) or "CA" (intermediate authorities), where
// Group Policy puts an enterprise CA. False when it does not parse or the store
// is neither.
bool add_machine_store_certificate(const std::string& store, const std::string& certificate_pem);
// Empties every machine store.
void clear_machine_certificates();
// Certificate contexts, stores and chains, credentials and security contexts
// not released yet (a test checks that none leaks).
size_t open_crypto_objects();
// How DecryptMessage answers the peer's close_notify: SEC_I_CONTEXT_EXPIRED as
// Windows does (false, the default), or SEC_E_OK with no data as Wine 8 does
// (true). reset() puts it back. Faults come through fail_call ("DecryptMessage",
// "QueryContextAttributesA", ...): the injected error is the call's result.
void close_notify_as_wine(bool as_wine);
// The Schannel step that makes the second flight of a handshake with a client
// certificate (its CertificateVerify) takes this long more, one such step at a
// time over the process, as a key in a TPM signs. 0: no delay (the default).
void set_signature_delay(unsigned milliseconds);

// ---- A null cipher, for fuzzing record handling at speed ------------------------------
// While on, each security context started from then on uses no cryptography:
// its handshake is null_cipher_hello() each way (the client's first, then the
// server's), the server presents `peer_chain_pem` (its own certificate first),
// and records are TLS 1.2 records laid out as an AES-GCM suite's (header,
// 8-byte explicit nonce, data, 16-byte tag) whose tag is a checksum of the
// header, the data and the record's sequence number (counted from 0 in each
// direction after the handshake), so that a changed byte fails to open. False
// when a certificate does not parse. reset() turns it off.
bool use_null_cipher(bool on, const std::vector<std::string>& peer_chain_pem = {});
std::vector<uint8_t> null_cipher_hello();
// Every null-cipher context counts its records from 0 again in both directions,
// as right after its handshake: an open channel that holds nothing then reads
// and writes as a fresh one would (the fuzz target keeps one across inputs).
void null_cipher_restart_sequences();
// The peer's side: a record of `type` holding `plaintext`, sealed as record
// number `sequence`; and opening one (false when it does not open).
std::vector<uint8_t> null_cipher_record(uint8_t type, const uint8_t* plaintext, size_t length, uint64_t sequence);
bool null_cipher_open(const uint8_t* record, size_t length, uint64_t sequence, uint8_t* type,
                      std::vector<uint8_t>* plaintext);

}  // namespace standin
