// Requests that are cancelled when their owner gives them up: waited for with
// a bound, and where one does not end in time, what it may still write into is
// kept for the life of the process instead of freed. A driver that never ends a
// cancelled request then costs some memory, never a worker held for ever (and
// with it every replacement of its device and the service's stop).
#pragma once

#include "platform/win32.h"

#include <cstddef>

// How long a cancelled request is waited for before it is given up.
constexpr DWORD kCancelWaitMs = 2000;

// Cancels the request that went pending on `handle` with `ov` and waits up to
// kCancelWaitMs for it to end. True once it has ended: its OVERLAPPED, event and
// buffers may be released. False when it has not: they must be kept.
bool cancel_and_await_bounded(HANDLE handle, OVERLAPPED* ov);

// Takes `block` (from malloc, `bytes` long) off its owner for good, because a
// request that did not end may still write into it, and reports what was kept
// at ERR through the diagnostics log as coming from `routine` at `line`. The
// block stays on a list of its own, so that nothing frees it and a leak check
// sees it as held on purpose. The request's event, if any, is simply not
// closed by its owner (`what` says so).
void keep_for_unended_request(void* block, size_t bytes, const char* what, const char* routine, int line);

// What has been kept so far in this process.
struct KeptForUnendedRequests {
    size_t blocks;
    size_t bytes;
};
KeptForUnendedRequests kept_for_unended_requests();
