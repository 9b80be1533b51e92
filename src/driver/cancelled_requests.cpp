#include "driver/cancelled_requests.h"

#include "log/log.h"

#include <mutex>
#include <new>

namespace {

// One kept block. The list is reached from a global and never freed, so the
// blocks on it stay reachable to the end of the process.
struct KeptBlock {
    KeptBlock* next;
    void* block;
    size_t bytes;
};

std::mutex& kept_lock() {
    static std::mutex* lock = new std::mutex;  // outlives every other static
    return *lock;
}
KeptBlock* g_kept = nullptr;
KeptForUnendedRequests g_kept_total = {0, 0};

bool has_ended(HANDLE handle, OVERLAPPED* ov) {
    DWORD ignored = 0;
    return GetOverlappedResult(handle, ov, &ignored, FALSE) || GetLastError() != ERROR_IO_INCOMPLETE;
}

}  // namespace

bool cancel_and_await_bounded(HANDLE handle, OVERLAPPED* ov) {
    CancelIoEx(handle, ov);
    const ULONGLONG deadline = GetTickCount64() + kCancelWaitMs;
    DWORD wait_ms = kCancelWaitMs;
    for (;;) {
        if (has_ended(handle, ov)) return true;
        if (ov->hEvent != nullptr) {
            // A signal left from an earlier request on the same event wakes the
            // wait early; the rest of the bound is waited for again.
            if (WaitForSingleObject(ov->hEvent, wait_ms) != WAIT_OBJECT_0) return has_ended(handle, ov);
        } else {
            Sleep(10);  // nothing to wait on: looked at again shortly
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return has_ended(handle, ov);
        wait_ms = (DWORD)(deadline - now);
    }
}

void keep_for_unended_request(void* block, size_t bytes, const char* what, const char* routine, int line) {
    if (block == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(kept_lock());
        KeptBlock* kept = new (std::nothrow) KeptBlock{g_kept, block, bytes};
        if (kept != nullptr) g_kept = kept;  // without a record the block is still never freed
        g_kept_total.blocks += 1;
        g_kept_total.bytes += bytes;
    }
    log_report("ERR", routine, line,
               "a cancelled request did not end within %u ms: kept %s, %u bytes\n",
               (unsigned)kCancelWaitMs, what, (unsigned)bytes);
}

KeptForUnendedRequests kept_for_unended_requests() {
    std::lock_guard<std::mutex> guard(kept_lock());
    return g_kept_total;
}
