/*
 * Decides each item with one table of addresses, filled in the order met, and the window's
 * counters. roll empties them into due once window_ms has passed since the window's first item.
 */
#include "log/client_budget.h"

ClientBudget::ClientBudget(const ClientBudgetLimits& limits) : limits_(limits) {
    followed_.reserve(limits_.addresses);  // the table never grows past this: no allocation once made
}

void ClientBudget::roll(uint64_t now, bool everything, std::vector<ClientCount>* due) {
    // Before any item no window has begun, so a roll appends nothing, even with everything.
    if (!started_ || (!everything && now - since_ < limits_.window_ms)) return;
    for (const Entry& e : followed_)
        if (e.counted != 0) due->push_back(ClientCount{true, e.address, e.counted});
    if (beyond_counted_ != 0) due->push_back(ClientCount{false, 0, beyond_counted_});
    followed_.clear();
    started_ = false;
    shared_written_ = 0;
    beyond_counted_ = 0;
}

bool ClientBudget::admit(uint32_t address, uint64_t now, std::vector<ClientCount>* due) {
    roll(now, false, due);
    if (!started_) {
        started_ = true;
        since_ = now;
    }
    Entry* entry = nullptr;
    for (Entry& e : followed_) {
        if (e.address == address) {
            entry = &e;
            break;
        }
    }
    if (entry == nullptr && followed_.size() < limits_.addresses) {
        followed_.push_back(Entry{address, 0, 0});
        entry = &followed_.back();
    }
    const bool shared_left = shared_written_ < limits_.shared;
    if (entry == nullptr) {  // beyond the table: the shared items, then the one count
        if (shared_left) {
            ++shared_written_;
            return true;
        }
        ++beyond_counted_;
        return false;
    }
    // With reserved 2, per_address 5 and shared 3, an address's third to fifth items each draw on
    // the shared 3, so two such addresses together write at most 3 items beyond their reserves.
    if (entry->written < limits_.reserved) {
        ++entry->written;
        return true;
    }
    if (entry->written < limits_.per_address && shared_left) {
        ++entry->written;
        ++shared_written_;
        return true;
    }
    ++entry->counted;
    return false;
}
