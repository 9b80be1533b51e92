// Who holds the intake's places: every accepted connection, from its accept
// until its reader has ended. A connection is waiting while its announcement
// is read, applying once the announcement was read whole, and evicted when it
// had to make room for a newcomer (its reader is still ending then).
//
// The places are bounded per client address and over all addresses. When a
// bound is reached the connection that has waited longest goes, not the
// newcomer, so a crowd of silent connections cannot keep a well-behaved client
// out: it arrives, announces and is read within milliseconds, long before the
// crowd pushes it out. A connection read whole is never evicted.
//
// Plain bookkeeping without I/O, kept under its owner's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

// Connections waiting or applying, over all client addresses and of one.
constexpr uint32_t kMaxAnnouncementsInReading = 64;
constexpr uint32_t kMaxAnnouncementsInReadingPerClient = 4;
// Reader threads, evicted ones still ending included. An evicted reader ends
// within a wait slice; while this many run, nothing more is accepted and new
// connections wait in the listen backlog.
constexpr uint32_t kMaxIntakeReaders = 2 * kMaxAnnouncementsInReading;

class IntakeCrowd {
public:
    using Place = uint64_t;  // in accept order
    static constexpr Place kNoPlace = 0;

    // Whether one more reader may start.
    bool has_room_for_reader() const { return places_.size() < kMaxIntakeReaders; }

    // Takes a place for a new connection from `address` (IPv4, host order),
    // where has_room_for_reader() holds. *evicted is the place that had to give
    // way to it, kNoPlace when none did:
    // - the address holds its share: its own longest-waiting connection;
    // - the intake holds its bound: the longest-waiting connection of the
    //   address with the most connections waiting (of two with as many, the
    //   one whose longest-waiting came first).
    // kNoPlace when no place can be made: every connection that would have to
    // give way has been read whole.
    Place admit(uint32_t address, Place* evicted);
    // The announcement on `place` was read whole. False when the place was
    // evicted before that: nothing of its announcement may be applied.
    bool read_whole(Place place);
    // The reader of `place` has ended.
    void leave(Place place);

    // Connections waiting or applying.
    size_t holding() const { return holding_; }
    // Readers running, evicted ones included.
    size_t readers() const { return places_.size(); }

private:
    enum class Stage { waiting, applying, evicted };
    struct Entry {
        uint32_t address;
        Stage stage;
    };

    Place longest_waiting_of(uint32_t address) const;
    Place longest_waiting_of_the_most_waiting() const;
    void evict(Place place);

    std::map<Place, Entry> places_;  // in accept order
    std::map<uint32_t, uint32_t> holding_of_;  // per address, entries only while non-zero
    size_t holding_ = 0;
    Place next_ = 1;
};
