// The scripted virtual host-controller driver: driver handles opened by
// CreateFileA on a registered path, its two control codes and its PDU stream.
#include "standin/fakes/driver_registry.h"
#include "standin/win32/kernel_objects.h"
#include "standin/fakes/standin_control.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <thread>

namespace standin {

// These are the only two control codes the handle accepts; any other code fails with
// ERROR_INVALID_PARAMETER.
constexpr DWORD kPlugInCode = 0x2A4000;
constexpr DWORD kUnplugCode = 0x2A4004;

// Held by shared_ptr because the pending list, the caller waiting in outcome, and a delay thread
// may all refer to it.
struct Request {
    OVERLAPPED* overlapped;  // null for a request made without one
    const void* owner;       // the driver handle's object
    void* buffer;
    DWORD length;
    bool done = false;       // for requests without an OVERLAPPED: the outcome
    DWORD error = 0;
    DWORD bytes = 0;
    // finish signals the OVERLAPPED only when this is set. A request that ends before its call
    // returns is reported by outcome as ending at once.
    bool went_pending = false;  // the call returned ERROR_IO_PENDING: the end goes to the OVERLAPPED
};

// Shared by the ScriptedDriver, each open DriverFile and the delay threads. Every field is guarded
// by lock, and changed is notified on the changes that waiters watch.
struct ScriptedDriver::State {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::string path;
    bool registered = true;
    std::vector<ScriptedDriver::Open> opens;

    // This byte goes at offset 16 of the plug-in answer.
    int8_t port = 1;
    // Each refused plug-in uses up one refusal. The request is still recorded and timed before it
    // is refused.
    unsigned plugin_refusals = 0;
    Completion plugin_completion = Completion::at_once;
    DWORD plugin_delay_ms = 0;
    std::vector<std::string> plugin_records;
    std::vector<ULONGLONG> plugin_times;
    std::list<std::shared_ptr<Request>> pending_plugins;

    Completion unplug_completion = Completion::at_once;
    DWORD unplug_delay_ms = 0;
    std::vector<std::string> unplug_records;
    std::list<std::shared_ptr<Request>> pending_unplugs;
    // Counted both here and in cancelled.
    unsigned cancelled_unplugs = 0;

    std::deque<std::string> pdus_for_service;
    std::deque<DWORD> read_failures;
    std::list<std::shared_ptr<Request>> pending_reads;
    DWORD write_error = 0;
    // While this is set, writes stay outstanding and write_error is not consulted. In this file
    // only cancellation ends them.
    bool writes_pending = false;
    std::list<std::shared_ptr<Request>> pending_writes;
    std::vector<std::string> written;
    unsigned cancelled = 0;
    bool hold_cancelled = false;
    // Cancelled requests that are out of their lists but not yet finished, kept while
    // hold_cancelled is set.
    std::list<std::shared_ptr<Request>> held_cancelled;  // marked, not yet ended
    unsigned open_handles = 0;

    // Completes a request (the lock is held): its OVERLAPPED once the call that
    // made it has returned pending, or its waiter.
    void finish(const std::shared_ptr<Request>& r, DWORD error, DWORD bytes) {
        // A request with an OVERLAPPED that has not gone pending only gets done set. outcome then
        // reports it to the caller as completing at once.
        if (r->overlapped && r->went_pending) complete_request(r->overlapped, error, bytes);
        r->done = true;
        r->error = error;
        r->bytes = bytes;
        changed.notify_all();
    }

