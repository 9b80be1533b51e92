// A PDU from the client taken in as its bytes arrive, without doing any I/O:
// fed what has come so far, it says how many more bytes to read, or what to do
// with the whole PDU. The relay's loop only reads, writes and logs as it says;
// the fuzz target calls the same function. The effects, in order: once the
// header is whole, its request is looked up, the rules of the header decide
// (before anything more is read), the header goes to the driver's byte order,
// the rest is sized against the buffer, and the request is forgotten; once
// the rest is in, the descriptors go to host order and the whole PDU is judged.
#pragma once

#include "policy/descriptor_check.h"
#include "policy/device_rules.h"
#include "protocol/wire/wire_codec.h"
#include "relay/reply_rules.h"
#include "relay/request_table.h"

#include <cstdint>
#include <vector>

// What is held of the PDU being taken in between calls; all zero before the
// first. Once its header is taken it describes that PDU until the next header
// is taken, refusals included.
struct ClientPduReader {
    PduHeader received;         // its header as received, words 0-9 in host order (first: its words aligned)
    ClientPduFraming framing;   // how it was framed
    ForwardedRequest answered;  // the request it answers, when framing.answers_request
    uint32_t size;              // the whole PDU in bytes: header, data stage and descriptors
    bool header_taken;          // the PDU's header is taken, its rest is awaited or judged
    uint64_t dropped;           // PDUs taken in and dropped so far: they answered nothing known
};

struct ClientPduStep {
    enum class Kind {
        need_more,  // read `needed` more bytes after those given, then call again
        to_driver,  // write the first `size` bytes of the buffer to the driver
        dropped,    // taken in (`size` bytes), nothing written: go on with the next PDU
        refused,    // the relay ends
    };
    Kind kind;
    uint32_t needed;
    uint32_t size;
    // Refused: the rule it broke. Null for a command that is never taken
    // (framing.kind refused: the relay reports it) and for a PDU larger than
    // the buffer.
    const char* rule;
    // Refused by the administrator's device rules: why (allowed otherwise).
    DescriptorVerdict by_device_rules;
};

// Takes in the client PDU whose first `filled` bytes are at `buffer`, which
// holds `capacity` bytes; `filled` is never more than the steps so far have
// asked for. `requests` holds what was forwarded (null: every PDU is framed by
// its own words); `device_rules` and `presented` are the administrator's rules
// for the device and what it presented so far (both null without a policy).
// After to_driver or dropped, the next call begins the next PDU at the start
// of the buffer.
ClientPduStep take_client_pdu(ClientPduReader* reader, uint8_t* buffer, uint32_t capacity, uint32_t filled,
                              RequestTable* requests, const std::vector<DeviceRule>* device_rules,
                              PresentedDevice* presented);
