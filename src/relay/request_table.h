// What the relay remembers of the requests it forwarded to the client, so that
// each reply is framed by, and held to, the request it answers. A standard
// USB/IP server leaves a reply's direction, device and endpoint words 0 and its
// number of packets 0xFFFFFFFF when the transfer is not isochronous, and
// answers an unlink with a RET_UNLINK; a reply framed by its own direction word
// would lose its data stage and the stream with it.
//
// Two stores. Live submits, forwarded and not yet answered or unlinked, count
// against a bound that ends the relay: a client that leaves that many requests
// unanswered is not served by guesswork. What only a standard server answers
// (an unlink, and the submit it unlinked, whose late reply is still framed by
// its request) goes to a second store of fixed size that forgets its oldest
// entry when it needs room: a client that never answers unlinks costs the relay
// nothing that grows or lasts.
//
// Written from the driver-to-client side and read from the client-to-driver
// side: every operation takes the table's lock, so the two sides may run on
// different threads. The rules a reply must keep are in reply_rules.h.
#pragma once

#include "protocol/wire/wire_formats.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

// Live submits. A host controller keeps far fewer in flight for one device (a
// few per endpoint); a table this full means the client leaves requests
// unanswered, and the relay ends.
constexpr uint32_t kRequestTableCapacity = 4096;
// Unlinks and unlinked submits: room for every live submit to be unlinked at
// once, each with its unlink.
constexpr uint32_t kUnlinkMemoryCapacity = 2 * kRequestTableCapacity;

// One forwarded request, as the driver sent it (words in host order).
struct ForwardedRequest {
    uint32_t sequence_number;
    uint32_t command;                 // kCmdSubmit or kCmdUnlink
    uint32_t direction;               // a submit's: 0 = OUT, non-zero = IN
    uint32_t transfer_buffer_length;  // a submit's
    uint32_t packet_count;            // a submit's: 0 unless isochronous
    uint32_t unlinked;                // an unlink's: the sequence number it unlinks
    uint8_t setup[8];                 // a submit's setup packet, as sent
};

class RequestTable {
public:
    enum class Noted { remembered, not_a_request, full };

    explicit RequestTable(uint32_t live_capacity = kRequestTableCapacity,
                          uint32_t unlink_capacity = kUnlinkMemoryCapacity);
    RequestTable(const RequestTable&) = delete;
    RequestTable& operator=(const RequestTable&) = delete;

    // False when the table's storage could not be allocated.
    bool ok() const { return live_ != nullptr && unlinks_ != nullptr; }

    // Remembers a PDU that goes from the driver to the client (header words in
    // network order): submit requests and unlinks, other commands are not
    // requests. A submit under a sequence number already live replaces it. An
    // unlink moves the live submit it names, if any, to the unlink store beside
    // itself. Only a submit can find the live store full; then nothing is
    // remembered.
    Noted note_forwarded(const PduHeader& network_header);

    // The request forwarded under this sequence number, live or kept for a
    // standard server, if any.
    bool find(uint32_t sequence_number, ForwardedRequest* found) const;

    // Forgets a request that its reply answered, and for an unlink also the
    // submit it unlinked (which gets no reply of its own).
    void forget_answered(const ForwardedRequest& answered);

    uint32_t size() const;                // live submits
    uint32_t kept_for_unlinks() const;    // entries of the unlink store in use
    size_t storage_bytes() const;         // both stores, allocated once

private:
    void forget(uint32_t sequence_number);  // lock held
    void keep_for_unlink(const ForwardedRequest& request);  // lock held

    mutable std::mutex mutex_;
    const uint32_t live_capacity_;
    const uint32_t unlink_capacity_;
    std::unique_ptr<ForwardedRequest[]> live_;     // the first live_count_ in use
    uint32_t live_count_ = 0;
    std::unique_ptr<ForwardedRequest[]> unlinks_;  // a ring; command 0 marks a free entry
    uint32_t unlink_next_ = 0;                     // the oldest entry, overwritten next
};
