// Internals of the stand-in: the handle table and the kernel objects behind it.
#pragma once

#include "platform/win32.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace standin {

// Every kernel object (event, thread, file, socket) sits behind a handle.
struct KernelObject : std::enable_shared_from_this<KernelObject> {
    virtual ~KernelObject() = default;
    // Waitable objects answer under kernel_lock(): is it signalled now, and what
    // does satisfying one wait do to it (an auto-reset event loses its signal).
    virtual bool signalled() const { return false; }
    virtual void consume() {}
    virtual bool waitable() const { return false; }

    // I/O on the object's handle, with the platform's results: TRUE, or FALSE
    // and the last error set (ERROR_IO_PENDING for a request left outstanding).
    virtual BOOL read(void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped);
    virtual BOOL write(const void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped);
    virtual BOOL control(DWORD code, void* in, DWORD in_length, void* out, DWORD out_length, DWORD* done,
                         OVERLAPPED* overlapped);
    // Cancels the outstanding requests that use `overlapped` (every one when
    // null); false when there was none.
    virtual bool cancel(OVERLAPPED* overlapped);
    // The handle is being closed: outstanding requests end as cancelled.
    virtual void closing() {}
};

// One lock and one condition for every wait: simple, and every signal wakes
// every waiter, which then re-checks its own objects.
std::mutex& kernel_lock();
std::condition_variable& kernel_changed();

// Handle values are reused as on Windows: a closed value is handed out again,
// lowest first, so a stale handle names some later object. Sockets draw from
// the same numbering, so a socket can be used as a file handle. Finding or
// removing a value that is not open records the call (closed_handle_uses()),
// named after the stand-in function last entered on the calling thread.
HANDLE insert_handle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> find_handle(HANDLE handle);
std::shared_ptr<KernelObject> remove_handle(HANDLE handle);
// The object behind a value, for the test controls: records nothing.
std::shared_ptr<KernelObject> peek_handle(HANDLE handle);
// Names the stand-in function the calling thread is in (enter() calls it).
void note_entered(const char* function);

template <typename T>
std::shared_ptr<T> find_as(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(find_handle(handle));
}

// Entry of every stand-in function: runs the call hook, counts the call and
// says whether an injected fault applies; if so `*error` is set.
bool enter(const char* function, DWORD* error);

// Sets the calling thread's last error (also what WSAGetLastError returns).
void set_error(DWORD error);

// Sets or clears an event's signal; the caller holds kernel_lock() (and
// notifies kernel_changed() after a signal).
void signal_event_locked(HANDLE event);
void reset_event_locked(HANDLE event);
// Signals an event object held past its handle (Windows keeps a reference to
// the event of a registry notification); takes kernel_lock() itself.
void signal_event_object(const std::shared_ptr<KernelObject>& event);

// An overlapped request's record in its OVERLAPPED, as Windows keeps it:
// begin_request marks it outstanding and resets its event; complete_request
// stores the outcome and signals the event. Completing into an OVERLAPPED
// that its owner has released is the fault the service must never allow.
void begin_request(OVERLAPPED* overlapped);
void complete_request(OVERLAPPED* overlapped, DWORD error, DWORD bytes);
// The caller's result for a request that ends within its call: a success
// completes the OVERLAPPED (and signals its event); a failure leaves it as the
// request began, pending and unsignalled, as Windows does.
BOOL complete_at_once(OVERLAPPED* overlapped, DWORD error, DWORD bytes, DWORD* done);

// Named pipes (named_pipes.cpp): whether a path names one (\\.\pipe\NAME),
// and a client's opening of it for CreateFileA.
bool is_pipe_path(LPCSTR name);
HANDLE open_pipe_client(LPCSTR name, DWORD access);

}  // namespace standin
