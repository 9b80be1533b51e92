/*
 * Serializes use of one socket among its users with a lock-guarded turn flag and a condition
 * variable. It also counts users, so the last one out closes the socket once a device has joined.
 * The socket is closed only when closed_ turns from false to true, so this class closes it at most
 * once.
 */
#include "kestro/shared_connection.h"

#include <chrono>

namespace {
constexpr auto kStopCheck = std::chrono::milliseconds(100);
}

SharedConnection::SharedConnection(SOCKET s) : socket_(s) {}

bool SharedConnection::take_turn(const std::atomic<int32_t>* stop_flag) {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (closed_) return false;
        if (stop_flag != nullptr && stop_flag->load() != 0) return false;
        if (!turn_taken_) {
            turn_taken_ = true;
            return true;
        }
        // Without a stop flag, only end_turn, mark_closed or close_now can end the wait; with one,
        // the wait ends every 100 ms so the flag is looked at again.
        if (stop_flag == nullptr)
            turn_free_.wait(guard);
        else
            turn_free_.wait_for(guard, kStopCheck);
    }
}

void SharedConnection::end_turn() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        turn_taken_ = false;
    }
    turn_free_.notify_all();
}

void SharedConnection::add_device_user() {
    std::lock_guard<std::mutex> guard(lock_);
    ++users_;
    device_joined_ = true;
}

void SharedConnection::release_user() {
    bool close = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // users_ starts at 1 for the intake, so with one device joined, the second release reaches
        // zero.
        if (--users_ == 0 && device_joined_ && !closed_) {
            closed_ = true;
            close = true;
        }
    }
    if (close) closesocket(socket_);
}

bool SharedConnection::device_joined() {
    std::lock_guard<std::mutex> guard(lock_);
    return device_joined_;
}

void SharedConnection::mark_closed() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
    }
    turn_free_.notify_all();
}

void SharedConnection::close_now() {
    bool close;
    {
        std::lock_guard<std::mutex> guard(lock_);
        close = !closed_;
        closed_ = true;
    }
    if (close) closesocket(socket_);
    turn_free_.notify_all();
}

bool SharedConnection::closed() {
    std::lock_guard<std::mutex> guard(lock_);
    return closed_;
}
