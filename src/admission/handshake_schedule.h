// Who may take a step of a TLS handshake that makes the desktop sign (its
// CertificateVerify, with the desktop's private key, which may live in a TPM
// that signs one at a time in a tenth of a second). Every accepted connection
// asks before its certificate can be judged, so strangers would otherwise
// spend the desktop's key as fast as they connect.
//
// - A bounded number of turns run at once, at most one per client address.
// - A free turn goes to the waiting address served least recently (one never
//   served first), in order of asking within it: a fresh address waits for at
//   most one turn of each other address.
// - Each address has a rate (a burst, then one turn per interval).
// - All turns together take at most half the time that passes (past a small
//   burst): each turn's length is a debt that the clock pays off at half speed,
//   and no turn starts while the debt is above the burst. A turn's length on
//   the clock is at least the CPU it took, so this bounds the CPU too.
//
// Plain bookkeeping without I/O or waits: the owner keeps it under its lock,
// asks again when a turn ends or the clock passes next_change(). The clock is
// injected (microseconds, never going back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

struct HandshakeScheduleLimits {
    uint32_t turns_at_once = 2;
    uint32_t burst_per_client = 8;            // turns an address may take at once after a pause
    uint64_t interval_per_client_us = 250000;  // then one turn per interval (4 a second)
    uint64_t busy_burst_us = 200000;           // turn time allowed ahead of the half share
};

class HandshakeSchedule {
public:
    using Clock = std::function<uint64_t()>;  // microseconds
    using Ticket = uint64_t;                  // in order of asking
    static constexpr Ticket kNoTicket = 0;
    static constexpr uint64_t kNever = UINT64_MAX;

    HandshakeSchedule(HandshakeScheduleLimits limits, Clock clock);

    // A step of a connection from `address` (IPv4, host order) asks for a turn.
    Ticket ask(uint32_t address);
    // Whether `ticket` holds its turn: grants every turn that may start now
    // first. False also for a ticket not known (finished).
    bool holds_turn(Ticket ticket);
    // The ticket's turn is over, or its step gave up waiting for one.
    void finish(Ticket ticket);
    // When the clock alone may let a waiting ticket start (kNever: only a
    // finished turn can); the owner waits no longer than this.
    uint64_t next_change();

    size_t running() const { return running_; }
    size_t waiting() const { return tickets_.size() - running_; }

private:
    struct Request {
        uint32_t address;
        bool running;
        uint64_t started_us;
    };
    struct Client {
        uint64_t next_allowed_us = 0;  // the rate's theoretical arrival time
        uint64_t last_served = 0;      // order of its last grant; 0: never
        bool running = false;
        size_t tickets = 0;            // waiting or running
    };

    void grant_due(uint64_t now);
    void pay_debt(uint64_t now);
    bool rate_allows(const Client& client, uint64_t now) const;
    uint64_t rate_opens_at(const Client& client) const;

    HandshakeScheduleLimits limits_;
    Clock clock_;
    std::map<Ticket, Request> tickets_;  // in order of asking
    std::map<uint32_t, Client> clients_;
    size_t running_ = 0;
    Ticket next_ticket_ = 1;
    uint64_t grants_ = 0;
    uint64_t debt_us_ = 0;
    uint64_t debt_at_us_ = 0;
};
