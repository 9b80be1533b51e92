// The kernel object behind a stand-in socket handle.
#pragma once

#include "standin/win32/kernel_objects.h"

#include <atomic>
#include <cstdint>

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

    // The error a request ends with where the system gave `errno_value`; a
    // pipe end (named_pipes.cpp) gives the pipe's errors instead.
    virtual DWORD error_of(int errno_value, bool sending) const;
    // The error a read of at least one byte ends with at the end of the
    // stream; 0: it succeeds with 0 bytes, as on a socket.
    virtual DWORD end_of_stream_error() const { return 0; }
    // Non-zero: every request fails with this error from now on, whatever
    // the stream still holds (a pipe end its server disconnected).
    virtual DWORD refused_error() const { return 0; }

    const int fd;
    // The network the socket was made in (px::network_id()); 0 for a pipe's end.
    uint64_t network = 0;
    // How it may share its port with other sockets, as set before its bind.
    enum class Sharing { none, reuse, exclusive };
    std::atomic<Sharing> sharing{Sharing::none};
    std::atomic<bool> closed{false};
    // Lingering on with a time-out of zero: closesocket resets the connection.
    std::atomic<bool> abortive_close{false};
};

std::shared_ptr<SocketObject> find_socket(SOCKET s);

}  // namespace standin
