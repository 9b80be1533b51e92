/*
 * Wraps the driver's control device, opened for overlapped I/O, so that each request waits under a
 * timeout. Every call funnels into control(), which cancels a request that outlives its timeout
 * and, if the request still does not end, abandons its OVERLAPPED and output buffer rather than
 * freeing memory the driver may still write. ControlChannel sits on a ControlDevice and keeps
 * written PDUs in a mutex-guarded queue. wait_written blocks for one PDU, and take_written drains
 * the queue plus whatever polling still finds. hex and describe_state format bytes and counters
 * for messages.
 */
#include "control_device.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace wine_driver {

namespace {

// How long a cancelled request is given to end before its buffers are left
// to it (leaked rather than freed under a request that may still complete).
constexpr DWORD kCancelGraceMs = 5000;

}  // namespace

// On failure the handle stays INVALID_HANDLE_VALUE and the error is kept in open_error_, so every
// later control() fails with ERROR_INVALID_HANDLE instead of touching the device.
ControlDevice::ControlDevice() {
    handle_ = CreateFileA(NXT_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) open_error_ = GetLastError();
}

ControlDevice::~ControlDevice() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

// A request that completes at once skips the waits. A pending one is waited for up to timeout_ms,
// then cancelled and given kCancelGraceMs. If it is still outstanding, the call returns false with
// WAIT_TIMEOUT as the last error; otherwise the outcome comes from GetOverlappedResult. `bytes`
// may be null.
bool ControlDevice::control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* bytes,
                            DWORD timeout_ms) {
    if (handle_ == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // The OVERLAPPED lives on the heap: a request that does not end after its
    // cancellation keeps it (and the caller must keep `out`, which it does by
    // leaking too; see take_written).
    std::unique_ptr<OVERLAPPED> ov(new OVERLAPPED);
    std::memset(ov.get(), 0, sizeof *ov);
    ov->hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The unique_ptr still frees the OVERLAPPED here, since no request was issued; the last error
    // is CreateEventA's.
    if (ov->hEvent == nullptr) return false;
    DWORD done = 0;
    BOOL ok = DeviceIoControl(handle_, code, const_cast<void*>(in), in_size, out, out_size, &done, ov.get());
    DWORD error = ok ? 0 : GetLastError();
    if (!ok && error == ERROR_IO_PENDING) {
        // A failed wait is handled like a timeout: both cancel. A request that ended before the
        // cancellation took effect still reports its own result below.
        if (WaitForSingleObject(ov->hEvent, timeout_ms) != WAIT_OBJECT_0) {
            CancelIoEx(handle_, ov.get());
            if (WaitForSingleObject(ov->hEvent, kCancelGraceMs) != WAIT_OBJECT_0) {
                ov.release();  // still outstanding: never freed
                SetLastError(WAIT_TIMEOUT);
                return false;
            }
        }
        // FALSE is enough because the event has already been seen signalled.
        ok = GetOverlappedResult(handle_, ov.get(), &done, FALSE);
        error = ok ? 0 : GetLastError();
    }
    CloseHandle(ov->hEvent);
    if (bytes) *bytes = done;
    // The saved error is set again after CloseHandle so the caller sees the request's error, not a
    // later call's.
    if (!ok) SetLastError(error);
    return ok != FALSE;
}

bool ControlDevice::push_pdu(const std::string& pdu) {
    DWORD bytes = 0;
    return control(NXT_IOCTL_PUSH_PDU, pdu.data(), (DWORD)pdu.size(), nullptr, 0, &bytes);
}

bool ControlDevice::push_read_failure(LONG ntstatus) {
    DWORD bytes = 0;
    return control(NXT_IOCTL_PUSH_READ_FAILURE, &ntstatus, sizeof ntstatus, nullptr, 0, &bytes);
}

bool ControlDevice::take_written(std::string* pdu, DWORD timeout_ms) {
    // Heap buffer, leaked with the request if the request outlives its cancellation.
    char* buffer = new char[NXT_MAX_PDU_BYTES];
    DWORD bytes = 0;
    bool ok = control(NXT_IOCTL_TAKE_WRITTEN, nullptr, 0, buffer, NXT_MAX_PDU_BYTES, &bytes, timeout_ms);
    // Read at once, because WAIT_TIMEOUT is the one error that means the request may still write
    // into `buffer`.
    DWORD error = GetLastError();
    if (ok) pdu->assign(buffer, bytes);
    if (ok || error != WAIT_TIMEOUT) delete[] buffer;
    SetLastError(error);
    return ok;
}

// Returns false on any failure, including an empty queue; ControlChannel::take_written loops until
// this returns false.
bool ControlDevice::poll_written(std::string* pdu) {
    std::vector<char> buffer(NXT_MAX_PDU_BYTES);
    DWORD bytes = 0;
    if (!control(NXT_IOCTL_POLL_WRITTEN, nullptr, 0, buffer.data(), (DWORD)buffer.size(), &bytes)) return false;
    pdu->assign(buffer.data(), bytes);
    return true;
}

bool ControlDevice::set_behaviour(const nxt_behaviour& behaviour) {
    DWORD bytes = 0;
    return control(NXT_IOCTL_SET_BEHAVIOUR, &behaviour, sizeof behaviour, nullptr, 0, &bytes);
}

bool ControlDevice::state(nxt_state* state) {
    DWORD bytes = 0;
    // A reply shorter than nxt_state counts as failure, so callers never read a partly filled
    // snapshot.
    return control(NXT_IOCTL_GET_STATE, nullptr, 0, state, sizeof *state, &bytes) && bytes == sizeof *state;
}

std::vector<nxt_plug_in_entry> ControlDevice::plug_ins() {
    std::vector<nxt_plug_in_entry> records(NXT_MAX_RECORDS);
    uint32_t first = 0;
    DWORD bytes = 0;
    // Asks for records starting at index 0, at most NXT_MAX_RECORDS. A failure returns an empty
    // vector, the same as having no records.
    if (!control(NXT_IOCTL_GET_PLUG_INS, &first, sizeof first, records.data(),
                 (DWORD)(records.size() * sizeof(nxt_plug_in_entry)), &bytes))
        return {};
    // Integer division keeps whole records only: for example, with 16-byte records, 40 bytes gives
    // 2.
    records.resize(bytes / sizeof(nxt_plug_in_entry));
    return records;
}

std::vector<nxt_unplug_entry> ControlDevice::unplugs() {
    std::vector<nxt_unplug_entry> records(NXT_MAX_RECORDS);
    uint32_t first = 0;
    DWORD bytes = 0;
    if (!control(NXT_IOCTL_GET_UNPLUGS, &first, sizeof first, records.data(),
                 (DWORD)(records.size() * sizeof(nxt_unplug_entry)), &bytes))
        return {};
    records.resize(bytes / sizeof(nxt_unplug_entry));
    return records;
}

bool ControlDevice::reset() {
    DWORD bytes = 0;
    return control(NXT_IOCTL_RESET, nullptr, 0, nullptr, 0, &bytes);
}

// Polls every 10 ms. A failed state() counts as not met. `done` is checked at least once, even
// with a zero timeout.
bool ControlDevice::wait_state(const std::function<bool(const nxt_state&)>& done, DWORD timeout_ms, nxt_state* last) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    nxt_state now;
    // Zeroed so `last` is defined even when no query ever succeeds.
    std::memset(&now, 0, sizeof now);
    bool met = false;
    for (;;) {
        if (state(&now) && done(now)) {
            met = true;
            break;
        }
        if (GetTickCount64() >= deadline) break;
        Sleep(10);
    }
    if (last) *last = now;
    return met;
}