    // Hands queued PDUs to outstanding reads, oldest first (the lock is held).
    void deliver() {
        // Stops when there is no outstanding read or nothing to hand it. A scripted failure is
        // taken ahead of any queued PDU.
        while (!pending_reads.empty() && (!pdus_for_service.empty() || !read_failures.empty())) {
            std::shared_ptr<Request> r = pending_reads.front();
            pending_reads.pop_front();
            if (!read_failures.empty()) {
                DWORD error = read_failures.front();
                read_failures.pop_front();
                finish(r, error, 0);
                continue;
            }
            std::string pdu = std::move(pdus_for_service.front());
            pdus_for_service.pop_front();
            // A PDU that does not fit is removed from the queue, and the read fails with
            // ERROR_MORE_DATA and 0 bytes. Example: a 30-byte PDU for a 20-byte read.
            if (pdu.size() > r->length) {
                finish(r, ERROR_MORE_DATA, 0);
                continue;
            }
            std::memcpy(r->buffer, pdu.data(), pdu.size());
            finish(r, 0, (DWORD)pdu.size());
        }
    }

    // Marks the matching requests cancelled: they end at once, or are kept
    // outstanding for the test to end (the lock is held).
    unsigned cancel_matching(std::list<std::shared_ptr<Request>>& requests, const void* owner, OVERLAPPED* ov) {
        unsigned n = 0;
        for (auto it = requests.begin(); it != requests.end();) {
            // A null ov matches every request of that handle; otherwise only the request with that
            // OVERLAPPED matches.
            if ((*it)->owner == owner && (ov == nullptr || (*it)->overlapped == ov)) {
                // A held request leaves its list unfinished, so its waiter keeps waiting until
                // end_held runs.
                if (hold_cancelled)
                    held_cancelled.push_back(*it);
                else
                    finish(*it, ERROR_OPERATION_ABORTED, 0);
                changed.notify_all();
                it = requests.erase(it);
                ++n;
            } else {
                ++it;
            }
        }
        return n;
    }

    void end_held() {
        // Ends every held request, whatever handle made it.
        for (const std::shared_ptr<Request>& r : held_cancelled) finish(r, ERROR_OPERATION_ABORTED, 0);
        held_cancelled.clear();
    }

    // Keeps a request outstanding and, for a later answer, answers it with
    // `answer` after `delay_ms` unless it was cancelled meanwhile (the lock is held).
    void keep_outstanding(std::list<std::shared_ptr<Request>> State::*list, const std::shared_ptr<Request>& request,
                          Completion completion, DWORD delay_ms,
                          std::function<DWORD(State&, Request&)> answer, const std::shared_ptr<State>& self) {
        (this->*list).push_back(request);
        // With Completion::later a thread answers after the delay. Any other completion apart from
        // at_once leaves the request in the list until it is cancelled.
        if (completion != Completion::later) return;
        // Held weakly, so a thread that sleeps past the driver's end does nothing.
        std::weak_ptr<State> weak = self;
        std::thread([weak, list, request, delay_ms, answer] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            auto state = weak.lock();
            if (!state) return;
            std::lock_guard<std::mutex> g(state->lock);
            auto& requests = (*state).*list;
            // A request cancelled during the sleep is no longer in the list, so nothing is
            // answered for it.
            for (auto it = requests.begin(); it != requests.end(); ++it)
                if (*it == request) {
                    requests.erase(it);
                    // The answer runs under the lock and fills the caller's output area before
                    // finish reports it.
                    state->finish(request, 0, answer(*state, *request));
                    break;
                }
        }).detach();
    }
};

namespace {

// Guards driver_paths, the map from a path to its driver, looked up by CreateFileA.
std::mutex g_paths_lock;
std::map<std::string, std::weak_ptr<ScriptedDriver::State>>& driver_paths() {
    // Allocated on the heap and never destroyed.
    static auto* m = new std::map<std::string, std::weak_ptr<ScriptedDriver::State>>;
    return *m;
}

// One open handle to the driver.
class DriverFile : public KernelObject {
public:
    // Each handle keeps the State alive through its shared_ptr and counts itself in open_handles.
    explicit DriverFile(std::shared_ptr<ScriptedDriver::State> state) : state_(std::move(state)) {
        std::lock_guard<std::mutex> guard(state_->lock);
        ++state_->open_handles;
    }
    ~DriverFile() override {
        std::lock_guard<std::mutex> guard(state_->lock);
        --state_->open_handles;
        state_->changed.notify_all();
    }

