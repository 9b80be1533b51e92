/*
 * Keeps each thread's stop flag and deadline in thread-local variables, which the two scope
 * classes set and restore in nested order. wait_for_peer polls the socket in slices of at most
 * kPeerWaitSliceMs, so it sees both the flag and the clock between slices.
 */
#include "protocol/transport/peer_wait.h"

namespace {

thread_local const std::atomic<int32_t>* t_stop_flag = nullptr;
thread_local ULONGLONG t_deadline = 0;  // GetTickCount64 value; 0 = none

}  // namespace

PeerStopScope::PeerStopScope(const std::atomic<int32_t>* stop_flag) : previous_(t_stop_flag) {
    // A null flag clears the stop for the scope's life; the saved one returns in the destructor.
    t_stop_flag = stop_flag;
}

PeerStopScope::~PeerStopScope() { t_stop_flag = previous_; }

PeerDeadlineScope::PeerDeadlineScope(DWORD milliseconds) : previous_(t_deadline) {
    // An inner scope's deadline replaces the outer one, even a nearer one, until it ends.
    t_deadline = GetTickCount64() + milliseconds;
}

PeerDeadlineScope::~PeerDeadlineScope() { t_deadline = previous_; }

bool peer_wait_bounded() { return t_stop_flag != nullptr || t_deadline != 0; }

bool peer_stop_requested() { return t_stop_flag != nullptr && t_stop_flag->load() != 0; }

int wait_for_peer(SOCKET s, bool sending) {
    if (!peer_wait_bounded()) return 0;
    for (;;) {
        if (peer_stop_requested()) return WSAEINTR;
        DWORD slice = kPeerWaitSliceMs;
        if (t_deadline != 0) {
            const ULONGLONG now = GetTickCount64();
            if (now >= t_deadline) return WSAETIMEDOUT;
            // With 40 ms left the slice shrinks from 100 to 40, so the wait ends at the deadline
            // and not after it.
            if (t_deadline - now < slice) slice = (DWORD)(t_deadline - now);
        }
        WSAPOLLFD entry;
        entry.fd = s;
        entry.events = sending ? POLLWRNORM : POLLRDNORM;
        entry.revents = 0;
        const int ready = WSAPoll(&entry, 1, (INT)slice);
        if (ready == SOCKET_ERROR) return WSAGetLastError();
        // A slice that times out loops; a hang-up or error event returns 0 so the following send
        // or recv reports it.
        if (ready > 0) return (entry.revents & POLLNVAL) ? WSAENOTSOCK : 0;
    }
}
