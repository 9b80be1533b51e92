// ReadFile, WriteFile, DeviceIoControl, GetOverlappedResult, CancelIoEx and the
// overlapped WSASend and WSARecv: the handle's object does the work; the OVERLAPPED
// records the outcome.
#include "standin/win32/kernel_objects.h"
#include "standin/win32/socket_object.h"

namespace standin {
namespace {

constexpr ULONG_PTR kPending = 0x103;          // as STATUS_PENDING
// Internal holds 0 for success, kPending while outstanding, and kFailed OR'd with the error on
// failure. GetOverlappedResult masks the bit off again, so error 5 is stored as kFailed|5 and read
// back as 5.
constexpr ULONG_PTR kFailed = 0xC0000000u;     // failure bit, the error below it

}  // namespace

// The base object serves no I/O. A type that doesn't override read, write or control fails them
// with ERROR_INVALID_HANDLE, as if the handle were wrong.
BOOL KernelObject::read(void*, DWORD, DWORD*, OVERLAPPED*) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
}

BOOL KernelObject::write(const void*, DWORD, DWORD*, OVERLAPPED*) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
}

BOOL KernelObject::control(DWORD, void*, DWORD, void*, DWORD, DWORD*, OVERLAPPED*) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
}

// By default there is nothing outstanding to cancel, so CancelIoEx reports ERROR_NOT_FOUND for
// such objects.
bool KernelObject::cancel(OVERLAPPED*) { return false; }

// Runs after the handle is found and before the object's read, write or control. The object then
// sees a pending record with zero bytes and an unsignalled event.
void begin_request(OVERLAPPED* overlapped) {
    std::lock_guard<std::mutex> guard(kernel_lock());
    overlapped->Internal = kPending;
    overlapped->InternalHigh = 0;
    if (overlapped->hEvent != nullptr) reset_event_locked(overlapped->hEvent);
}

// The outcome is stored and the event signalled under one hold of kernel_lock, so
// GetOverlappedResult never sees Internal settled without InternalHigh. The notify follows the
// release and wakes every waiter to re-check.
void complete_request(OVERLAPPED* overlapped, DWORD error, DWORD bytes) {
    {
        std::lock_guard<std::mutex> guard(kernel_lock());
        overlapped->Internal = error == 0 ? 0 : (kFailed | error);
        overlapped->InternalHigh = bytes;
        if (overlapped->hEvent != nullptr) signal_event_locked(overlapped->hEvent);
    }
    kernel_changed().notify_all();
}

BOOL complete_at_once(OVERLAPPED* overlapped, DWORD error, DWORD bytes, DWORD* done) {
    if (error != 0) {
        // A request that fails at once is not completed through its OVERLAPPED:
        // it stays as the request began (pending) and its event is not signalled;
        // the caller learns the outcome from the result alone.
        set_error(error);
        return FALSE;
    }
    // On success the bytes go to both records: 12 bytes leave Internal 0, InternalHigh 12 and
    // *done 12. Either pointer may be null.
    if (overlapped != nullptr) complete_request(overlapped, 0, bytes);
    if (done != nullptr) *done = bytes;
    return TRUE;
}

}  // namespace standin

using namespace standin;

