// What the relay remembers of the requests it forwarded to the client, so that
// each reply is framed by the request it answers. A standard USB/IP server
// leaves a reply's direction, device and endpoint words 0 and its number of
// packets 0xFFFFFFFF when the transfer is not isochronous, and answers an
// unlink with a RET_UNLINK; a reply framed by its own direction word would lose
// its data stage and the stream with it.
//
// Written from the driver-to-client side and read from the client-to-driver
// side: every operation takes the table's lock, so the two sides may run on
// different threads.
#pragma once

#include "protocol/wire_formats.h"

#include <cstdint>
#include <memory>
#include <mutex>

// Requests forwarded and not answered yet. A host controller keeps far fewer
// in flight for one device (a few per endpoint); a table this full means the
// client leaves requests unanswered, and the relay ends rather than frame
// replies by guesswork.
constexpr uint32_t kRequestTableCapacity = 4096;

// One forwarded request.
struct ForwardedRequest {
    uint32_t sequence_number = 0;
    uint32_t command = 0;    // kCmdSubmit or kCmdUnlink
    uint32_t direction = 0;  // a submit request's: 0 = OUT, non-zero = IN
    uint32_t unlinked = 0;   // an unlink's: the sequence number it unlinks
    uint8_t setup[8] = {};   // the request's setup packet, as the driver gave it
};

// How a PDU from the client is taken in.
struct ClientPduFraming {
    enum class Kind {
        refused,       // not taken: the relay ends
        submit,        // a submit reply (or request), header words 0-9 to host order
        unlink_reply,  // a RET_UNLINK that answers a forwarded unlink: 48 bytes, words 0-5 to host order
    };
    Kind kind = Kind::refused;
    bool answers_request = false;  // matched a forwarded request
    uint32_t data_length = 0;      // bytes of data stage after the header
    uint32_t packet_count = 0;     // descriptors after the data stage, as written to the driver
};

class RequestTable {
public:
    enum class Noted { remembered, not_a_request, full };

    RequestTable();
    RequestTable(const RequestTable&) = delete;
    RequestTable& operator=(const RequestTable&) = delete;

    // False when the table's storage could not be allocated.
    bool ok() const { return entries_ != nullptr; }

    // Remembers a PDU that goes from the driver to the client (header words in
    // network order): submit requests and unlinks, other commands are not
    // requests. A sequence number already remembered is replaced. When the
    // table is full nothing is remembered.
    Noted note_forwarded(const PduHeader& network_header);

    // The request forwarded under this sequence number, if any.
    bool find(uint32_t sequence_number, ForwardedRequest* found) const;

    // Forgets what a client PDU, taken in as `framing` says, has answered: its
    // request, and for an unlink reply also the request it unlinked (which
    // gets no reply of its own).
    void forget_answered(const PduHeader& host_header, const ClientPduFraming& framing);

    uint32_t size() const;

private:
    void forget(uint32_t sequence_number);  // lock held

    mutable std::mutex mutex_;
    std::unique_ptr<ForwardedRequest[]> entries_;  // the first count_ in use
    uint32_t count_ = 0;
};

// Header words 0-9 of the 48 bytes at `network` in host order; the last 8 bytes as they are.
PduHeader pdu_header_in_host_order(const uint8_t* network);

// How the client PDU with this header (words 0-9 in host order) is taken in.
// A submit reply to a forwarded request has a data stage of its actual length
// when the request went IN and none when it went OUT, whatever its own
// direction word says, and 0xFFFFFFFF packets mean none. A submit reply or
// request that answers nothing forwarded is framed by its own direction and
// number of packets. A RET_UNLINK is taken only as the answer to a forwarded
// unlink; every other command is refused. `table` may be null: nothing was
// forwarded.
ClientPduFraming frame_client_pdu(const PduHeader& host_header, const RequestTable* table);
