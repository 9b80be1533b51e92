// The service's one handshake schedule (handshake_schedule.h) with the waits
// around it: a connection's handshake asks it before each step that may make
// the desktop sign and waits, in slices, for its turn, its stop flag, or its
// handshake's deadline, whichever comes first.
#pragma once

#include "admission/handshake_schedule.h"
#include "protocol/transport/secure_handshake.h"

#include <cstdint>

class ScheduledHandshakeTurns : public HandshakeTurns {
public:
    // For a connection from `address` whose handshake must be over by
    // `deadline_ms` (GetTickCount64's clock).
    ScheduledHandshakeTurns(uint32_t address, uint64_t deadline_ms);
    ~ScheduledHandshakeTurns() override;
    ScheduledHandshakeTurns(const ScheduledHandshakeTurns&) = delete;
    ScheduledHandshakeTurns& operator=(const ScheduledHandshakeTurns&) = delete;

    bool begin_step() override;
    void end_step() override;

private:
    uint32_t address_;
    uint64_t deadline_ms_;
    HandshakeSchedule::Ticket ticket_ = HandshakeSchedule::kNoTicket;
};

// Turns running and steps waiting now, over the service (the tests).
size_t handshake_turns_running();
size_t handshake_steps_waiting();
