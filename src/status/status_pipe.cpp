#include "status/status_pipe.h"

#include "kestro/listener/shared_connection.h"

#include "policy_registry/policy_registry.h"
#include "log/address_text.h"
#include "log/event_log.h"
#include "log/log.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace {

// Buffer sizes the system is asked for: the request is one byte; an answer
// larger than the out buffer is written as the caller reads it.
constexpr DWORD kPipeOutBufferBytes = 16384;
constexpr DWORD kPipeInBufferBytes = 64;
// How often a caller that closes at once may be met in a row before the
// instance waits for the next retry.
constexpr int kListenTries = 3;

DeviceStatus device_status(const LiveDevice& live) {
    DeviceControl& control = *live.control;
    const DeviceAdmission& admission = control.admission;
    DeviceStatus d;
    bool begun;
    {
        std::lock_guard<std::mutex> guard(admission.lock);
        begun = !admission.bus_id.empty();  // the session has begun: it names the device
        if (admission.client_known) d.client = admission.client;  // else the accepted peer, below
        d.bus_id = admission.bus_id;
        ShownDevice shown = shown_device(admission);
        d.listed = shown.listed;
        d.vid = shown.vid;
        d.pid = shown.pid;
        d.device = shown.device;
        d.interfaces = std::move(shown.interfaces);
    }
    const DeviceActivity& activity = admission.activity;
    d.port = activity.port.load();
    d.since = activity.plugged_in_at.load();
    d.bytes_to_client = activity.bytes_to_client.load();
    d.bytes_from_client = activity.bytes_from_client.load();
    if (d.port >= 0 && d.since != 0) {
        d.state = DeviceStatus::State::live;
    } else if (begun) {
        d.state = DeviceStatus::State::importing;
    } else {
        d.state = DeviceStatus::State::waiting;
    }
    // Set before the device joined its connection, and never changed after.
    const SecureChannel* channel = live.share ? live.share->channel().get() : nullptr;
    if (channel != nullptr) {
        d.secured = true;
        d.protocol = channel->description().protocol;
        d.cipher = channel->description().cipher;
        d.client_subject = channel->peer().subject;
        if (!channel->peer().chain.empty())
            d.client_sha256 = thumbprint_hex(channel->peer().chain.front().sha256.data(), 32);
    }
    // Before its session names them, the device is known as announced and accepted.
    if (d.bus_id.empty()) d.bus_id = live.bus_id.text;
    if (d.client.empty()) d.client = ipv4_endpoint_text(live.client.address, live.client.port);
    return d;
}

template <typename Policy>
PolicyValueStatus value_status(const Policy& policy, size_t count, std::string problem) {
    PolicyValueStatus status;
    status.state = policy.state;
    if (policy.state == PolicyState::usable) status.count = count;
    if (policy.state == PolicyState::unusable) status.problem = std::move(problem);
    return status;
}

}  // namespace

StatusSnapshot take_status_snapshot(KestroBase* listener) {
    StatusSnapshot snapshot;
    if (listener != nullptr) {
        for (const LiveDevice& live : listener->live_devices()) {
            const DeviceActivity& activity = live.control->admission.activity;
            if (live.control->finished.load() || activity.ended() != DeviceEnd::none ||
                activity.unplugged_at.load() != 0)
                continue;
            snapshot.devices.push_back(device_status(live));
        }
    }
    std::string problem;
    const DeviceRulesPolicy rules = read_device_rules(&problem);
    snapshot.device_rules = value_status(rules, rules.rules.size(), problem);
    const AllowedClientsPolicy clients = read_allowed_clients(&problem);
    snapshot.allowed_clients = value_status(clients, clients.networks.size(), problem);
    const DeviceSharePolicy share = read_max_devices_per_client(&problem);
    snapshot.max_devices_per_client = value_status(share, share.max_devices, problem);
    if (share.state == PolicyState::absent) snapshot.max_devices_per_client.count = share.max_devices;
    snapshot.channel = read_channel_standing(wall_clock_now());
    snapshot.driver = driver_absence();
    return snapshot;
}

