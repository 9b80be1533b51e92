// Test controls: fault injection, call hook, clock, module path.
#include "standin/fakes/controls_state.h"
#include "standin/win32/kernel_objects.h"
#include "standin/fakes/standin_control.h"
#include "standin/win32/px.h"

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace standin {
namespace {

// One scripted failure run: the first skip calls pass, then the next remaining calls fail with
// error. Example: nth 3 and count 2 give skip 2, so calls 3 and 4 fail, and the fault is then
// dropped.
struct Fault {
    unsigned skip;       // calls still to let through before failing
    unsigned remaining;  // failures still to inject
    DWORD error;
};

// Every field here is read and written under lock. The tick advance is kept apart in an atomic.
struct Controls {
    std::mutex lock;
    std::map<std::string, std::vector<Fault>, std::less<>> faults;  // found by the name as given
    // By the address of the name each stand-in function passes (a literal):
    // every call passes through enter(), so it makes no string; call_count()
    // adds up the addresses that spell the name.
    std::unordered_map<const char*, unsigned> calls;
    std::function<void(const char*)> hook;
    bool clock_set = false;
    ULONGLONG clock = 0;
    std::string module_path;
    WORD winsock_version = 0x0202;
    unsigned extra_candidates = 0;
    // Maps a requested wait, in milliseconds, to the length it really lasts.
    std::map<DWORD, DWORD> shortened;
    std::vector<DWORD> timeouts;
    std::vector<int> poll_timeouts;
    std::vector<Fault> empty_socket_reads;
    std::vector<EventCreation> event_creations;
};

Controls& controls() {
    static Controls* c = new Controls;  // outlives every detached thread
    return *c;
}

// One more call against a list of faults, each counting its calls from when it
// was set: true (with the fault's error) when one of them takes this call.
bool take_fault(std::vector<Fault>& faults, DWORD* error) {
    // Every fault that is still skipping counts this call down, even when another fault takes it.
    // Only the first fault with nothing left to skip takes the call; later ready faults wait for
    // the next call.
    bool taken = false;
    for (auto f = faults.begin(); f != faults.end();) {
        if (f->skip > 0) {
            --f->skip;
        } else if (!taken) {
            taken = true;
            *error = f->error;
            if (--f->remaining == 0) {
                // erase returns the next fault, and continue skips the increment below.
                f = faults.erase(f);
                continue;
            }
        }
        ++f;
    }
    return taken;
}

}  // namespace

namespace {
// Kept outside Controls so that advancing the clock needs no lock. reset() sets it back to zero.
std::atomic<ULONGLONG> g_tick_advance{0};
}

void advance_tick_count(DWORD milliseconds) { g_tick_advance += milliseconds; }
ULONGLONG tick_count_advance() { return g_tick_advance.load(); }

void reset() {
    hold_socket_cancellations(false);
    registry_clear();
    event_log_clear();
    clear_named_pipe_creations();
    clear_machine_certificates();
    close_notify_as_wine(false);
    set_signature_delay(0);
    use_null_cipher(false);
    g_tick_advance = 0;
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    c.empty_socket_reads.clear();
    c.faults.clear();
    c.calls.clear();
    c.hook = nullptr;
    c.clock_set = false;
    c.module_path.clear();
    // Restores the same granted version the field starts with.
    c.winsock_version = 0x0202;
    c.extra_candidates = 0;
    c.shortened.clear();
    c.timeouts.clear();
    c.poll_timeouts.clear();
    c.event_creations.clear();
}

void shorten_wait(DWORD requested_ms, DWORD actual_ms) {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    // Keyed by the exact requested timeout, so only waits asking for requested_ms are shortened. A
    // second call for the same value replaces the first.
    c.shortened[requested_ms] = actual_ms;
}

std::vector<DWORD> wait_timeouts() {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.timeouts;
}

std::vector<int> poll_timeouts() {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.poll_timeouts;
}

void record_poll_timeout(int timeout_ms) {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    c.poll_timeouts.push_back(timeout_ms);
}

DWORD effective_wait(DWORD requested_ms) {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    // Every wait is recorded, shortened or not, in call order, for wait_timeouts().
    c.timeouts.push_back(requested_ms);
    auto it = c.shortened.find(requested_ms);
    return it == c.shortened.end() ? requested_ms : it->second;
}

void record_event_creation(LPCSTR name, BOOL manual_reset, BOOL initial_state) {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    // The first flag records whether any name was given, apart from the name text itself.
    c.event_creations.push_back(
        EventCreation{name != nullptr, name ? name : "", manual_reset != FALSE, initial_state != FALSE});
}

std::vector<EventCreation> event_creations() {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.event_creations;
}

void empty_socket_reads(unsigned nth, unsigned count) {
    // A count of zero scripts nothing.
    if (count == 0) return;
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    // nth counts from 1, and 0 acts as 1. The error is 0 because scripted_empty_socket_read
    // ignores it.
    c.empty_socket_reads.push_back(Fault{nth > 0 ? nth - 1 : 0, count, 0});
}

bool scripted_empty_socket_read() {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    DWORD ignored = 0;
    return take_fault(c.empty_socket_reads, &ignored);
}

void fail_call(const std::string& function, unsigned nth, DWORD error, unsigned count) {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    // Faults for one name accumulate, and each counts its calls from when it was added. nth 0 acts
    // as 1.
    c.faults[function].push_back(Fault{nth > 0 ? nth - 1 : 0, count, error});
}

unsigned call_count(const std::string& function) {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    unsigned count = 0;
    // calls is keyed by the literal's address, so the name is compared by its text. The counts of
    // every address that spells it are added up.
    for (const auto& counted : c.calls)
        if (function == counted.first) count += counted.second;
    return count;
}

void set_call_hook(std::function<void(const char*)> hook) {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    c.hook = std::move(hook);
}

void set_system_time(ULONGLONG ticks) {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    c.clock_set = true;
    c.clock = ticks;
}

void clear_system_time() {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    c.clock_set = false;
}

void set_module_path(const std::string& windows_path) {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    c.module_path = windows_path;
}

std::string host_path(const std::string& windows_path) {
    std::string p = windows_path;
    // Only the separators change; nothing else in the path is rewritten.
    for (char& ch : p)
        if (ch == '\\') ch = '/';
    return p;
}

std::string windows_path(const std::string& host) {
    std::string p = host;
    for (char& ch : p)
        if (ch == '/') ch = '\\';
    return p;
}

void set_winsock_version(WORD granted) {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    c.winsock_version = granted;
}

void set_extra_address_candidates(unsigned count) {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    c.extra_candidates = count;
}

bool use_own_network() { return px::enter_own_network() == 0; }

// The hook is copied out and called without the lock, because std::mutex is not recursive: a hook
// that calls fail_call or call_count would otherwise deadlock. The call is counted only after the
// hook returns, so the hook's call_count leaves out the call in progress.
bool enter(const char* function, DWORD* error) {
    note_entered(function);
    Controls& c = controls();
    std::function<void(const char*)> hook;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        hook = c.hook;
    }
    if (hook) hook(function);
    std::lock_guard<std::mutex> guard(c.lock);
    ++c.calls[function];
    // std::less<> lets the literal find its string key without building a std::string.
    auto it = c.faults.find(function);
    return it != c.faults.end() && take_fault(it->second, error);
}

bool injected_system_time(ULONGLONG* ticks) {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    // ticks is left untouched when no time is set.
    if (c.clock_set) *ticks = c.clock;
    return c.clock_set;
}

std::string injected_module_path() {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.module_path;
}

WORD granted_winsock_version() {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.winsock_version;
}

unsigned extra_address_candidates() {
    Controls& c = controls();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.extra_candidates;
}

}  // namespace standin
