// What ends a thread's wait for its peer besides the peer itself: a stop flag
// and a deadline. The owner of a conversation sets them for its thread (the
// intake for the announcement, a worker for its device's session and relay);
// the transport then waits for the socket in short slices and gives up when
// either says so. A thread that sets neither waits as long as the peer takes.
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <cstdint>

// How often a wait looks at the stop flag and the clock.
constexpr DWORD kPeerWaitSliceMs = 100;

// Sets the calling thread's stop flag (non-zero ends its waits) for the life
// of the object; the previous one comes back after it.
class PeerStopScope {
public:
    explicit PeerStopScope(const std::atomic<int32_t>* stop_flag);
    ~PeerStopScope();
    PeerStopScope(const PeerStopScope&) = delete;
    PeerStopScope& operator=(const PeerStopScope&) = delete;

private:
    const std::atomic<int32_t>* previous_;
};

// Gives the calling thread's waits a deadline `milliseconds` from now for the
// life of the object; the previous deadline (or none) comes back after it.
class PeerDeadlineScope {
public:
    explicit PeerDeadlineScope(DWORD milliseconds);
    ~PeerDeadlineScope();
    PeerDeadlineScope(const PeerDeadlineScope&) = delete;
    PeerDeadlineScope& operator=(const PeerDeadlineScope&) = delete;

private:
    ULONGLONG previous_;
};

// Whether the calling thread's waits are bounded (a stop flag or a deadline).
bool peer_wait_bounded();
// Whether the calling thread's stop flag asks it to stop.
bool peer_stop_requested();

// Waits until `s` can be read (or written, when `sending`) without blocking:
// 0 when it can (or the peer's end or a failure is there for the call to
// find), WSAEINTR when the stop flag is set, WSAETIMEDOUT past the deadline,
// another Windows Sockets error when the wait itself fails. Returns 0 at once
// when the thread's waits are not bounded.
int wait_for_peer(SOCKET s, bool sending);