std::string status_answer(char request, const StatusSnapshot& snapshot) {
    std::string document;
    if (request == kStatusAskText)
        document = status_text(snapshot);
    else if (request == kStatusAskJson)
        document = status_json(snapshot);
    else
        return std::string();
    const uint32_t length = static_cast<uint32_t>(document.size());
    std::string answer(kStatusLengthBytes, '\0');
    for (size_t i = 0; i < kStatusLengthBytes; ++i) answer[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return answer + document;
}

// One instance of the pipe and the conversation on it.
struct StatusPipeServer::Instance {
    enum Step { idle, connecting, reading, writing, closing };

    HANDLE pipe = INVALID_HANDLE_VALUE;
    OVERLAPPED ov;
    Step step = idle;             // idle: no request outstanding
    ULONGLONG deadline = 0;       // of the caller connected
    ULONGLONG retry_at = 0;       // with no pipe: when to make it again
    bool failing = false;         // its last failure was logged
    char request = 0;
    char scratch[16];
    std::string answer;
    size_t sent = 0;

    Instance() {
        std::memset(&ov, 0, sizeof ov);
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~Instance() {
        if (ov.hEvent != nullptr) CloseHandle(ov.hEvent);
    }
};

StatusPipeServer::StatusPipeServer(Source source, const char* name, DWORD caller_deadline_ms)
    : source_(std::move(source)), name_(name), deadline_ms_(caller_deadline_ms) {}

StatusPipeServer::~StatusPipeServer() { stop(); }

HANDLE StatusPipeServer::create_instance(bool first) {
    SECURITY_ATTRIBUTES attributes;
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = security_;
    attributes.bInheritHandle = FALSE;
    // The first instance must be ours: a name someone else made first would
    // hand our callers, and what they ask, to them.
    const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
    HANDLE pipe = CreateNamedPipeA(name_.c_str(), open_mode, mode | (reject_remote_ ? PIPE_REJECT_REMOTE_CLIENTS : 0),
                                   kStatusPipeInstances, kPipeOutBufferBytes, kPipeInBufferBytes, 0, &attributes);
    if (pipe == INVALID_HANDLE_VALUE && reject_remote_ && GetLastError() == ERROR_INVALID_PARAMETER) {
        // A system without the flag (older Windows, some Wine versions): the
        // security descriptor's deny of network logons still keeps remote callers out.
        pipe = CreateNamedPipeA(name_.c_str(), open_mode, mode, kStatusPipeInstances, kPipeOutBufferBytes,
                                kPipeInBufferBytes, 0, &attributes);
        if (pipe != INVALID_HANDLE_VALUE) {
            reject_remote_ = false;
            log_report("ERR", "status_pipe", __LINE__,
                       "the status pipe is made without PIPE_REJECT_REMOTE_CLIENTS, which the system refuses (error "
                       "%lu); its security still denies network logons\n",
                       (unsigned long)ERROR_INVALID_PARAMETER);
        }
    }
    return pipe;
}

bool StatusPipeServer::start() {
    if (thread_ != nullptr) return true;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kStatusPipeSecurity, SDDL_REVISION_1, &security_,
                                                              nullptr)) {
        log_report("ERR", "status_pipe", __LINE__, "no status pipe: its security descriptor cannot be made (error %lu)\n",
                   (unsigned long)GetLastError());
        security_ = nullptr;
        return false;
    }
    stop_event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool ready = stop_event_ != nullptr;
    for (DWORD i = 0; ready && i < kStatusPipeInstances; ++i) {
        std::unique_ptr<Instance> instance(new (std::nothrow) Instance);
        ready = instance && instance->ov.hEvent != nullptr;
        if (ready) instances_.push_back(std::move(instance));
    }
    if (ready) {
        // The first instance now; where the name is taken, the thread tries
        // again each second, and the others follow once it is made.
        if (make_pipe(instances_[0].get()))
            for (size_t i = 1; i < instances_.size(); ++i) make_pipe(instances_[i].get());
        thread_ = CreateThread(nullptr, 0, &StatusPipeServer::thread_routine, this, 0, nullptr);
        ready = thread_ != nullptr;
        if (!ready)
            log_report("ERR", "status_pipe", __LINE__, "no status pipe: its thread cannot be made (error %lu)\n",
                       (unsigned long)GetLastError());
    }
    if (!ready) stop();
    return ready;
}

