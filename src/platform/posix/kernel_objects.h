// Internals of the stand-in: the handle table and the kernel objects behind it.
#pragma once

#include "platform/posix/win32_standin.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace standin {

// Every kernel object (event, thread, file, socket) sits behind a handle.
struct KernelObject {
    virtual ~KernelObject() = default;
    // Waitable objects answer under kernel_lock(): is it signalled now, and what
    // does satisfying one wait do to it (an auto-reset event loses its signal).
    virtual bool signalled() const { return false; }
    virtual void consume() {}
    virtual bool waitable() const { return false; }
};

// One lock and one condition for every wait: simple, and every signal wakes
// every waiter, which then re-checks its own objects.
std::mutex& kernel_lock();
std::condition_variable& kernel_changed();

// Handles are never reused, so a stale handle stays invalid instead of naming
// some later object. Sockets draw from the same numbering, so a socket can be
// used as a file handle.
HANDLE insert_handle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> find_handle(HANDLE handle);
std::shared_ptr<KernelObject> remove_handle(HANDLE handle);

template <typename T>
std::shared_ptr<T> find_as(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(find_handle(handle));
}

// Entry of every stand-in function: runs the call hook, counts the call and
// says whether an injected fault applies; if so `*error` is set.
bool enter(const char* function, DWORD* error);

// Sets the calling thread's last error (also what WSAGetLastError returns).
void set_error(DWORD error);

}  // namespace standin
