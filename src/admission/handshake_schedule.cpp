/*
 * Grants handshake turns to tickets. ask() queues a ticket for an address. holds_turn() and
 * next_change() first run grant_due(), which starts waiting tickets while the bound on turns and
 * the debt allow it. finish() ends a ticket and adds a granted ticket's running time to the shared
 * debt. Per-address state (running or not, order of its last grant, the rate's next time) lives in
 * clients_ while the address has tickets or its rate has not fully recovered. The debt is paid
 * lazily, at half the clock's speed, by pay_debt() at each grant or finish.
 */
#include "admission/handshake_schedule.h"

#include <algorithm>
#include <utility>

HandshakeSchedule::HandshakeSchedule(HandshakeScheduleLimits limits, Clock clock)
    : limits_(limits), clock_(std::move(clock)) {
    // With no turn allowed at once, no ticket could ever be granted.
    if (limits_.turns_at_once == 0) limits_.turns_at_once = 1;
    // rate_opens_at multiplies by burst_per_client - 1, so a zero here would wrap around to
    // UINT32_MAX.
    if (limits_.burst_per_client == 0) limits_.burst_per_client = 1;
    // Paying begins at construction, not at the clock's zero, so time that passed before the
    // schedule existed earns no credit.
    debt_at_us_ = clock_();
}

HandshakeSchedule::Ticket HandshakeSchedule::ask(uint32_t address) {
    const Ticket ticket = next_ticket_++;
    tickets_[ticket] = Request{address, false, 0};
    ++clients_[address].tickets;
    return ticket;
}

bool HandshakeSchedule::holds_turn(Ticket ticket) {
    grant_due(clock_());
    const auto found = tickets_.find(ticket);
    return found != tickets_.end() && found->second.running;
}

void HandshakeSchedule::finish(Ticket ticket) {
    const auto found = tickets_.find(ticket);
    if (found == tickets_.end()) return;
    const uint64_t now = clock_();
    auto client = clients_.find(found->second.address);
    if (found->second.running) {
        pay_debt(now);
        // Whatever was owed is paid down to now before this turn's full length is added. Worked
        // through with the defaults: a 300 ms turn on a zero debt leaves 300 ms, which is above
        // the 200 ms burst, so no turn starts until the debt falls back to the burst.
        debt_us_ += now > found->second.started_us ? now - found->second.started_us : 0;
        client->second.running = false;
        --running_;
    }
    // A waiting ticket that gave up only lowers its address's count; grant_due() may then forget
    // the address.
    --client->second.tickets;
    tickets_.erase(found);
}

uint64_t HandshakeSchedule::next_change() {
    const uint64_t now = clock_();
    grant_due(now);
    // Every turn is taken, so only a finish can free one.
    if (running_ >= limits_.turns_at_once) return kNever;
    uint64_t earliest = kNever;
    for (const auto& entry : tickets_) {
        if (entry.second.running) continue;
        const Client& client = clients_[entry.second.address];
        if (client.running) continue;  // its own turn must end first
        earliest = std::min(earliest, rate_opens_at(client));
    }
    if (earliest == kNever) return kNever;
    // At half speed, paying the excess over the burst takes twice its length. A 300 ms debt
    // against a 200 ms burst opens 200 ms from now.
    if (debt_us_ > limits_.busy_burst_us) earliest = std::max(earliest, now + 2 * (debt_us_ - limits_.busy_burst_us));
    return std::max(earliest, now);
}

void HandshakeSchedule::pay_debt(uint64_t now) {
    if (now <= debt_at_us_) return;
    const uint64_t paid = (now - debt_at_us_) / 2;  // half a core's worth of the time passed
    debt_us_ = debt_us_ > paid ? debt_us_ - paid : 0;
    debt_at_us_ = now;
}

bool HandshakeSchedule::rate_allows(const Client& client, uint64_t now) const {
    return rate_opens_at(client) <= now;
}

uint64_t HandshakeSchedule::rate_opens_at(const Client& client) const {
    // This works as a theoretical arrival time with slack. With a burst of 8 and 250 ms: ahead =
    // 1.75 s, and each grant pushes next_allowed_us 250 ms on. From a fresh address, seven grants
    // made at once leave it at now + 1.75 s, which still opens now. The eighth pushes it to now +
    // 2 s, so the next opens 250 ms later.
    const uint64_t ahead = (uint64_t)(limits_.burst_per_client - 1) * limits_.interval_per_client_us;
    // Clamped at 0, so a fresh address (next_allowed_us 0) opens at once.
    return client.next_allowed_us > ahead ? client.next_allowed_us - ahead : 0;
}

void HandshakeSchedule::grant_due(uint64_t now) {
    pay_debt(now);
    while (running_ < limits_.turns_at_once && debt_us_ <= limits_.busy_burst_us) {
        // The waiting ticket of the address served least recently, the
        // earliest asked within it (tickets_ runs in order of asking).
        auto chosen = tickets_.end();
        uint64_t chosen_served = 0;
        for (auto it = tickets_.begin(); it != tickets_.end(); ++it) {
            if (it->second.running) continue;
            const Client& client = clients_[it->second.address];
            if (client.running || !rate_allows(client, now)) continue;
            // Strictly less keeps the earliest ticket among equals. An address never served (0)
            // beats any that has been served.
            if (chosen == tickets_.end() || client.last_served < chosen_served) {
                chosen = it;
                chosen_served = client.last_served;
            }
        }
        if (chosen == tickets_.end()) break;
        Client& client = clients_[chosen->second.address];
        client.running = true;
        // The first grant is 1, which leaves 0 meaning never served.
        client.last_served = ++grants_;
        // Restarting from now, not from an old time, lets an idle address regain at most its
        // burst.
        client.next_allowed_us = std::max(client.next_allowed_us, now) + limits_.interval_per_client_us;
        chosen->second.running = true;
        chosen->second.started_us = now;
        ++running_;
    }
    // An address with nothing asked and its rate recovered in full is
    // forgotten: it is as any fresh address again.
    for (auto it = clients_.begin(); it != clients_.end();) {
        // Kept while tickets remain, so finish() always finds its address's entry.
        if (it->second.tickets == 0 && it->second.next_allowed_us <= now)
            it = clients_.erase(it);
        else
            ++it;
    }
}