void StatusPipeServer::stop() {
    if (thread_ != nullptr) {
        SetEvent(stop_event_);
        WaitForSingleObject(thread_, INFINITE);  // it ends at once: nothing there waits on a caller
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    for (std::unique_ptr<Instance>& instance : instances_) {
        cancel(instance.get());
        if (instance->pipe != INVALID_HANDLE_VALUE) {
            DisconnectNamedPipe(instance->pipe);  // a caller still connected reads no more
            CloseHandle(instance->pipe);
        }
    }
    instances_.clear();
    if (stop_event_ != nullptr) CloseHandle(stop_event_);
    stop_event_ = nullptr;
    if (security_ != nullptr) LocalFree(security_);
    security_ = nullptr;
}

DWORD WINAPI StatusPipeServer::thread_routine(LPVOID server) {
    static_cast<StatusPipeServer*>(server)->run();
    return 0;
}

void StatusPipeServer::run() {
    for (std::unique_ptr<Instance>& instance : instances_)
        if (instance->pipe != INVALID_HANDLE_VALUE) listen(instance.get());
    HANDLE events[1 + kStatusPipeInstances];
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        DWORD count = 0;
        events[count++] = stop_event_;
        ULONGLONG wake = 0;  // 0: no time-out
        for (std::unique_ptr<Instance>& instance : instances_) {
            ULONGLONG at = 0;
            if (instance->pipe == INVALID_HANDLE_VALUE) {
                if (may_make(instance.get())) at = instance->retry_at;
            } else if (instance->step != Instance::idle) {
                events[count++] = instance->ov.hEvent;
                if (instance->step != Instance::connecting) at = instance->deadline;
            }
            if (at != 0 && (wake == 0 || at < wake)) wake = at;
        }
        const DWORD timeout = wake == 0 ? INFINITE : wake <= now ? 0 : (DWORD)(wake - now);
        const DWORD woken = WaitForMultipleObjects(count, events, FALSE, timeout);
        if (woken == WAIT_OBJECT_0) return;
        if (woken == WAIT_FAILED) {
            log_report("ERR", "status_pipe", __LINE__, "the status pipe stops: its wait failed (error %lu)\n",
                       (unsigned long)GetLastError());
            return;
        }
        for (std::unique_ptr<Instance>& instance : instances_) advance(instance.get());
    }
}

bool StatusPipeServer::any_open() const {
    for (const std::unique_ptr<Instance>& instance : instances_)
        if (instance->pipe != INVALID_HANDLE_VALUE) return true;
    return false;
}

bool StatusPipeServer::may_make(const Instance* instance) const {
    return instance == instances_[0].get() || any_open();
}

bool StatusPipeServer::make_pipe(Instance* instance) {
    // With none of ours open, the name may be anyone's by now: only the first
    // instance's creation makes sure it is ours, never one joining theirs.
    const bool first = !any_open();
    instance->pipe = create_instance(first);
    if (instance->pipe != INVALID_HANDLE_VALUE) {
        if (first && name_unavailable_)
            log_report("ERR", "status_pipe", __LINE__, "the status pipe %s is made now\n", name_.c_str());
        if (first) name_unavailable_ = false;
        return true;
    }
    const DWORD error = GetLastError();
    instance->retry_at = GetTickCount64() + kStatusPipeRetryMs;
    if (first) {
        // Said once for as long as it lasts; the service serves devices meanwhile.
        if (name_unavailable_) return false;
        name_unavailable_ = true;
        // A name that exists refuses a first instance: access denied, or (Wine) every instance busy.
        const char* meaning = error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY ? "another program holds the name"
                                                                                        : "the system refused it";
        log_report("ERR", "status_pipe", __LINE__,
                   "the status pipe %s cannot be made (error %lu, %s): no status is served until it is, tried again "
                   "each second\n",
                   name_.c_str(), (unsigned long)error, meaning);
        report_event(EventId::status_pipe_unavailable, {name_, std::to_string(error), meaning});
        return false;
    }
    if (!instance->failing)
        log_report("ERR", "status_pipe", __LINE__, "an instance of the status pipe cannot be made (error %lu)\n",
                   (unsigned long)error);
    instance->failing = true;
    return false;
}

void StatusPipeServer::open(Instance* instance) {
    if (make_pipe(instance)) listen(instance);
}

void StatusPipeServer::listen(Instance* instance) {
    instance->step = Instance::idle;
    instance->answer.clear();
    instance->sent = 0;
    for (int attempt = 0; attempt < kListenTries; ++attempt) {
        const BOOL done = ConnectNamedPipe(instance->pipe, &instance->ov);
        const DWORD error = done ? ERROR_PIPE_CONNECTED : GetLastError();
        if (error == ERROR_IO_PENDING) {
            instance->step = Instance::connecting;
            instance->failing = false;
            return;
        }
        if (error == ERROR_PIPE_CONNECTED) {  // a caller came before the call
            instance->failing = false;
            connected(instance);
            return;
        }
        if (error != ERROR_NO_DATA) {
            if (!instance->failing)
                log_report("ERR", "status_pipe", __LINE__, "the status pipe cannot wait for a caller (error %lu)\n",
                           (unsigned long)error);
            break;
        }
        DisconnectNamedPipe(instance->pipe);  // a caller came and went: listen again
    }
    // Made afresh after a pause.
    instance->failing = true;
    CloseHandle(instance->pipe);
    instance->pipe = INVALID_HANDLE_VALUE;
    instance->retry_at = GetTickCount64() + kStatusPipeRetryMs;
}

