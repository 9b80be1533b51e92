// One accepted connection, shared by the announcement intake that reads it and
// by every device announced on it.
//
// The stream has room for one conversation at a time, so its users take turns:
// the intake holds the turn while it reads the announcement, then each device's
// session in turn. Once a relay has run on it the connection is closed and the
// devices still waiting give up. When the last device is done with a connection
// that is still open, it is closed, so a client never waits for an answer that
// cannot come.
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class SharedConnection {
public:
    // Starts with one user, the intake that accepted the connection.
    explicit SharedConnection(SOCKET s);
    SharedConnection(const SharedConnection&) = delete;
    SharedConnection& operator=(const SharedConnection&) = delete;

    SOCKET socket() const { return socket_; }

    // Waits for exclusive use of the connection. False when the connection was
    // closed meanwhile, or when *stop_flag (looked at every 100 ms) became
    // non-zero. A null stop flag waits until the turn comes.
    bool take_turn(const std::atomic<int32_t>* stop_flag);
    void end_turn();

    // A device joins before its worker starts; the worker leaves when it ends.
    void add_device_user();
    // The last user to leave closes the connection if a device ever used it
    // and it is still open. A connection on which no device was created stays
    // open, as the client left it.
    void release_user();

    // Whether a device was ever created on the connection.
    bool device_joined();

    // The relay closed the socket itself: nobody may use it again.
    void mark_closed();
    // Closes the socket now (it is not used again); wakes a reader blocked on it.
    void close_now();
    bool closed();

private:
    const SOCKET socket_;
    std::mutex lock_;
    std::condition_variable turn_free_;
    bool turn_taken_ = false;
    bool closed_ = false;
    bool device_joined_ = false;
    int users_ = 1;
};
