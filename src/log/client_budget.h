// How many lines or events clients may cause in a window of time, shared
// fairly among their addresses: what the diagnostics log's throttles and the
// event throttle decide with. Decisions only: the owner holds the lock, reads
// the clock and writes what is admitted and the counts.
//
// Within one window (from the first item after the last window ended):
// - an address followed has at most `per_address` items written; the first
//   `reserved` of them are its own, written whatever other addresses did;
// - beyond the reserves, `shared` items in all are written, for any address
//   (a followed one within its `per_address`, or one beyond the table);
// - at most `addresses` addresses are followed. One met when the table is
//   full is not followed: it takes what is left of the shared items, and
//   the rest of it goes into one count without an address.
// Everything not written is counted: with the address for a followed one,
// in the one count for the others. When the window ends its counts go out,
// and every address starts afresh.
//
// So whatever clients do, a window writes at most
//     addresses * reserved + shared
// items and addresses + 1 counts; and while fewer than `addresses` addresses
// have been met in a window, no set of them can take another's reserve, nor
// make its items counted without its address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ClientBudgetLimits {
    uint64_t window_ms;
    unsigned per_address;
    unsigned reserved;  // of per_address
    unsigned shared;
    size_t addresses;
};

// Items that were counted instead of written, in one window.
struct ClientCount {
    bool followed;     // false: the addresses beyond the table, together
    uint32_t address;  // IPv4, host order, when followed
    uint64_t count;
};

class ClientBudget {
public:
    explicit ClientBudget(const ClientBudgetLimits& limits);

    // Whether one more item caused by `address` may be written at `now`;
    // when not, it is counted. The counts of a window that has ended are
    // appended to `due` first.
    bool admit(uint32_t address, uint64_t now, std::vector<ClientCount>* due);
    // Ends the window once it is over (or, with `everything`, now) and
    // appends its counts to `due`, the followed addresses' in the order met
    // and then the others'.
    void roll(uint64_t now, bool everything, std::vector<ClientCount>* due);

private:
    struct Entry {
        uint32_t address;
        unsigned written;
        uint64_t counted;
    };

    const ClientBudgetLimits limits_;
    std::vector<Entry> followed_;  // this window's, in the order met; never beyond limits_.addresses
    bool started_ = false;
    uint64_t since_ = 0;
    unsigned shared_written_ = 0;
    uint64_t beyond_counted_ = 0;
};