void StatusPipeServer::connected(Instance* instance) {
    instance->deadline = GetTickCount64() + deadline_ms_;
    instance->request = 0;
    start_io(instance, Instance::reading, false, &instance->request, 1);
}

void StatusPipeServer::start_io(Instance* instance, int step, bool write, const void* data, DWORD length) {
    const BOOL done = write ? WriteFile(instance->pipe, data, length, nullptr, &instance->ov)
                            : ReadFile(instance->pipe, const_cast<void*>(data), length, nullptr, &instance->ov);
    // Finished at once or not, the request ends through its OVERLAPPED.
    if (done || GetLastError() == ERROR_IO_PENDING) {
        instance->step = static_cast<Instance::Step>(step);
        return;
    }
    DisconnectNamedPipe(instance->pipe);
    listen(instance);
}

void StatusPipeServer::advance(Instance* instance) {
    if (instance->pipe == INVALID_HANDLE_VALUE) {
        if (may_make(instance) && GetTickCount64() >= instance->retry_at) open(instance);
        return;
    }
    if (instance->step == Instance::idle) return;
    DWORD bytes = 0;
    if (GetOverlappedResult(instance->pipe, &instance->ov, &bytes, FALSE)) {
        finished(instance, 0, bytes);
        return;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_IO_INCOMPLETE) {
        finished(instance, error, bytes);
        return;
    }
    // Still outstanding: a caller past its deadline is let go, without an answer.
    if (instance->step != Instance::connecting && GetTickCount64() >= instance->deadline) recycle(instance);
}

void StatusPipeServer::finished(Instance* instance, DWORD error, DWORD bytes) {
    switch (instance->step) {
    case Instance::idle:
        return;
    case Instance::connecting:
        if (error == 0)
            connected(instance);
        else
            recycle(instance);
        return;
    case Instance::reading: {
        if (error != 0 || bytes != 1) {
            recycle(instance);
            return;
        }
        instance->answer.clear();
        try {
            // A snapshot only for a request it answers.
            if (instance->request == kStatusAskText || instance->request == kStatusAskJson)
                instance->answer = status_answer(instance->request, source_());
        } catch (const std::bad_alloc&) {
            instance->answer.clear();
        }
        if (instance->answer.empty()) {  // no request it knows, or no memory for the answer
            recycle(instance);
            return;
        }
        instance->sent = 0;
        start_io(instance, Instance::writing, true, instance->answer.data(), (DWORD)instance->answer.size());
        return;
    }
    case Instance::writing:
        if (error != 0) {
            recycle(instance);
            return;
        }
        instance->sent += bytes;
        if (instance->sent < instance->answer.size()) {
            start_io(instance, Instance::writing, true, instance->answer.data() + instance->sent,
                     (DWORD)(instance->answer.size() - instance->sent));
            return;
        }
        // All written: the caller reads it and closes its end, which ends this read.
        start_io(instance, Instance::closing, false, instance->scratch, sizeof instance->scratch);
        return;
    case Instance::closing:
        recycle(instance);
        return;
    }
}

void StatusPipeServer::cancel(Instance* instance) {
    if (instance->step == Instance::idle || instance->pipe == INVALID_HANDLE_VALUE) return;
    CancelIoEx(instance->pipe, &instance->ov);
    DWORD bytes;
    // Ends at once once cancelled (or already ended): the OVERLAPPED is free after it.
    GetOverlappedResult(instance->pipe, &instance->ov, &bytes, TRUE);
    instance->step = Instance::idle;
}

void StatusPipeServer::recycle(Instance* instance) {
    cancel(instance);
    DisconnectNamedPipe(instance->pipe);
    listen(instance);
}

namespace {

StatusPipeServer* g_status_pipe = nullptr;  // the service thread's

}  // namespace

void start_status_pipe(KestroBase* listener) {
    stop_status_pipe();
    g_status_pipe = new (std::nothrow) StatusPipeServer([listener] { return take_status_snapshot(listener); });
    if (g_status_pipe != nullptr && !g_status_pipe->start()) stop_status_pipe();
}

void stop_status_pipe() {
    delete g_status_pipe;
    g_status_pipe = nullptr;
}
