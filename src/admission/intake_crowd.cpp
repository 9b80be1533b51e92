/*
 * Tracks places in accept order in places_, with counts of waiting or applying places per address
 * (holding_of_) and in total (holding_). When a bound is reached, admit() picks one waiting place
 * and evict() marks it, dropping it from the counts at once. leave() removes the entry only when
 * its reader ends, so an evicted place still counts in readers(). read_whole() moves a waiting
 * place to applying, after which it is never chosen for eviction.
 */
#include "admission/intake_crowd.h"

IntakeCrowd::Place IntakeCrowd::admit(uint32_t address, Place* evicted) {
    *evicted = kNoPlace;
    const auto held = holding_of_.find(address);
    const bool share_full = held != holding_of_.end() && held->second >= kMaxAnnouncementsInReadingPerClient;
    if (share_full || holding_ >= kMaxAnnouncementsInReading) {
        *evicted = share_full ? longest_waiting_of(address) : longest_waiting_of_the_most_waiting();
        // No waiting place could give way, so the newcomer is refused and nothing has changed.
        if (*evicted == kNoPlace) return kNoPlace;
        evict(*evicted);
    }
    // next_ starts at 1, so kNoPlace (0) is never a real place.
    const Place place = next_++;
    places_[place] = Entry{address, Stage::waiting};
    ++holding_of_[address];
    ++holding_;
    return place;
}

bool IntakeCrowd::read_whole(Place place) {
    auto found = places_.find(place);
    // Only a waiting place moves on; a place already applying, or evicted, returns false.
    if (found == places_.end() || found->second.stage != Stage::waiting) return false;
    found->second.stage = Stage::applying;
    return true;
}

void IntakeCrowd::leave(Place place) {
    auto found = places_.find(place);
    if (found == places_.end()) return;
    // evict() already removed an evicted place from the counts; subtracting here again would count
    // it twice.
    if (found->second.stage != Stage::evicted) {
        auto held = holding_of_.find(found->second.address);
        if (--held->second == 0) holding_of_.erase(held);
        --holding_;
    }
    places_.erase(found);
}

void IntakeCrowd::evict(Place place) {
    Entry& entry = places_[place];
    entry.stage = Stage::evicted;
    auto held = holding_of_.find(entry.address);
    if (--held->second == 0) holding_of_.erase(held);
    --holding_;
}

IntakeCrowd::Place IntakeCrowd::longest_waiting_of(uint32_t address) const {
    for (const auto& place : places_)
        if (place.second.address == address && place.second.stage == Stage::waiting) return place.first;
    return kNoPlace;
}

IntakeCrowd::Place IntakeCrowd::longest_waiting_of_the_most_waiting() const {
    struct Waiting {
        uint32_t count;
        Place longest;
    };
    std::map<uint32_t, Waiting> per_address;
    for (const auto& place : places_) {
        if (place.second.stage != Stage::waiting) continue;
        Waiting& waiting = per_address[place.second.address];
        if (waiting.count++ == 0) waiting.longest = place.first;  // places_ runs in accept order
    }
    Place chosen = kNoPlace;
    uint32_t most = 0;
    for (const auto& address : per_address) {
        const Waiting& waiting = address.second;
        // Every count is at least 1, so the first address always beats the initial zero. On a tie
        // the earlier-accepted longest place wins: A with 3 waiting from place 5 against B with 3
        // from place 2 chooses 2.
        if (waiting.count > most || (waiting.count == most && waiting.longest < chosen)) {
            most = waiting.count;
            chosen = waiting.longest;
        }
    }
    return chosen;
}