// The mutex is released during the blocking take, so it is not held while the device waits. A PDU
// taken here stays queued for the next take_written.
bool ControlChannel::wait_written(DWORD timeout_ms) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!taken_.empty()) return true;
    }
    std::string pdu;
    if (!device_.take_written(&pdu, timeout_ms)) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    taken_.push_back(std::move(pdu));
    return true;
}

// Holds the mutex while polling, so PDUs come back in order: those queued by wait_written first,
// then those polled now. The queue is left empty.
std::vector<std::string> ControlChannel::take_written() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string pdu;
    while (device_.poll_written(&pdu)) taken_.push_back(std::move(pdu));
    std::vector<std::string> all(taken_.begin(), taken_.end());
    taken_.clear();
    return all;
}

// Separates bytes with spaces; for example, {0x01, 0xab} gives "01 ab", and size 0 gives "".
std::string hex(const void* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    const unsigned char* at = static_cast<const unsigned char*>(bytes);
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        if (i != 0) text.push_back(' ');
        text.push_back(digits[at[i] >> 4]);
        text.push_back(digits[at[i] & 15]);
    }
    return text;
}

// snprintf cuts the line at 1023 characters rather than overrunning `line`.
std::string describe_state(const nxt_state& s) {
    char line[1024];
    std::snprintf(line, sizeof line,
                  "handles=%u control_handles=%u pending_reads=%u pending_writes=%u pending_unplugs=%u "
                  "pending_takes=%u queued_for_reads=%u queued_written=%u plug_ins=%u refused=%u unplugs=%u "
                  "unplugs_completed=%u unplugs_cancelled=%u reads=%u reads_completed=%u reads_cancelled=%u "
                  "writes=%u writes_completed=%u writes_cancelled=%u creates=%u cleanups=%u closes=%u "
                  "cancelled_by_cleanup=%u cancelled_by_close=%u oversized_reads=%u bytes_read=%llu bytes_written=%llu",
                  s.open_service_handles, s.open_control_handles, s.pending_reads, s.pending_writes,
                  s.pending_unplugs, s.pending_takes, s.queued_for_reads, s.queued_written, s.plug_ins,
                  s.plug_ins_refused, s.unplugs, s.unplugs_completed, s.unplugs_cancelled, s.reads,
                  s.reads_completed, s.reads_cancelled, s.writes, s.writes_completed, s.writes_cancelled,
                  s.creates, s.cleanups, s.closes, s.cancelled_by_cleanup, s.cancelled_by_close, s.oversized_reads, s.bytes_read,
                  s.bytes_written);
    return line;
}

}  // namespace wine_driver
