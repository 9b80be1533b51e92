// The status pipe: while the service runs, \\.\pipe\NXRUsbRdrSvc.status answers
// each caller with one document (status_report.h) of the devices live now and
// the policy in force, then closes. Read-only: a caller can ask, never change.
//
// The conversation: the caller writes one byte, kStatusAskText or
// kStatusAskJson; the service answers with the document's length (4 bytes,
// little-endian) and the document, and waits for the caller to close its end
// (what a caller has not read when the service disconnects it is lost). Any
// other byte, or a caller that has not finished within kStatusCallerDeadlineMs
// of its connection, is disconnected without an answer.
//
// Who may call: local Administrators and SYSTEM; network logons are denied
// and remote clients refused (kStatusPipeSecurity, PIPE_REJECT_REMOTE_CLIENTS).
// The devices' clients and the bytes they moved are not for every user of the
// desktop to read.
//
// Whose name it is: the service's instances exist only beside one it made as
// the name's first (FILE_FLAG_FIRST_PIPE_INSTANCE). A program that made the
// name while the service was stopped keeps it until it lets go; meanwhile the
// service tries each second, says so once (log line, event), serves devices as
// ever, and `nxrservice status` refuses to believe a pipe served by another
// process (status_command.h).
//
// Bounds: kStatusPipeInstances callers at a time, all on one thread with
// overlapped requests; nothing a caller does waits on a device's relay, and a
// stop ends every conversation at once.
#pragma once

#include "kestro/listener/kestro_base.h"
#include "status/status_report.h"
#include "platform/win32.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

constexpr const char* kStatusPipeName = "\\\\.\\pipe\\NXRUsbRdrSvc.status";
constexpr DWORD kStatusPipeInstances = 4;
constexpr DWORD kStatusCallerDeadlineMs = 2000;
// Network logons denied; SYSTEM and the local Administrators group allowed;
// protected (P): nothing is inherited.
constexpr const char* kStatusPipeSecurity = "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr char kStatusAskText = 't';
constexpr char kStatusAskJson = 'j';
constexpr size_t kStatusLengthBytes = 4;
// No answer of 127 devices comes near it; a reader refuses more.
constexpr uint32_t kStatusAnswerMaxBytes = 16u << 20;
// The events start() makes, in this order: the stop event, then one for each
// instance's requests.
constexpr unsigned kStatusPipeEvents = 1 + kStatusPipeInstances;
// An instance whose pipe could not be made or listened on is tried again after
// this; while none of ours is open, only the first instance tries (as the
// name's first).
constexpr DWORD kStatusPipeRetryMs = 1000;

// The devices `listener` holds now (each copied out under its own short
// lock; a device whose session has ended is left out) and the policy as it
// reads now.
StatusSnapshot take_status_snapshot(KestroBase* listener);

// The answer to one request byte: length and document; empty for a request
// that is none of the two.
std::string status_answer(char request, const StatusSnapshot& snapshot);

class StatusPipeServer {
public:
    using Source = std::function<StatusSnapshot()>;
    // `source` runs on the server's thread, once per answer.
    explicit StatusPipeServer(Source source, const char* name = kStatusPipeName,
                              DWORD caller_deadline_ms = kStatusCallerDeadlineMs);
    ~StatusPipeServer();  // stops it
    StatusPipeServer(const StatusPipeServer&) = delete;
    StatusPipeServer& operator=(const StatusPipeServer&) = delete;

    // Creates the instances and the thread; false (after one log line) when
    // the server cannot run. A name someone else made first is never joined:
    // the thread tries again each second to make it as its first instance,
    // with one log line and one event (status_pipe_unavailable) for as long
    // as that lasts.
    bool start();
    // Ends every conversation at once (no caller is waited for) and returns
    // once the thread has ended and every handle is closed.
    void stop();
    // Whether the pipe took PIPE_REJECT_REMOTE_CLIENTS (a system that refuses
    // the flag gets a pipe without it, its security still denying network logons).
    bool rejects_remote_clients() const { return reject_remote_.load(); }

    struct Instance;

private:
    static DWORD WINAPI thread_routine(LPVOID server);
    void run();
    HANDLE create_instance(bool first);
    bool any_open() const;
    // While none is open, only the first instance is made (again).
    bool may_make(const Instance* instance) const;
    // Makes the instance's pipe, as the name's first when none is open; false
    // (its retry set, the failure said once) when it cannot be made.
    bool make_pipe(Instance* instance);
    void open(Instance* instance);
    void listen(Instance* instance);
    void connected(Instance* instance);
    void advance(Instance* instance);
    void finished(Instance* instance, DWORD error, DWORD bytes);
    void start_io(Instance* instance, int step, bool write, const void* data, DWORD length);
    void cancel(Instance* instance);
    void recycle(Instance* instance);

    Source source_;
    std::string name_;
    DWORD deadline_ms_;
    std::atomic<bool> reject_remote_{true};  // written by the thread that makes an instance
    bool name_unavailable_ = false;  // the first instance cannot be made: said once
    PSECURITY_DESCRIPTOR security_ = nullptr;
    HANDLE stop_event_ = nullptr;
    HANDLE thread_ = nullptr;
    std::vector<std::unique_ptr<Instance>> instances_;
};

// The service's pipe, on the listener of the moment: started once the listener
// is, stopped before the listener is destroyed (so the server's thread never
// reaches a listener being deleted). Called on the service thread only.
void start_status_pipe(KestroBase* listener);
void stop_status_pipe();