    // A read on a closed handle fails with ERROR_INVALID_HANDLE. Otherwise the read queues,
    // notifies wait_pending_read, and may be answered at once by deliver.
    BOOL read(void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) override {
        auto request = std::make_shared<Request>(Request{overlapped, this, buffer, length});
        std::unique_lock<std::mutex> guard(state_->lock);
        if (closed_) return closed_at_once(guard, overlapped, done);
        state_->pending_reads.push_back(request);
        state_->changed.notify_all();
        state_->deliver();
        return outcome(guard, request, overlapped, done);
    }

    BOOL write(const void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) override {
        std::unique_lock<std::mutex> guard(state_->lock);
        if (closed_) return closed_at_once(guard, overlapped, done);
        // A pending write records no data and does not appear in written().
        if (state_->writes_pending) {
            auto request = std::make_shared<Request>(Request{overlapped, this, nullptr, length});
            state_->pending_writes.push_back(request);
            return outcome(guard, request, overlapped, done);
        }
        // A write error fails the write at once, without recording it.
        if (state_->write_error != 0) return complete_at_once(overlapped, state_->write_error, 0, done);
        state_->written.emplace_back(static_cast<const char*>(buffer), length);
        state_->changed.notify_all();
        return complete_at_once(overlapped, 0, length, done);
    }

    BOOL control(DWORD code, void* in, DWORD in_length, void* out, DWORD out_length, DWORD* done,
                 OVERLAPPED* overlapped) override {
        std::unique_lock<std::mutex> guard(state_->lock);
        if (closed_) return closed_at_once(guard, overlapped, done);
        if (code == kPlugInCode) {
            // A plug-in needs 20 bytes in and at least 20 bytes of output. The input is recorded
            // before the refusal check, so refused plug-ins appear in the records too.
            if (in == nullptr || in_length != 20 || out == nullptr || out_length < 20)
                return complete_at_once(overlapped, ERROR_INVALID_PARAMETER, 0, done);
            state_->plugin_records.emplace_back(static_cast<const char*>(in), 20);
            state_->plugin_times.push_back(GetTickCount64());
            if (state_->plugin_refusals > 0) {
                --state_->plugin_refusals;
                return complete_at_once(overlapped, ERROR_GEN_FAILURE, 0, done);
            }
            // The answer goes into the caller's output area when the request ends.
            auto answer = [](ScriptedDriver::State& state, Request& r) -> DWORD {
                // Puts the port at offset 16 of the caller's output and reports 20 bytes.
                static_cast<char*>(r.buffer)[16] = (char)state.port;
                return 20;
            };
            auto request = std::make_shared<Request>(Request{overlapped, this, out, out_length});
            if (state_->plugin_completion == ScriptedDriver::Completion::at_once)
                return complete_at_once(overlapped, 0, answer(*state_, *request), done);
            state_->keep_outstanding(&ScriptedDriver::State::pending_plugins, request, state_->plugin_completion,
                                     state_->plugin_delay_ms, answer, state_);
            return outcome(guard, request, overlapped, done);
        }
        if (code == kUnplugCode) {
            // An unplug takes exactly 4 bytes of input and answers with no output.
            if (in == nullptr || in_length != 4) return complete_at_once(overlapped, ERROR_INVALID_PARAMETER, 0, done);
            state_->unplug_records.emplace_back(static_cast<const char*>(in), 4);
            if (state_->unplug_completion == ScriptedDriver::Completion::at_once) return complete_at_once(overlapped, 0, 0, done);
            auto request = std::make_shared<Request>(Request{overlapped, this, nullptr, 0});
            auto no_output = [](ScriptedDriver::State&, Request&) -> DWORD { return 0; };
            state_->keep_outstanding(&ScriptedDriver::State::pending_unplugs, request, state_->unplug_completion,
                                     state_->unplug_delay_ms, no_output, state_);
            return outcome(guard, request, overlapped, done);
        }
        return complete_at_once(overlapped, ERROR_INVALID_PARAMETER, 0, done);
    }

