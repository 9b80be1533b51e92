/*
 * Implements the turn queue of one accepted connection. A single mutex guards the ticket counter,
 * the set of waiting tickets, the turn flag, the user count and the closed and interrupted flags.
 * One condition variable wakes every waiter whenever any of these change. join hands out rising
 * tickets, and take_turn admits the smallest waiting ticket once the turn is free. end_turn frees
 * the turn again, while leave and release_intake drop a user; the last user closes the socket
 * under the lock.
 */
#include "kestro/listener/shared_connection.h"

#include <chrono>

namespace {
// This bounds each wait in take_turn, so a stop flag set without a call to stop_flag_set is still
// seen within about this long.
constexpr auto kStopCheck = std::chrono::milliseconds(100);
}

SharedConnection::SharedConnection(SOCKET s) : socket_(s) {}

SharedConnection::Ticket SharedConnection::join() {
    std::lock_guard<std::mutex> guard(lock_);
    ++users_;
    device_joined_ = true;
    const Ticket ticket = next_ticket_++;
    waiting_.insert(ticket);
    return ticket;
}

bool SharedConnection::take_turn(Ticket ticket, const std::atomic<int32_t>* stop_flag) {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (closed_ || interrupted_ || stop_flag->load() != 0) {
            waiting_.erase(ticket);
            guard.unlock();
            turn_free_.notify_all();  // the next in the queue may go on
            return false;
        }
        // Turns follow join order because the set is ordered: with tickets 2 and 3 waiting, ticket
        // 3 keeps waiting until 2 has taken and ended its turn, or has left.
        if (!turn_taken_ && !waiting_.empty() && *waiting_.begin() == ticket) {
            waiting_.erase(ticket);
            turn_taken_ = true;
            return true;
        }
        turn_free_.wait_for(guard, kStopCheck);
    }
}

void SharedConnection::stop_flag_set() {
    // Taken so that a waiter between its look at the flag and its wait
    // cannot miss the wake-up.
    { std::lock_guard<std::mutex> guard(lock_); }
    turn_free_.notify_all();
}

void SharedConnection::end_turn() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        turn_taken_ = false;
    }
    turn_free_.notify_all();
}

void SharedConnection::release_user_locked(bool* close) {
    // The intake counts as a user, so the socket closes only after the intake and every joined
    // device have left; with no device ever joined, it stays open.
    if (--users_ == 0 && device_joined_ && !closed_) {
        closed_ = true;
        *close = true;
    }
}

// Every close happens under the lock, so that interrupt() never reaches a
// socket value that is already closed (and may name another socket by then).
void SharedConnection::leave(Ticket ticket) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        waiting_.erase(ticket);
        bool close = false;
        release_user_locked(&close);
        if (close) closesocket(socket_);
    }
    turn_free_.notify_all();
}

void SharedConnection::release_intake() {
    std::lock_guard<std::mutex> guard(lock_);
    bool close = false;
    release_user_locked(&close);
    if (close) closesocket(socket_);
}

bool SharedConnection::device_joined() {
    std::lock_guard<std::mutex> guard(lock_);
    return device_joined_;
}

bool SharedConnection::ended() {
    std::lock_guard<std::mutex> guard(lock_);
    return closed_ || interrupted_;
}

void SharedConnection::mark_closed() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
    }
    turn_free_.notify_all();
}

void SharedConnection::close_now() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!closed_) closesocket(socket_);
        closed_ = true;
    }
    turn_free_.notify_all();
}

void SharedConnection::interrupt() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!closed_) shutdown(socket_, SD_BOTH);
        interrupted_ = true;
    }
    turn_free_.notify_all();
}
