// The kernel object behind a stand-in socket handle.
#pragma once

#include "standin/win32/kernel_objects.h"

#include <atomic>

namespace standin {

struct SocketObject : KernelObject {
    explicit SocketObject(int descriptor) : fd(descriptor) {}
    ~SocketObject() override;  // the descriptor is closed with the last reference
    // closesocket: wakes every call blocked on the socket; the descriptor stays
    // open (and so cannot be reused) until the last call holding it returns.
    void close_now();

    BOOL read(void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) override;
    BOOL write(const void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) override;
    bool cancel(OVERLAPPED* overlapped) override;

    const int fd;
    std::atomic<bool> closed{false};
    // Lingering on with a time-out of zero: closesocket resets the connection.
    std::atomic<bool> abortive_close{false};
};

std::shared_ptr<SocketObject> find_socket(SOCKET s);

}  // namespace standin