    bool cancel(OVERLAPPED* overlapped) override {
        std::lock_guard<std::mutex> guard(state_->lock);
        // Unplugs are cancelled separately so that they count both in the total and in
        // cancelled_unplugs.
        unsigned n = state_->cancel_matching(state_->pending_reads, this, overlapped) +
                     state_->cancel_matching(state_->pending_writes, this, overlapped) +
                     state_->cancel_matching(state_->pending_plugins, this, overlapped);
        unsigned unplugs = state_->cancel_matching(state_->pending_unplugs, this, overlapped);
        state_->cancelled += n + unplugs;
        state_->cancelled_unplugs += unplugs;
        return n + unplugs > 0;
    }

    // A request that found the handle before CloseHandle took it away and
    // reaches the driver after the close's cancellation ends at once, as one
    // made on the closed handle: left outstanding, nothing would ever end it.
    void closing() override {
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            // Set first, so a request arriving after this point fails at once instead of staying
            // outstanding.
            closed_ = true;
        }
        // Called after the lock is released, because cancel takes it itself. The null OVERLAPPED
        // cancels every request of this handle.
        cancel(nullptr);
    }

private:
    // The lock is released before the failure is reported.
    BOOL closed_at_once(std::unique_lock<std::mutex>& guard, OVERLAPPED* overlapped, DWORD* done) {
        guard.unlock();
        return complete_at_once(overlapped, ERROR_INVALID_HANDLE, 0, done);
    }

    // The caller's result for a request: at once when it already ended, else
    // pending (overlapped) or waited for (without an OVERLAPPED).
    BOOL outcome(std::unique_lock<std::mutex>& guard, const std::shared_ptr<Request>& request, OVERLAPPED* overlapped,
                 DWORD* done) {
        if (overlapped != nullptr) {
            if (request->done) {
                guard.unlock();
                // Ended within the call: as a request that completes or fails at once.
                return complete_at_once(overlapped, request->error, request->bytes, done);
            }
            // Set while the lock is still held, so a finish on another thread after this point
            // signals the OVERLAPPED.
            request->went_pending = true;
            set_error(ERROR_IO_PENDING);
            return FALSE;
        }
        // A request made without an OVERLAPPED blocks here until deliver, a delay thread or a
        // cancellation finishes it.
        state_->changed.wait(guard, [&] { return request->done; });
        if (done) *done = request->bytes;
        if (request->error != 0) {
            set_error(request->error);
            return FALSE;
        }
        return TRUE;
    }

    std::shared_ptr<ScriptedDriver::State> state_;
    bool closed_ = false;  // under state_->lock
};

}  // namespace

// Returns null when no driver is registered at the path or it has already ended. Each open's
// arguments are recorded.
std::shared_ptr<KernelObject> open_scripted_driver(const std::string& path, const ScriptedDriver::Open& open) {
    std::lock_guard<std::mutex> guard(g_paths_lock);
    auto it = driver_paths().find(path);
    if (it == driver_paths().end()) return nullptr;
    auto state = it->second.lock();
    if (!state) return nullptr;
    {
        std::lock_guard<std::mutex> state_guard(state->lock);
        state->opens.push_back(open);
    }
    return std::make_shared<DriverFile>(state);
}

std::vector<ScriptedDriver::Open> ScriptedDriver::opens() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->opens;
}

ScriptedDriver::ScriptedDriver(const std::string& path) : state_(std::make_shared<State>()) {
    state_->path = path;
    std::lock_guard<std::mutex> guard(g_paths_lock);
    // A later driver on the same path replaces the earlier entry.
    driver_paths()[path] = state_;
}