// The object a request goes to. A request is marked pending in its OVERLAPPED
// before anything else, so one that fails here leaves it so, as on Windows.
static std::shared_ptr<KernelObject> io_target(const char* function, HANDLE handle, OVERLAPPED* overlapped,
                                               bool* failed) {
    // Marked before enter(), so an injected fault or a bad handle still leaves the OVERLAPPED
    // pending. Only Internal is touched here; InternalHigh and the event wait for begin_request.
    if (overlapped != nullptr) {
        std::lock_guard<std::mutex> guard(kernel_lock());
        overlapped->Internal = kPending;
    }
    DWORD error;
    *failed = enter(function, &error);
    // An injected fault and a missing handle both return null with the last error set; *failed
    // tells them apart.
    if (*failed) {
        set_error(error);
        return nullptr;
    }
    std::shared_ptr<KernelObject> object = find_handle(handle);
    if (!object) set_error(ERROR_INVALID_HANDLE);
    return object;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD length, LPDWORD done, LPOVERLAPPED overlapped) {
    bool failed;
    auto object = io_target("ReadFile", file, overlapped, &failed);
    if (!object) return FALSE;
    // Zeroed before the object runs, so a failure reports 0 bytes. This happens only once the
    // handle is found.
    if (done) *done = 0;
    if (overlapped) begin_request(overlapped);
    return object->read(buffer, length, done, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD length, LPDWORD done, LPOVERLAPPED overlapped) {
    bool failed;
    auto object = io_target("WriteFile", file, overlapped, &failed);
    if (!object) return FALSE;
    if (done) *done = 0;
    if (overlapped) begin_request(overlapped);
    return object->write(buffer, length, done, overlapped);
}

namespace {

// WSASend's and WSARecv's request on a socket's object: ReadFile's or
// WriteFile's, with Winsock's results.
int socket_request(const char* function, SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD done, bool has_flags,
                   LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, bool write) {
    bool failed;
    auto object = io_target(function, reinterpret_cast<HANDLE>(s), overlapped, &failed);
    if (!object) return SOCKET_ERROR;
    // Sockets share the handle numbering with files, so a socket value may name a non-socket
    // object. That is rejected with WSAENOTSOCK before any argument is checked.
    if (!std::dynamic_pointer_cast<standin::SocketObject>(object)) {
        set_error(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    // Only one buffer, no flags and no completion routine are accepted. Anything else fails with
    // WSAEINVAL after the OVERLAPPED was already marked pending.
    if (buffers == nullptr || count != 1 || has_flags || routine != nullptr) {
        set_error(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (done) *done = 0;
    if (overlapped) begin_request(overlapped);
    const BOOL ok = write ? object->write(buffers[0].buf, buffers[0].len, done, overlapped)
                          : object->read(buffers[0].buf, buffers[0].len, done, overlapped);
    return ok ? 0 : SOCKET_ERROR;
}

}  // namespace

int WSASend(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags, LPWSAOVERLAPPED overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    return socket_request("WSASend", s, buffers, count, sent, flags != 0, overlapped, routine, true);
}

int WSARecv(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD received, LPDWORD flags, LPWSAOVERLAPPED overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    // A null flags pointer counts as having flags, so WSARecv needs flags pointing at 0.
    return socket_request("WSARecv", s, buffers, count, received, flags == nullptr || *flags != 0, overlapped,
                          routine, false);
}

BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED overlapped, LPDWORD transferred, BOOL wait, LPDWORD flags) {
    // Flags are always reported as 0; the rest is GetOverlappedResult on the socket value used as
    // a handle.
    if (flags) *flags = 0;
    return GetOverlappedResult(reinterpret_cast<HANDLE>(s), overlapped, transferred, wait);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_length, LPVOID out, DWORD out_length,
                     LPDWORD done, LPOVERLAPPED overlapped) {
    bool failed;
    auto object = io_target("DeviceIoControl", device, overlapped, &failed);
    if (!object) return FALSE;
    if (done) *done = 0;
    if (overlapped) begin_request(overlapped);
    return object->control(code, in, in_length, out, out_length, done, overlapped);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD done, BOOL wait) {
    DWORD error;
    if (enter("GetOverlappedResult", &error)) {
        set_error(error);
        return FALSE;
    }
    // The handle is only checked for being open. The outcome is read from the OVERLAPPED alone,
    // not from the object.
    if (!find_handle(file)) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The lock is held from the check until wait() releases it, so a complete_request between the
    // two cannot be missed. With wait FALSE, a pending request fails with ERROR_IO_INCOMPLETE.
    std::unique_lock<std::mutex> guard(kernel_lock());
    while (overlapped->Internal == kPending) {
        if (!wait) {
            set_error(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        kernel_changed().wait(guard);
    }
    // The byte count is reported even when the request failed.
    if (done) *done = (DWORD)overlapped->InternalHigh;
    if (overlapped->Internal != 0) {
        set_error((DWORD)(overlapped->Internal & ~kFailed));
        return FALSE;
    }
    return TRUE;
}

BOOL HasOverlappedIoCompleted(const OVERLAPPED* overlapped) {
    std::lock_guard<std::mutex> guard(kernel_lock());
    // Reads Internal under the same lock that complete_request writes it with.
    return overlapped->Internal != kPending;
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    DWORD error;
    if (enter("CancelIoEx", &error)) {
        set_error(error);
        return FALSE;
    }
    std::shared_ptr<KernelObject> object = find_handle(file);
    if (!object) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Whether any request was cancelled is the object's answer; how a cancelled request then
    // completes is also up to the object.
    if (!object->cancel(overlapped)) {
        set_error(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}
