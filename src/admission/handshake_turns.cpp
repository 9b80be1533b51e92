/*
 * Wraps the process-wide HandshakeSchedule in a mutex and a condition variable. A
 * ScheduledHandshakeTurns takes a ticket on its first begin_step(), then waits until the schedule
 * grants the turn, the stop flag is set, or the deadline passes. end_step(), or the destructor,
 * finishes the ticket. Each finish notifies every waiter, because any of them may be the one that
 * can start now.
 */
#include "admission/handshake_turns.h"

#include "platform/win32.h"
#include "protocol/transport/peer_wait.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

uint64_t steady_us() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Turns {
    std::mutex lock;
    std::condition_variable changed;
    HandshakeSchedule schedule{HandshakeScheduleLimits(), &steady_us};
};

Turns& turns() {
    static Turns* t = new Turns;  // outlives every reader thread
    return *t;
}

}  // namespace

ScheduledHandshakeTurns::ScheduledHandshakeTurns(uint32_t address, uint64_t deadline_ms)
    : address_(address), deadline_ms_(deadline_ms) {}

ScheduledHandshakeTurns::~ScheduledHandshakeTurns() { end_step(); }

bool ScheduledHandshakeTurns::begin_step() {
    Turns& t = turns();
    std::unique_lock<std::mutex> guard(t.lock);
    // The ticket lasts until it is finished, so calling begin_step() again before end_step() keeps
    // the same ticket, and its turn if granted.
    if (ticket_ == HandshakeSchedule::kNoTicket) ticket_ = t.schedule.ask(address_);
    for (;;) {
        if (t.schedule.holds_turn(ticket_)) return true;
        const uint64_t now_ms = GetTickCount64();
        // The deadline is on GetTickCount64's milliseconds, while the schedule runs on steady_us;
        // the two clocks are never compared.
        if (peer_stop_requested() || now_ms >= deadline_ms_) break;
        // The stop flag is no event: it is looked at each slice.
        uint64_t wait_us = std::min<uint64_t>((deadline_ms_ - now_ms) * 1000, (uint64_t)kPeerWaitSliceMs * 1000);
        const uint64_t change = t.schedule.next_change();
        const uint64_t now_us = steady_us();
        // A change already due gives a wait of zero.
        if (change != HandshakeSchedule::kNever) wait_us = std::min(wait_us, change > now_us ? change - now_us : 0);
        // The extra microsecond keeps a zero wait from turning into a spin that wakes before the
        // clock has moved past the change.
        t.changed.wait_for(guard, std::chrono::microseconds(wait_us + 1));
    }
    // A step that gave up drops its ticket, so it no longer counts among its address's tickets;
    // waiters are woken to look again.
    t.schedule.finish(ticket_);
    ticket_ = HandshakeSchedule::kNoTicket;
    t.changed.notify_all();
    return false;
}

void ScheduledHandshakeTurns::end_step() {
    // Nothing to finish when no step began or begin_step() already gave up.
    if (ticket_ == HandshakeSchedule::kNoTicket) return;
    Turns& t = turns();
    std::lock_guard<std::mutex> guard(t.lock);
    t.schedule.finish(ticket_);
    ticket_ = HandshakeSchedule::kNoTicket;
    t.changed.notify_all();
}

size_t handshake_turns_running() {
    std::lock_guard<std::mutex> guard(turns().lock);
    return turns().schedule.running();
}

size_t handshake_steps_waiting() {
    std::lock_guard<std::mutex> guard(turns().lock);
    return turns().schedule.waiting();
}