ScriptedDriver::~ScriptedDriver() {
    {
        std::lock_guard<std::mutex> guard(g_paths_lock);
        driver_paths().erase(state_->path);
    }
    // Ends any held cancellations, so their waiters are released. Open handles still keep the
    // State.
    hold_cancellations(false);
}

void ScriptedDriver::set_port(int8_t port) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->port = port;
}

void ScriptedDriver::refuse_plugins(unsigned count) {
    std::lock_guard<std::mutex> guard(state_->lock);
    // Replaces the remaining count instead of adding to it.
    state_->plugin_refusals = count;
}

void ScriptedDriver::set_plugin(Completion completion, DWORD delay_ms) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->plugin_completion = completion;
    state_->plugin_delay_ms = delay_ms;
}

unsigned ScriptedDriver::pending_plugins() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return (unsigned)state_->pending_plugins.size();
}

std::vector<std::string> ScriptedDriver::plugin_records() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->plugin_records;
}

std::vector<ULONGLONG> ScriptedDriver::plugin_times() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->plugin_times;
}

void ScriptedDriver::set_unplug(Completion completion, DWORD delay_ms) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->unplug_completion = completion;
    state_->unplug_delay_ms = delay_ms;
}

std::vector<std::string> ScriptedDriver::unplug_records() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->unplug_records;
}

unsigned ScriptedDriver::cancelled_unplugs() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->cancelled_unplugs;
}

void ScriptedDriver::hold_cancellations(bool hold) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->hold_cancelled = hold;
    // Turning holding off ends every request held so far.
    if (!hold) state_->end_held();
}

unsigned ScriptedDriver::held_cancellations() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return (unsigned)state_->held_cancelled.size();
}

void ScriptedDriver::end_cancelled() {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->end_held();
}

void ScriptedDriver::push_pdu(const std::string& pdu) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->pdus_for_service.push_back(pdu);
    state_->deliver();
}

void ScriptedDriver::fail_next_read(DWORD error) {
    std::lock_guard<std::mutex> guard(state_->lock);
    // An error of 0 queues an empty PDU, so the read succeeds with 0 bytes. Other errors go to the
    // failure queue, which deliver takes ahead of PDUs.
    if (error == 0)
        state_->pdus_for_service.push_back(std::string());  // a read of 0 bytes
    else
        state_->read_failures.push_back(error);
    state_->deliver();
}

void ScriptedDriver::set_write_outcome(DWORD error, bool pending) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->write_error = error;
    state_->writes_pending = pending;
}

std::vector<std::string> ScriptedDriver::written() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->written;
}

bool ScriptedDriver::wait_written(size_t count, DWORD timeout_ms) const {
    std::unique_lock<std::mutex> guard(state_->lock);
    // Counts everything written since the last take_written.
    return state_->changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                    [&] { return state_->written.size() >= count; });
}

std::vector<std::string> ScriptedDriver::take_written() {
    std::lock_guard<std::mutex> guard(state_->lock);
    std::vector<std::string> taken;
    // The swap leaves written empty for the next count.
    taken.swap(state_->written);
    return taken;
}

unsigned ScriptedDriver::pending_reads() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return (unsigned)state_->pending_reads.size();
}

unsigned ScriptedDriver::queued_pdus() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return (unsigned)state_->pdus_for_service.size();
}

unsigned ScriptedDriver::pending_writes() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return (unsigned)state_->pending_writes.size();
}

unsigned ScriptedDriver::cancelled_requests() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->cancelled;
}

unsigned ScriptedDriver::open_handles() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->open_handles;
}

bool ScriptedDriver::wait_pending_read(DWORD timeout_ms) const {
    std::unique_lock<std::mutex> guard(state_->lock);
    // read() notifies after queueing, which wakes this wait.
    return state_->changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                    [&] { return !state_->pending_reads.empty(); });
}

}  // namespace standin
